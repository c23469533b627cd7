// A device at rest on a vibrating vehicle: generated at the real rotor level and three times it
// (752 x 480, 20 Hz), and the real recording when it is at hand. The odometry calls it still,
// never resets, and stays where it started with a covariance that admits its error.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "replay/vio_replay/vio_replay_test_support.h"

namespace replay {
namespace {

// The recording of a vehicle at rest with its rotors running (EuRoC layout); another folder
// through VELTRO_REST_RECORDING.
std::string RecordingFolder() {
  const char* given = getenv("VELTRO_REST_RECORDING");
  if (given != nullptr) return given;
  return std::string(VELTRO_SOURCE_DIR) + "/../shared/data/recordings/euroc_v1_01_cam1_excerpt";
}

// A velocity NEES far under 3: a covariance far wider than the error it stands for.
constexpr double kMinRestVelocityNees = 0.3;

void ExpectHeldStill(const VioReplayResult& r, double max_ate, double max_rest_nees) {
  EXPECT_EQ(r.resets, 0);
  ASSERT_EQ(r.runs.size(), 1u);
  const VioRunFigures& run = r.runs.front();
  std::printf("ATE %.4f m, NEES at rest %.2f / %.2f, %d of %d statuses still\n",
              run.accuracy.ate_rmse, run.rest_nees.position, run.rest_nees.velocity, run.still,
              run.frames);
  EXPECT_LT(run.accuracy.ate_rmse, max_ate);
  ASSERT_GT(run.rest_nees.samples, 0);
  EXPECT_LT(run.rest_nees.position, max_rest_nees);
  EXPECT_LT(run.rest_nees.velocity, max_rest_nees);
  EXPECT_GT(run.rest_nees.velocity, kMinRestVelocityNees);
  EXPECT_GE(run.still, 0.9 * run.frames);
  EXPECT_EQ(run.still_while_moving, 0);
}

TEST(VioReplayRestTest, GeneratedVibrationAtRest) {
  const struct {
    double scale;
    uint64_t seed;
  } cases[] = {{1.0, 1}, {1.0, 3}, {3.0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " seed " << c.seed);
    SyntheticOptions synthetic = TrackingCameraSequence(MotionPreset::kVibration, c.seed);
    synthetic.motion_settings.vibration_scale = c.scale;
    VioReplayOptions options;
    options.through_data_source = false;
    util::StatusOr<VioReplayResult> replayed = ReplayGenerated(synthetic, options);
    ASSERT_TRUE(replayed.ok()) << replayed.status();
    ExpectHeldStill(replayed.ValueOrDie(), 0.02, 10.0);
  }
}

TEST(VioReplayRestTest, RealRecordingAtRest) {
  const std::string folder = RecordingFolder();
  if (!std::filesystem::exists(folder)) {
    GTEST_SKIP() << "no recording at " << folder << " (set VELTRO_REST_RECORDING)";
  }
  VioReplayOptions options;
  options.through_data_source = false;
  util::StatusOr<VioReplayResult> replayed = ReplayVio(folder, options);
  ASSERT_TRUE(replayed.ok()) << replayed.status();
  // The truth moves about a centimetre over the excerpt.
  ExpectHeldStill(replayed.ValueOrDie(), 0.005, 10.0);
}

}  // namespace
}  // namespace replay
