#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_

// Decides from the accelerometer alone whether the device stands still: each sample is compared
// with a low-passed accelerometer (gravity included); still means a few consecutive samples
// close to it, after a warm-up.
//
//   AccelerometerStationarityDetector detector(/*cutoff_frequency=*/1.0, /*threshold=*/0.5);
//   detector.AddSample(accel, dt);
//   if (detector.IsStationary()) ...

#include <Eigen/Core>

namespace visual_inertial_odometry {

class AccelerometerStationarityDetector {
 public:
  // cutoff in Hz, threshold in m/s^2.
  AccelerometerStationarityDetector(double cutoff_frequency, double threshold);

  void AddSample(const Eigen::Vector3d& accelerometer, double dt);
  bool IsStationary() const;

 private:
  double cutoff_frequency_;
  bool initialized_ = false;
  int sample_count_ = 0;
  bool stationary_ = false;
  int consecutive_stationary_count_ = 0;
  double threshold_;
  double rc_;  // time constant of the low-pass, seconds
  int min_sample_count_ = 10;
  int required_consecutive_count_ = 3;
  Eigen::Vector3d filtered_ = Eigen::Vector3d::Zero();
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_
