#include "testing/feeder/feeder.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/sensor_device.h"

namespace replay {
namespace {

constexpr int kGyroscope = 4;
constexpr int kAccelerometer = 1;

class SteadyClock : public ReplayClock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(int64_t t_ns) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(t_ns)));
  }
};

// Mean spacing of the recorded samples, in whole microseconds: three samples spanning 10 ms give
// 10000000 / 2 / 1000 = 5000. With fewer than two samples there is no spacing to measure, so the
// nominal rate decides, or 200 Hz (5000 us) when that is not positive.
int32_t ImuPeriodUs(const Sequence& sequence) {
  const auto& s = sequence.imu_samples;
  if (s.size() >= 2) {
    return static_cast<int32_t>((s.back().t_ns - s.front().t_ns) /
                                static_cast<int64_t>(s.size() - 1) / 1000);
  }
  return 1000000 / (sequence.calibration.imu.rate_hz > 0 ? sequence.calibration.imu.rate_hz : 200);
}

std::vector<float> Values(const Eigen::Vector3d& v) {
  return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

}  // namespace

ReplayClock* SteadyReplayClock() {
  static SteadyClock* clock = new SteadyClock;
  return clock;
}

void ConfigureStandInDevice(const Sequence& sequence) {
  const int32_t period_us = ImuPeriodUs(sequence);
  android_stand_in::SetSensors(
      {{kGyroscope, "Gyroscope", period_us}, {kAccelerometer, "Accelerometer", period_us}});
  android_stand_in::SetCameraIds({"0"});
}

// With 10 ms exposure and 20 ms readout, a frame named 100 ms carries 85 ms here and goes out at
// 115 ms by FrameAvailableAt.
int64_t SensorTimestampOf(const Sequence& sequence, const FeedOptions& options, int64_t t_ns) {
  const CameraCalibration* camera = sequence.calibration.Camera(0);
  const int64_t readout_ns = camera != nullptr ? camera->readout_time_ns : 0;
  // The runtime centres the start-of-exposure timestamp: + exposure / 2 + readout / 2.
  return t_ns - options.exposure_ns / 2 - readout_ns / 2;
}

int64_t FrameAvailableAt(const Sequence& sequence, const FeedOptions& options, int64_t t_ns) {
  const CameraCalibration* camera = sequence.calibration.Camera(0);
  const int64_t readout_ns = camera != nullptr ? camera->readout_time_ns : 0;
  return t_ns + options.exposure_ns / 2 + readout_ns / 2;
}

util::Status FeedSequence(const Sequence& sequence, const FeedOptions& options) {
  const CameraCalibration* camera = sequence.calibration.Camera(0);
  const int64_t readout_ns = camera != nullptr ? camera->readout_time_ns : 0;
  const auto& imu = sequence.imu_samples;
  const auto& frames = sequence.frames;
  if (imu.empty() && frames.empty()) return util::OkStatus();

  // Time zero of the replay is the earliest recorded time of either stream, without the IMU delay,
  // so a delayed first IMU line is released that much after the start.
  int64_t first_ns = imu.empty() ? frames.front().t_ns : imu.front().t_ns;
  if (!frames.empty() && frames.front().t_ns < first_ns) first_ns = frames.front().t_ns;
  ReplayClock* clock = options.clock != nullptr ? options.clock : SteadyReplayClock();
  const int64_t start_ns = options.real_time ? clock->NowNs() : 0;
  auto release_at = [&](int64_t t_ns) {
    if (options.real_time) clock->WaitUntil(start_ns + (t_ns - first_ns));
  };

  size_t i = 0;
  size_t f = 0;
  GrayImage image;
  while (i < imu.size() || f < frames.size()) {
    if (options.stop != nullptr && options.stop->load()) break;
    // A capture exists only once its last row is read out; the IMU samples of its exposure are
    // out by then, as on the phone.
    if (f == frames.size() ||
        (i < imu.size() && imu[i].t_ns + options.imu_delay_ns <=
                               FrameAvailableAt(sequence, options, frames[f].t_ns))) {
      release_at(imu[i].t_ns + options.imu_delay_ns);
      android_stand_in::PushSensorEvent(kGyroscope, imu[i].t_ns, Values(imu[i].gyro));
      android_stand_in::PushSensorEvent(kAccelerometer, imu[i].t_ns, Values(imu[i].accel));
      if (!options.real_time) {
        android_stand_in::WaitSensorEventsRead();
        if (options.taken) options.taken(-1);
      }
      ++i;
      continue;
    }
    // Loading comes before the timed release, so decoding uses up waiting time instead of making
    // the frame late.
    util::Status loaded =
        options.load_frame ? options.load_frame(f, &image) : sequence.LoadFrame(f, &image);
    if (!loaded.ok()) return loaded;
    android_stand_in::SimFrame frame;
    frame.width = image.width;
    frame.height = image.height;
    // This empties the reused image, so a load_frame callback must fill the pixels on each call
    // and cannot count on earlier contents.
    frame.y = std::move(image.pixels);
    frame.exposure_time_ns = options.exposure_ns;
    frame.rolling_shutter_skew_ns = readout_ns;
    frame.timestamp_ns = SensorTimestampOf(sequence, options, frames[f].t_ns);
    release_at(FrameAvailableAt(sequence, options, frames[f].t_ns));
    if (options.on_frame) options.on_frame(f);
    android_stand_in::PushFrame(options.camera_id, frame);
    if (!options.real_time) {
      android_stand_in::FlushCameraDevice();
      if (options.taken) options.taken(static_cast<int64_t>(f));
    }
    ++f;
  }
  // Also reached after a stop request. A real-time feed returns without this wait, so its caller
  // has to drain the readers before looking at results.
  if (!options.real_time) {
    android_stand_in::FlushCameraDevice();
    android_stand_in::WaitSensorEventsRead();
  }
  return util::OkStatus();
}

}  // namespace replay
