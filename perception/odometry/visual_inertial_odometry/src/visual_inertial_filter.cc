#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

constexpr double kStationarityCutoffFrequency = 1.0;  // Hz
constexpr double kStationarityThreshold = 0.5;        // m/s^2
constexpr double kZeroVelocitySigma = 0.1;            // m/s
constexpr double kStrictZeroVelocitySigma = 1.0 / 30.0;
constexpr double kMaxSpeedForZeroVelocity = 0.5;  // m/s, while tracking is healthy
constexpr int kMinStationaryFrames = 2;
constexpr int kMinStationaryFramesForStrict = 4;

}  // namespace

VisualInertialFilter::VisualInertialFilter(const FilterConfig& config)
    : config_(config),
      zero_velocity_update_(std::make_unique<ZeroVelocityUpdate>(
          config.enable_iekf_for_fixed_type_update.value(), kZeroVelocitySigma)),
      strict_zero_velocity_update_(std::make_unique<ZeroVelocityUpdate>(
          config.enable_iekf_for_fixed_type_update.value(), kStrictZeroVelocitySigma)),
      stationarity_detector_(kStationarityCutoffFrequency, kStationarityThreshold) {}

void VisualInertialFilter::VelocityUpdate(
    const engine_data::FeatureTrackingStatistics& stationarity_flags,
    std::unique_ptr<engine_data::VioState>* vio_state_ptr) {
  CHECK_NOTNULL(vio_state_ptr);
  CHECK_NOTNULL(vio_state_ptr->get());
  is_long_stationary_ = false;
  const bool zero_parallax = stationarity_flags.zero_parallax != 0;
  if (stationarity_flags.low_parallax != 0 && stationarity_detector_.IsStationary()) {
    ++zero_velocity_frame_count_;
    moving_frame_count_ = 0;
    is_stationary_ = true;
    is_long_stationary_ = zero_parallax;
  } else {
    zero_velocity_frame_count_ = 0;
    is_stationary_ = false;
    ++moving_frame_count_;
  }
  if (tracking_healthy_ &&
      (*vio_state_ptr)->inertial_state.velocity.norm() > kMaxSpeedForZeroVelocity) {
    return;
  }
  if (zero_velocity_frame_count_ < kMinStationaryFrames) return;

  ZeroVelocityUpdate* update =
      zero_parallax && zero_velocity_frame_count_ >= kMinStationaryFramesForStrict
          ? strict_zero_velocity_update_.get()
          : zero_velocity_update_.get();
  update->set_has_observations(true);
  Eigen::VectorXd delta;
  update->Update(vio_state_ptr, &delta);
}

}  // namespace visual_inertial_odometry
