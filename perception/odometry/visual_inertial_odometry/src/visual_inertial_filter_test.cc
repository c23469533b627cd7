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
      {true, true, false, false, 0.2, Applied::kNothing},  // first stationary frame
      {true, true, false, false, 0.2, Applied::kNormal},   // second
      {true, true, true, false, 0.2, Applied::kNormal},    // third: too early for the strict one
      {true, true, true, false, 0.2, Applied::kStrict},    // fourth with zero parallax
      {true, true, false, false, 0.2, Applied::kNormal},   // fifth without zero parallax
      {true, true, true, true, 0.6, Applied::kNothing},    // healthy and fast
      {true, true, true, true, 0.4, Applied::kStrict},     // healthy but slow
      {false, true, true, false, 0.2, Applied::kNothing},  // parallax: moving
      {true, false, false, false, 0.2, Applied::kNothing}, // accelerometer disagrees
      {true, true, false, false, 0.2, Applied::kNothing},  // counting starts again
      {true, true, false, false, 0.2, Applied::kNormal},
  };
  std::unique_ptr<VisualInertialFilter> owned = MakeSyntheticFilter(Config());
  VisualInertialFilter& filter = *owned;
  const Eigen::Vector3d still(0.0, 0.0, 9.81);
  for (int i = 0; i < 14; ++i) filter.stationarity_detector()->AddSample(still, 0.005);

  int index = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(index++);
    if (f.detector_still) {
      for (int i = 0; i < 3; ++i) filter.stationarity_detector()->AddSample(still, 0.005);
    } else {
      filter.stationarity_detector()->AddSample(still + Eigen::Vector3d(2.0, 0, 0), 0.005);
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

}  // namespace
}  // namespace visual_inertial_odometry
