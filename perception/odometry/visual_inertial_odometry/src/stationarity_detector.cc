#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"

#include <cmath>

namespace visual_inertial_odometry {

AccelerometerStationarityDetector::AccelerometerStationarityDetector(double cutoff_frequency,
                                                                     double threshold)
    : cutoff_frequency_(cutoff_frequency),
      threshold_(threshold),
      rc_(1.0 / (2.0 * M_PI * cutoff_frequency)) {}

void AccelerometerStationarityDetector::AddSample(const Eigen::Vector3d& accelerometer,
                                                  double dt) {
  if (!initialized_) {
    filtered_ = accelerometer;
    initialized_ = true;
    ++sample_count_;
    return;
  }
  const Eigen::Vector3d difference = accelerometer - filtered_;
  if (sample_count_ <= min_sample_count_) {
    stationary_ = false;
    consecutive_stationary_count_ = 0;
  } else if (difference.norm() < threshold_) {
    stationary_ = true;
    ++consecutive_stationary_count_;
  } else {
    stationary_ = false;
    consecutive_stationary_count_ = 0;
  }
  const double alpha = dt / (rc_ + dt);
  filtered_ = alpha * accelerometer + (1.0 - alpha) * filtered_;
  ++sample_count_;
}

bool AccelerometerStationarityDetector::IsStationary() const {
  return stationary_ && sample_count_ > min_sample_count_ &&
         consecutive_stationary_count_ >= required_consecutive_count_;
}

}  // namespace visual_inertial_odometry
