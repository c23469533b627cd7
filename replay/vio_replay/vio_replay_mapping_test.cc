// Three generated minutes replayed through the feature front end, the odometry and the online
// mapping, with one odometry reset midway: both runs are mapped, and the keyframes published in
// the base map's frame are written beside the odometry's poses. Once with a global shutter and
// once with a phone's rolling shutter (18.5 ms readout), whose keyframes the mapping tracks
// against its local map with their compensated keypoints.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/synthetic/generator.h"
#include "replay/vio_replay/vio_replay.h"

namespace replay {
namespace {

int CountPoseLines(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  int n = 0;
  while (std::getline(file, line)) n += !line.empty() && line[0] != '#';
  return n;
}

class VioReplayMappingTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(VioReplayMappingTest, ThreeMinutesWithAResetMidway) {
  char pattern[] = "/tmp/vio_replay_mapping_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/sequence";
  SyntheticOptions synthetic;
  synthetic.seed = 3;
  synthetic.duration_s = 180.0;
  synthetic.render_threads = 2;
  synthetic.readout_ns = GetParam();
  ASSERT_TRUE(SyntheticScene(synthetic).Write(folder).ok());

  VioReplayOptions options;
  options.through_data_source = false;
  options.mapping = true;
  options.reset_at_s = 90.0;
  options.tum_path = std::string(pattern) + "/odometry.txt";
  options.keyframe_tum_path = std::string(pattern) + "/keyframes.txt";
  util::StatusOr<VioReplayResult> replayed = ReplayVio(folder, options);
  ASSERT_TRUE(replayed.ok()) << replayed.status();
  const VioReplayResult& r = replayed.ValueOrDie();

  std::printf("odometry: %d statuses, %d resets, %zu runs\n", r.published, r.resets,
              r.runs.size());
  for (size_t i = 0; i < r.runs.size(); ++i) {
    std::printf("  run %zu: %.1f-%.1f s, ATE %.4f m over %.1f m\n", i, r.runs[i].start_s,
                r.runs[i].end_s, r.runs[i].accuracy.ate_rmse, r.runs[i].accuracy.distance);
  }
  std::printf("mapping: %d maps stored, %d in the base frame, %d keyframes published, ATE %.4f m\n",
              r.mapping.maps_stored, r.mapping.maps_in_base_frame, r.mapping.keyframes,
              r.mapping.ate_rmse);
  EXPECT_TRUE(r.all_finite);
  EXPECT_GE(r.runs.size(), 2u);
  EXPECT_GE(r.mapping.maps_stored, 2);  // the map of each run
  EXPECT_GE(r.mapping.maps_in_base_frame, 1);
  EXPECT_GT(r.mapping.keyframes, 0);
  EXPECT_EQ(CountPoseLines(options.keyframe_tum_path), r.mapping.keyframes);
  // One pose file per odometry run, each with the run's poses.
  for (size_t i = 0; i < r.runs.size(); ++i) {
    EXPECT_EQ(r.runs[i].tum_path, RunTumPath(options.tum_path, static_cast<int>(i + 1)));
    EXPECT_EQ(CountPoseLines(r.runs[i].tum_path), r.runs[i].frames);
  }
  std::filesystem::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Shutters, VioReplayMappingTest,
                         ::testing::Values(int64_t{0}, int64_t{18500000}),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return info.param == 0 ? std::string("GlobalShutter")
                                                  : std::string("RollingShutter18500us");
                         });

}  // namespace
}  // namespace replay
