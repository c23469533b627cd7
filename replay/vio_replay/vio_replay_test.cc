#include "replay/vio_replay/vio_replay.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "replay/session_replay/testing/euroc_folder.h"
#include "replay/session_replay/testing/test_support.h"
#include "testing/sequence/csv.h"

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
  // A sanitizer build's pipeline is too slow for the lateness rule (see CMakeLists.txt).
  options.skip_frames_when_behind = std::getenv("VELTRO_SLOW_PIPELINE") == nullptr;
  util::StatusOr<VioReplayResult> replayed = ReplayVio(VELTRO_DEFAULT_SEQUENCE, options);
  ASSERT_TRUE(replayed.ok()) << replayed.status();
  const VioReplayResult& r = replayed.ValueOrDie();
  std::printf("%d statuses, %d resets, time per frame %.2f ms mean, %.2f ms p99\n", r.published,
              r.resets, r.frame_time_mean_ms, r.frame_time_p99_ms);
  ASSERT_EQ(r.runs.size(), 1u);
  const VioRunFigures& run = r.runs[0];
  const TrajectoryFigures& a = run.accuracy;
  std::printf("ATE %.4f m (sim3 %.4f m, scale %.4f), drift %.2f %% over %d segments of %.2f m, "
              "running %.2f-%.2f s\n",
              a.ate_rmse, a.ate_rmse_sim3, a.sim3_scale, a.drift_percent, a.drift_segments,
              a.distance, run.start_s, run.end_s);
  EXPECT_TRUE(r.all_finite);
  EXPECT_EQ(r.resets, 0);
  EXPECT_LE(run.start_s, 2.0);                              // the sequence moves from its start
  // Running to the end; in a slow build (sanitizers) the backlog rule may skip the last frames.
  EXPECT_GE(run.end_s, r.sequence_duration_s - 0.2);
  EXPECT_LE(a.ate_rmse, 0.05);
  // The truth covers the whole sequence.
  EXPECT_EQ(run.outside_truth, 0);
  EXPECT_EQ(a.poses, run.frames);
  EXPECT_GT(a.drift_segments, 0);
  // About 1 %; a pose turned the wrong way round gives over 100 %.
  EXPECT_LE(a.drift_percent, 5.0);

  // TUM lines: "t x y z qx qy qz qw", a unit quaternion, one per running status, in the run's
  // own file; times from the first frame.
  EXPECT_EQ(run.tum_path, std::string(pattern) + "/poses_run1.txt");
  std::ifstream tum(run.tum_path);
  std::string line;
  int poses = 0;
  while (std::getline(tum, line)) {
    if (line.rfind("#", 0) == 0) continue;
    std::istringstream fields(line);
    double t, x, y, z, qx, qy, qz, qw;
    ASSERT_TRUE(fields >> t >> x >> y >> z >> qx >> qy >> qz >> qw) << line;
    EXPECT_NEAR(qx * qx + qy * qy + qz * qz + qw * qw, 1.0, 1e-5);
    EXPECT_GE(t, run.start_s - 1e-6);
    EXPECT_LE(t, run.end_s + 1e-6);
    ++poses;
  }
  EXPECT_EQ(poses, run.frames);
  std::filesystem::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Paths, VioReplayTest, ::testing::Bool());

TEST(VioReplayErrorTest, MissingFolderIsAnError) {
  EXPECT_FALSE(ReplayVio("/nonexistent/sequence", {}).ok());
}

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Deterministic: no frame is skipped for lateness, so the figures hold in a slow build too.
ToolRun RunTool(const std::string& arguments, const std::string& scratch) {
  const int status = std::system((std::string(VELTRO_VIO_REPLAY) + " --deterministic " +
                                  arguments + " >" + scratch + "/out 2>" + scratch + "/err")
                                     .c_str());
  ToolRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_TRUE(ReadWholeFile(scratch + "/out", &run.out).ok());
  EXPECT_TRUE(ReadWholeFile(scratch + "/err", &run.err).ok());
  return run;
}

