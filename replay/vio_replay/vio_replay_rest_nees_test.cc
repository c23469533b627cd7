// The filter's confidence at rest over ten seeds of each resting motion (752 x 480, 20 Hz): a
// device held exactly still, then walked, and one on a vibrating vehicle at the real rotor level
// and three times it.
//
// At rest the error hardly changes over a run, so one run's mean NEES is close to a single draw
// of chi-square with 3 degrees of freedom: a consistent filter reads below 0.3 in 4 % of runs
// and above 10 in 2 %. One run proves little; ten seeds average it out. No run may read above 10
// in either figure: an overconfident rest is the fault that lets a bias drive the pose away while
// the filter holds it certain. A vibrating set's mean must lie in 0.3 to 10. A device held
// exactly still reads lower: its zero-velocity updates and its start stand for what images and a
// quiet IMU can tell of a slow glide, several mm/s, while the generated device does not move at
// all; its floor catches a rest or a start that turns far wider than that.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "replay/vio_replay/vio_replay_test_support.h"

namespace replay {
namespace {

constexpr double kMaxNees = 10.0;
constexpr int kSeeds = 10;

struct RestSet {
  const char* name;
  MotionPreset motion;
  double vibration_scale;  // 0: not a vibration
  double min_mean_nees;    // of the ten seeds, position and velocity each
};

// One seed's rest NEES (position, velocity), after checking the run held together.
void ReplayAtRest(const RestSet& set, uint64_t seed, double* position, double* velocity) {
  SyntheticOptions synthetic = TrackingCameraSequence(set.motion, seed);
  if (set.vibration_scale > 0.0) synthetic.motion_settings.vibration_scale = set.vibration_scale;
  VioReplayOptions options;
  options.deterministic = true;
  const util::StatusOr<VioReplayResult> replayed = ReplayGenerated(synthetic, options);
  ASSERT_TRUE(replayed.ok()) << replayed.status();
  const VioReplayResult& r = replayed.ValueOrDie();
  EXPECT_EQ(r.resets, 0);
  ASSERT_EQ(r.runs.size(), 1u);
  const NeesFigures& rest = r.runs.front().rest_nees;
  ASSERT_GT(rest.samples, 0);
  *position = rest.position;
  *velocity = rest.velocity;
  std::printf("%s seed %d: NEES at rest position %.2f, velocity %.2f (%d states)\n", set.name,
              static_cast<int>(seed), rest.position, rest.velocity, rest.samples);
  EXPECT_LE(rest.position, kMaxNees);
  EXPECT_LE(rest.velocity, kMaxNees);
}

class VioReplayRestNeesTest : public testing::TestWithParam<RestSet> {};

TEST_P(VioReplayRestNeesTest, TenSeedsAverageConsistent) {
  const RestSet& set = GetParam();
  double position_sum = 0.0, velocity_sum = 0.0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(testing::Message() << set.name << " seed " << seed);
    double position = 0.0, velocity = 0.0;
    ASSERT_NO_FATAL_FAILURE(ReplayAtRest(set, static_cast<uint64_t>(seed), &position, &velocity));
    position_sum += position;
    velocity_sum += velocity;
  }
  const double position_mean = position_sum / kSeeds, velocity_mean = velocity_sum / kSeeds;
  std::printf("%s: mean NEES at rest position %.2f, velocity %.2f over %d seeds\n", set.name,
              position_mean, velocity_mean, kSeeds);
  EXPECT_GE(position_mean, set.min_mean_nees);
  EXPECT_LE(position_mean, kMaxNees);
  EXPECT_GE(velocity_mean, set.min_mean_nees);
  EXPECT_LE(velocity_mean, kMaxNees);
}

INSTANTIATE_TEST_SUITE_P(
    RestSets, VioReplayRestNeesTest,
    testing::Values(RestSet{"StillStart", MotionPreset::kStillStart, 0.0, 0.15},
                    RestSet{"VibrationX1", MotionPreset::kVibration, 1.0, 0.3},
                    RestSet{"VibrationX3", MotionPreset::kVibration, 3.0, 0.3}),
    [](const testing::TestParamInfo<RestSet>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace replay
