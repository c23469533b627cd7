// Standing and turning fast at 752 x 480, 20 Hz: the odometry starts during the gentle motion
// before the turns, where a bundle adjustment over too short a window gets the scale wrong and
// the filter runs away from the truth while it reports running.

#include <cstdio>

#include <gtest/gtest.h>

#include "replay/vio_replay/vio_replay_test_support.h"

namespace replay {
namespace {

TEST(VioReplayTurningTest, TurningStartsKeepTheScale) {
  for (const uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    VioReplayOptions options;
    options.through_data_source = false;
    util::StatusOr<VioReplayResult> replayed =
        ReplayGenerated(TrackingCameraSequence(MotionPreset::kFastTurn, seed), options);
    ASSERT_TRUE(replayed.ok()) << replayed.status();
    const VioReplayResult& r = replayed.ValueOrDie();
    EXPECT_TRUE(r.all_finite);
    ASSERT_FALSE(r.runs.empty());
    for (const VioRunFigures& run : r.runs) {
      std::printf("seed %d: %.1f-%.1f s, ATE %.4f m, scale %.3f over %.2f m\n",
                  static_cast<int>(seed), run.start_s, run.end_s, run.accuracy.ate_rmse,
                  run.accuracy.sim3_scale, run.accuracy.distance);
      if (run.accuracy.poses < 20) continue;  // too short a run to judge its scale
      EXPECT_LT(run.accuracy.ate_rmse, 0.1);
      EXPECT_NEAR(run.accuracy.sim3_scale, 1.0, 0.2);
    }
  }
}

}  // namespace
}  // namespace replay
