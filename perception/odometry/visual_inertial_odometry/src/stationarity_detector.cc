#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"

#include <algorithm>
#include <cmath>

namespace visual_inertial_odometry {

ImuStationarityDetector::ImuStationarityDetector()
    : rc_(1.0 / (2.0 * M_PI * kCutoffFrequency)) {}

void ImuStationarityDetector::AddSample(const Eigen::Vector3d& accelerometer,
                                        const Eigen::Vector3d& gyroscope, double dt) {
  Vector6 x;
  x << gyroscope, accelerometer;
  if (!x.allFinite()) return;
  const double step = dt > 0.0 && std::isfinite(dt) ? dt : 0.0;
  if (!initialized_) {
    time_ = settling_.empty() ? 0.0 : time_ + step;
    settling_.push_back({time_, x, Eigen::Vector3d::Zero()});
    if (time_ < kSettling) return;
    Vector6 mean = Vector6::Zero();
    for (const Sample& s : settling_) mean += s.value;
    stage1_ = stage2_ = mean / static_cast<double>(settling_.size());
    initialized_ = true;
    double previous = 0.0;
    for (const Sample& s : settling_) {
      Filter(s.value, s.time - previous, s.time);
      previous = s.time;
    }
    settling_.clear();
    settling_.shrink_to_fit();
    return;
  }
  time_ += step;
  Filter(x, step, time_);
}

void ImuStationarityDetector::Filter(const Vector6& x, double step, double time) {
  const double alpha = step / (rc_ + step);
  stage1_ += alpha * (x - stage1_);
  stage2_ += alpha * (stage1_ - stage2_);
  shaking_velocity_ += step * (x.tail<3>() - stage2_.tail<3>()) - alpha * shaking_velocity_;
  window_.push_back({time, stage2_, shaking_velocity_});
  // Keep one sample at or before the window's start, so that a full window is recognised.
  while (window_.size() > 2 && window_[1].time <= time - kWindow) window_.pop_front();
}

bool ImuStationarityDetector::IsStationary() const {
  if (window_.empty() || window_.back().time - window_.front().time < kMinWindow) return false;
  Vector6 mean = Vector6::Zero();
  for (const Sample& s : window_) mean += s.value;
  mean /= static_cast<double>(window_.size());
  Vector6 variance = Vector6::Zero();
  for (const Sample& s : window_) variance += (s.value - mean).cwiseAbs2();
  variance /= static_cast<double>(window_.size());
  return variance.head<3>().sum() < kMaxGyroscopeStd * kMaxGyroscopeStd &&
         variance.tail<3>().sum() < kMaxAccelerometerStd * kMaxAccelerometerStd;
}

double ImuStationarityDetector::ShakingVelocityVariance(double declared_density) const {
  if (window_.size() < 2 || window_.back().time - window_.front().time < kMinWindow) return 0.0;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (size_t i = 1; i < window_.size(); ++i) mean += window_[i].shaking_velocity;
  const double samples = static_cast<double>(window_.size() - 1);
  mean /= samples;
  double variance = 0.0;
  for (size_t i = 1; i < window_.size(); ++i) {
    variance += (window_[i].shaking_velocity - mean).squaredNorm();
  }
  variance /= 3.0 * samples;
  // White noise of density d through a leaky integrator of time constant rc: d^2 rc / 2.
  return std::max(0.0, variance - 0.5 * declared_density * declared_density * rc_);
}

}  // namespace visual_inertial_odometry
