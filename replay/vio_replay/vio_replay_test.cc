#include "replay/vio_replay/vio_replay.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace replay {
namespace {

TEST(VioReplayTest, BuiltInSequence) {
  util::StatusOr<VioReplayResult> replayed = ReplayVio(VELTRO_DEFAULT_SEQUENCE, {});
  ASSERT_TRUE(replayed.ok()) << replayed.status();
  const VioReplayResult& r = replayed.ValueOrDie();
  std::printf("%d statuses, %d resets, time per frame %.2f ms mean, %.2f ms p99\n", r.published,
              r.resets, r.frame_time_mean_ms, r.frame_time_p99_ms);
  ASSERT_EQ(r.runs.size(), 1u);
  const VioRunFigures& run = r.runs[0];
  std::printf("ATE %.4f m (sim3 %.4f m, scale %.4f), drift %.2f %% of %.2f m, running %.2f-%.2f s\n",
              run.ate_rmse, run.ate_rmse_sim3, run.sim3_scale, run.drift_percent, run.distance,
              run.start_s, run.end_s);
  EXPECT_TRUE(r.all_finite);
  EXPECT_EQ(r.resets, 0);
  EXPECT_LE(run.start_s, 2.0);                              // the sequence moves from its start
  EXPECT_GE(run.end_s, r.sequence_duration_s - 0.1);        // running to the end
  EXPECT_LE(run.ate_rmse, 0.05);
}

TEST(VioReplayTest, MissingFolderIsAnError) {
  EXPECT_FALSE(ReplayVio("/nonexistent/sequence", {}).ok());
}

}  // namespace
}  // namespace replay
