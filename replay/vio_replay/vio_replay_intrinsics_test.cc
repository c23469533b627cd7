// A hand-held walk at 752 x 480, 20 Hz, generated with the IMU's scale and misalignment that the
// profile declares: corrected once on every path, the readings are the identity profile's, and so
// is the odometry's accuracy.

#include <cstdio>

#include <gtest/gtest.h>

#include "replay/vio_replay/vio_replay_test_support.h"

namespace replay {
namespace {

double Ate(const SyntheticOptions& synthetic) {
  VioReplayOptions options;
  options.through_data_source = false;
  util::StatusOr<VioReplayResult> replayed = ReplayGenerated(synthetic, options);
  EXPECT_TRUE(replayed.ok()) << replayed.status();
  if (!replayed.ok()) return 1.0;
  const VioReplayResult& r = replayed.ValueOrDie();
  EXPECT_EQ(r.resets, 0);
  EXPECT_EQ(r.runs.size(), 1u);
  if (r.runs.empty()) return 1.0;
  return r.runs.front().accuracy.ate_rmse;
}

TEST(VioReplayIntrinsicsTest, DeclaredScaleAndMisalignmentKeepTheAccuracy) {
  const SyntheticOptions identity = TrackingCameraSequence(MotionPreset::kHandheld, 1);
  const double identity_ate = Ate(identity);
  std::printf("identity: ATE %.4f m\n", identity_ate);
  const struct {
    const char* name;
    double scale;
    double misalignment;
  } cases[] = {{"+2 % and 5 mrad", 1.02, 0.005}, {"-2 %", 0.98, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticOptions declared = identity;
    declared.gyro_scale = declared.accel_scale = Eigen::Vector3d::Constant(c.scale);
    declared.gyro_misalignment = declared.accel_misalignment =
        Eigen::Vector3d::Constant(c.misalignment);
    const double ate = Ate(declared);
    std::printf("%s: ATE %.4f m\n", c.name, ate);
    EXPECT_LT(ate, 1.2 * identity_ate);
  }
}

}  // namespace
}  // namespace replay
