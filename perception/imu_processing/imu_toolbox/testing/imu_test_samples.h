#ifndef PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_TESTING_IMU_TEST_SAMPLES_H_
#define PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_TESTING_IMU_TEST_SAMPLES_H_

// IMU samples for the buffer tests: each reading is a linear function of its time, so an
// interpolated sample can be checked against the same function.

#include <vector>

#include "base/engine_data/imu_measurement.h"

namespace imu_toolbox {
namespace testing_samples {

inline engine_data::ImuMeasurement Sample(double t) {
  engine_data::ImuMeasurement m;
  m.timestamp = t;
  m.gyro.measurement = Eigen::Vector3d(t, 2 * t, 3 * t);
  m.accel.measurement = Eigen::Vector3d(-t, 9.81, 10 * t);
  return m;
}

inline std::vector<engine_data::ImuMeasurement> Samples(std::initializer_list<double> times) {
  std::vector<engine_data::ImuMeasurement> samples;
  for (double t : times) samples.push_back(Sample(t));
  return samples;
}

template <typename Range>
std::vector<double> Times(const Range& range) {
  std::vector<double> times;
  for (const auto& m : range) times.push_back(m.timestamp);
  return times;
}

}  // namespace testing_samples
}  // namespace imu_toolbox

#endif  // PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_TESTING_IMU_TEST_SAMPLES_H_
