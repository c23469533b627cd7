#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

#include <memory>

#include <gtest/gtest.h>

#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::VioState;

FilterConfig Config() {
  FilterConfig config = CreateFilterConfigFromFlags();
  config.enable_iekf_for_fixed_type_update = false;
  return config;
}

enum class Applied { kNothing, kNormal, kStrict };

TEST(VelocityUpdateTest, TriggerTableOverFrames) {
  struct Frame {
    bool low_parallax, detector_still, zero_parallax, healthy;
    double speed;
    Applied applied;
  };
  const Frame frames[] = {
      {true, true, false, false, 0.2, Applied::kNothing},   // first stationary frame
      {true, true, false, false, 0.2, Applied::kNormal},    // second
      {true, true, true, false, 0.2, Applied::kNormal},     // third: too early for the strict one
      {true, true, true, false, 0.2, Applied::kStrict},     // fourth with zero parallax
      {true, true, false, false, 0.2, Applied::kNormal},    // fifth without zero parallax
      {true, true, true, true, 0.6, Applied::kNothing},     // healthy and fast
      {true, true, true, true, 0.4, Applied::kStrict},      // healthy but slow
      {false, true, true, false, 0.2, Applied::kNothing},   // parallax: moving
      {true, false, false, false, 0.2, Applied::kNothing},  // the IMU disagrees
      {true, true, false, false, 0.2, Applied::kNothing},   // counting starts again
      {true, true, false, false, 0.2, Applied::kNormal},
  };

  std::unique_ptr<VisualInertialFilter> owned = MakeSyntheticFilter(Config());
  VisualInertialFilter& filter = *owned;
  const Eigen::Vector3d still(0.0, 0.0, 9.81);
  // Two seconds of rest make the detector report still; a fifth of a second of a 2 m/s^2 push
  // makes it report motion.
  auto feed = [&](const Eigen::Vector3d& accel, int samples) {
    for (int i = 0; i < samples; ++i) {
      filter.stationarity_detector()->AddSample(accel, Eigen::Vector3d::Zero(), 0.005);
    }
  };

  int index = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(index++);
    if (f.detector_still) {
      feed(still, 400);
    } else {
      feed(still + Eigen::Vector3d(2.0, 0, 0), 40);
    }
    ASSERT_EQ(filter.stationarity_detector()->IsStationary(), f.detector_still);

    auto state = std::make_unique<VioState>(false, 0.0);
    state->covariance_propagated = true;
    const Eigen::Vector3d v = Eigen::Vector3d(0.6, 0.0, -0.8) * f.speed;
    state->inertial_state.velocity = v;
    engine_data::FeatureTrackingStatistics flags;
    flags.low_parallax = f.low_parallax;
    flags.zero_parallax = f.zero_parallax;
    filter.SetTrackingHealthy(f.healthy ? 1.0 : 0.0);
    filter.VelocityUpdate(flags, &state);

    // Unit prior: sigma 0.1 keeps 1/101 of the velocity, sigma 1/30 keeps 1/901.
    const double kept = f.applied == Applied::kNothing  ? 1.0
                        : f.applied == Applied::kNormal ? 1.0 / 101.0
                                                        : 1.0 / 901.0;
    EXPECT_TRUE(state->inertial_state.velocity.isApprox(v * kept, 1e-12))
        << state->inertial_state.velocity.transpose();
    EXPECT_EQ(filter.is_stationary(), f.low_parallax && f.detector_still);
    EXPECT_EQ(filter.is_long_stationary(), filter.is_stationary() && f.zero_parallax);
  }
  EXPECT_EQ(filter.zero_velocity_frame_count(), 2);
  EXPECT_EQ(filter.moving_frame_count(), 0);
}

// From the eighth still frame with zero parallax the step since the previous clone is held at
// zero, unless the state puts it confidently away from zero (a motion starting).
TEST(VelocityUpdateTest, StillStepHoldAndItsGate) {
  const struct {
    double step;      // m, between the two clones
    double variance;  // m^2, of each clone's position
    bool held;
  } cases[] = {{0.002, 1e-4, true}, {0.03, 1e-4, true}, {0.03, 1e-6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::unique_ptr<VisualInertialFilter> filter = MakeSyntheticFilter(Config());
    for (int i = 0; i < 400; ++i) {
      filter->stationarity_detector()->AddSample(Eigen::Vector3d(0.0, 0.0, 9.81),
                                                 Eigen::Vector3d::Zero(), 0.005);
    }
    engine_data::FeatureTrackingStatistics flags;
    flags.low_parallax = 1;
    flags.zero_parallax = 1;
    for (int frame = 1; frame < 8; ++frame) {
      auto empty = std::make_unique<VioState>(false, 0.0);
      empty->covariance_propagated = true;
      filter->VelocityUpdate(flags, &empty);
    }
    auto state = std::make_unique<VioState>(false, 0.0);
    for (const double x : {0.0, c.step}) {
      engine_data::KeyframeState keyframe;
      keyframe.position = Eigen::Vector3d(x, 0.0, 0.0);
      ASSERT_TRUE(state->keyframes.AddNewBlock(
          keyframe, c.variance * Eigen::Matrix<double, 6, 6>::Identity()));
    }
    state->covariance_propagated = true;
    filter->VelocityUpdate(flags, &state);
    ASSERT_EQ(filter->zero_velocity_frame_count(), 8);
    const int newest = state->keyframes.newest_index();
    const double step =
        state->keyframes[newest].position.x() - state->keyframes[newest - 1].position.x();
    if (c.held) {
      EXPECT_LT(step, 0.1 * c.step);
    } else {
      EXPECT_EQ(step, c.step);
    }
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
