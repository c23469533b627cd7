/*
 * Decides from IMU samples whether the device rests, and measures how much its shaking moves the
 * integrated velocity. AddSample buffers the first samples, starts a two-stage low-pass from their
 * mean and then feeds Filter, which keeps a sliding window of smoothed values. The const queries
 * read only that window, so they report "not still" or zero until it is long enough.
 */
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
  // A non-finite sample would stay in the recursive filter for good, so it is dropped along with
  // its dt.
  if (!x.allFinite()) return;
  const double step = dt > 0.0 && std::isfinite(dt) ? dt : 0.0;
  if (!initialized_) {
    time_ = settling_.empty() ? 0.0 : time_ + step;
    settling_.push_back({time_, x, step, Eigen::Vector3d::Zero()});
    if (time_ < kSettling) return;
    Vector6 mean = Vector6::Zero();
    for (const Sample& s : settling_) mean += s.value;
    // Starting at the mean, not at zero, keeps gravity and bias from appearing as a long
    // transient.
    stage1_ = stage2_ = mean / static_cast<double>(settling_.size());
    initialized_ = true;
    double previous = 0.0;
    for (const Sample& s : settling_) {
      // The buffered samples are replayed, so the window reaches back to time 0.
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
  // A zero step gives alpha 0: the filter holds its value.
  const double alpha = step / (rc_ + step);
  stage1_ += alpha * (x - stage1_);
  stage2_ += alpha * (stage1_ - stage2_);
  window_.push_back({time, stage2_, step, x.tail<3>() - stage2_.tail<3>()});
  // Keep one sample at or before the window's start, so that a full window is recognised.
  while (window_.size() > 2 && window_[1].time <= time - kWindow) window_.pop_front();
}

bool ImuStationarityDetector::IsStationary() const {
  // Variances are taken about the window's mean, so gravity and a constant gyroscope bias drop
  // out.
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

bool ImuStationarityDetector::RestGyroscope(Eigen::Vector3d* rate) const {
  if (!IsStationary()) return false;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Sample& s : window_) sum += s.value.head<3>();
  *rate = sum / static_cast<double>(window_.size());
  return true;
}

double ImuStationarityDetector::ExcessVelocityVariance(double declared_density,
                                                       double interval) const {
  if (window_.size() < 2 || !(interval > 0.0)) return 0.0;
  const double span = window_.back().time - window_.front().time;
  if (span < kMinWindow) return 0.0;
  const double length = std::min(interval, span);
  // Velocity changes since the window's first sample, which stands for the time before it.
  std::vector<Eigen::Vector3d> change(window_.size(), Eigen::Vector3d::Zero());
  for (size_t i = 1; i < window_.size(); ++i) {
    change[i] = change[i - 1] + window_[i].accel_deviation * window_[i].step;
  }
  double sum = 0.0;
  int count = 0;
  size_t start = 0;
  for (size_t end = 1; end < window_.size(); ++end) {
    const double from = window_[end].time - length;
    // Only intervals that lie wholly inside the window count; 1e-9 absorbs rounding in the summed
    // times.
    if (window_[0].time > from + 1e-9) continue;
    while (start + 1 < end && window_[start + 1].time <= from + 1e-9) ++start;
    sum += (change[end] - change[start]).squaredNorm();
    ++count;
  }
  if (count == 0) return 0.0;
  const double variance = sum / (3.0 * count);
  // White noise of density d adds d^2 * length: 0.002 over 0.1 s gives 4e-7 (m/s)^2 per axis.
  return std::max(0.0, variance - declared_density * declared_density * length);
}

}  // namespace visual_inertial_odometry