// The recording's radial-tangential camera goes through the session replay's conversion.
TEST(VioReplayToolTest, EurocFolderRunsAndPrintsItsFigures) {
  const std::string scratch = TempFolder("vio_replay_test");
  ASSERT_TRUE(WriteEurocFolder(DefaultSequence(VELTRO_DEFAULT_SEQUENCE), scratch + "/euroc", true)
                  .ok());
  const ToolRun run = RunTool(scratch + "/euroc", scratch);
  std::printf("%s", run.out.c_str());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const size_t at = run.out.find("  ATE ");
  ASSERT_NE(at, std::string::npos);
  const double ate = std::strtod(run.out.c_str() + at + 6, nullptr);
  EXPECT_GT(ate, 0.0);
  EXPECT_LE(ate, 0.05);
  const size_t drift = run.out.find("  drift ");
  ASSERT_NE(drift, std::string::npos);
  EXPECT_LE(std::strtod(run.out.c_str() + drift + 8, nullptr), 5.0);
  EXPECT_NE(run.out.find("0 outside its time span"), std::string::npos);
  std::filesystem::remove_all(scratch);
}

TEST(VioReplayToolTest, NeverTrackingFolderExitsThree) {
  const std::string scratch = TempFolder("vio_replay_test");
  ASSERT_TRUE(WriteFlatGreyCopy(DefaultSequence(VELTRO_DEFAULT_SEQUENCE), scratch + "/grey").ok());
  const ToolRun run = RunTool(scratch + "/grey", scratch);
  EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("accuracy: never tracked\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("ATE"), std::string::npos);
  std::filesystem::remove_all(scratch);
}

// Deterministic: two runs print and write the same bytes; the feature extraction takes the
// frames the runtime's extractor takes (one in three at 30 Hz), and the matcher's parallax
// history stays valid from one feature set to the next.
TEST(VioReplayToolTest, DeterministicRunsRepeatExactlyAndExtractAsTheRuntime) {
  const std::string scratch = TempFolder("vio_replay_test");
  std::string out[2], poses[2];
  for (int i = 0; i < 2; ++i) {
    const std::string tum = scratch + "/poses" + std::to_string(i) + ".tum";
    const ToolRun run = RunTool("--tum " + tum, scratch);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    out[i] = run.out;
    ASSERT_TRUE(ReadWholeFile(scratch + "/poses" + std::to_string(i) + "_run1.tum", &poses[i]).ok());
    // Once, at the first pair of feature sets, as in the session; not once per status.
    size_t resets = 0;
    for (size_t at = 0; (at = run.err.find("parallax history is not valid", at)) != std::string::npos;
         ++at) {
      ++resets;
    }
    EXPECT_LE(resets, 1u) << run.err;
    if (i == 0) std::printf("%s", run.out.c_str());
    // Only the tool's own lines on the standard output; the libraries' go to the error stream.
    EXPECT_EQ(run.out.rfind("sequence 4.00 s, ", 0), 0u) << run.out;
  }
  // The pose file's name is in the output; the rest is the same.
  const size_t at = out[1].find("poses1_run1.tum");
  ASSERT_NE(at, std::string::npos);
  out[1].replace(at, 15, "poses0_run1.tum");
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(poses[0], poses[1]);
  const Sequence& sequence = DefaultSequence(VELTRO_DEFAULT_SEQUENCE);
  const size_t n = sequence.frames.size();
  EXPECT_NE(out[0].find(std::to_string(n) + " frames (" + std::to_string((n + 2) / 3) +
                        " taken by the feature extraction)"),
            std::string::npos)
      << out[0];
  std::filesystem::remove_all(scratch);
}

TEST(VioReplayToolTest, RefusesBadLines) {
  const std::string scratch = TempFolder("vio_replay_test");
  const struct {
    const char* arguments;
    const char* told;
  } cases[] = {
      {"--reset-at abc", "vio_replay: --reset-at abc: not a number (takes 0 to 1000000)"},
      {"--reset-at -1", "vio_replay: --reset-at -1: out of range (takes 0 to 1000000)"},
      {"--keyframes /tmp/k.tum", "vio_replay: --keyframes /tmp/k.tum: the keyframes come from the "
                                 "mapping; give --mapping too"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool(c.arguments, scratch);
    EXPECT_EQ(run.exit_status, 2) << c.arguments;
    EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace replay
