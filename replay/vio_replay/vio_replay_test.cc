#include "replay/vio_replay/vio_replay.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace replay {
namespace {

class VioReplayTest : public ::testing::TestWithParam<bool> {};

// Through the stand-in device and the data source, and handed to the graph directly.
TEST_P(VioReplayTest, BuiltInSequence) {
  char pattern[] = "/tmp/vio_replay_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  VioReplayOptions options;
  options.tum_path = std::string(pattern) + "/poses.txt";
  options.through_data_source = GetParam();
  util::StatusOr<VioReplayResult> replayed = ReplayVio(VELTRO_DEFAULT_SEQUENCE, options);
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

  // TUM lines: "t x y z qx qy qz qw", a unit quaternion, one per running status.
  std::ifstream tum(options.tum_path);
  std::string line;
  int poses = 0;
  while (std::getline(tum, line)) {
    if (line.rfind("#", 0) == 0) continue;
    std::istringstream fields(line);
    double t, x, y, z, qx, qy, qz, qw;
    ASSERT_TRUE(fields >> t >> x >> y >> z >> qx >> qy >> qz >> qw) << line;
    EXPECT_NEAR(qx * qx + qy * qy + qz * qz + qw * qw, 1.0, 1e-9);
    ++poses;
  }
  EXPECT_EQ(poses, run.frames);
  std::filesystem::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Paths, VioReplayTest, ::testing::Bool());

TEST(VioReplayErrorTest, MissingFolderIsAnError) {
  EXPECT_FALSE(ReplayVio("/nonexistent/sequence", {}).ok());
}

}  // namespace
}  // namespace replay
