#ifndef BASE_ENGINE_DATA_IMU_SAMPLE_GAP_H_
#define BASE_ENGINE_DATA_IMU_SAMPLE_GAP_H_

// How far apart two consecutive IMU samples may be and still be integrated as one step.

namespace engine_data {

// Sensor streams run at 90 Hz and faster (11 ms and less between samples); this allows for a few
// lost samples. A longer hole is a fault of the input: one step across it would integrate motion
// that the sensor never measured.
constexpr double kMaxImuSampleGapSeconds = 0.05;

// True when `later` may not be integrated in one step from `earlier` (times in seconds).
inline bool IsImuSampleGap(double earlier, double later) {
  return later - earlier > kMaxImuSampleGapSeconds;
}

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_IMU_SAMPLE_GAP_H_
