// Hand-held sequences replayed through the session (fast, deterministic) with
// an IMU that is slower, late, or loses samples for a while. Long (label long):
// each case renders and replays ten seconds of sequence.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "replay/evaluation/trajectory_figures.h"
#include "replay/session_replay/linked_runtime.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/session_replay.h"
#include "replay/session_replay/testing/test_support.h"
#include "testing/sequence/sequence.h"
#include "testing/synthetic/generator.h"

namespace replay {
namespace {

struct Replayed {
  double tracking_fraction = 0.0;
  StampedPoses poses;  // the TRACKING ones
};

std::string Generate(const SyntheticOptions& options, const std::string& name) {
  const std::string folder = TempFolder("imu_timing_run_test") + "/" + name;
  SyntheticOptions o = options;
  o.render_threads = 3;
  EXPECT_TRUE(SyntheticScene(o).Write(folder).ok());
  return folder;
}

Replayed Replay(const std::string& folder, int64_t imu_delay_ns = 0) {
  static const CApi api = LinkedCApi();
  SessionReplayOptions options;
  options.fast = true;
  options.api = &api;
  options.start_application = StartLinkedApplication;
  options.schema_root = VELTRO_SOURCE_DIR;
  options.folder = folder;
  options.output = folder + "_out" + std::to_string(imu_delay_ns);
  options.runtime_log = options.output + ".log";
  options.progress = nullptr;
  options.imu_delay_ns = imu_delay_ns;
  UseDeterministicSessions(&options);
  ReplaySummary summary;
  Replayed replayed;
  const util::Status s = RunSessionReplay(options, &summary);
  EXPECT_TRUE(s.ok()) << s;
  replayed.tracking_fraction = summary.tracking_fraction;
  EXPECT_TRUE(ReadTum(options.output + "/trajectory.tum", &replayed.poses).ok());
  return replayed;
}

SyntheticOptions HandHeld(uint64_t seed) {
  SyntheticOptions options;
  options.motion = MotionPreset::kHandheld;
  options.seed = seed;
  options.duration_s = 10.0;
  return options;
}

// A 100 Hz IMU leaves the frames between its samples without one at or after
// their time when they are queried; samples 10 ms late leave every frame so.
// Neither may pause a frame.
TEST(ImuTimingRunTest, SlowAndLateImuTrackAsOftenAsTheUsualRate) {
  SyntheticOptions usual = HandHeld(2);
  SyntheticOptions slow = usual;
  slow.imu_rate_hz = 100;
  const Replayed at_200 = Replay(Generate(usual, "200hz"));
  const std::string slow_folder = Generate(slow, "100hz");
  const Replayed at_100 = Replay(slow_folder);
  const Replayed late = Replay(slow_folder, 10000000);
  std::printf("tracking fraction: 200 Hz %.3f, 100 Hz %.3f, 100 Hz 10 ms late %.3f\n",
              at_200.tracking_fraction, at_100.tracking_fraction, late.tracking_fraction);
  EXPECT_GT(at_200.tracking_fraction, 0.8);
  EXPECT_NEAR(at_100.tracking_fraction, at_200.tracking_fraction, 0.02);
  EXPECT_NEAR(late.tracking_fraction, at_200.tracking_fraction, 0.02);
}

// A hole in the IMU stream is never integrated across: no reported pose leaves
// the truth, aligned on the first 4 s, by more than 5 cm, before the hole or
// after it (the world stays where it was), and tracking comes back. On seed 11
// the tracks did not outlast the 600 ms hole while its frames were matched
// against no rotation: the restarted window saw none of the old landmarks.
TEST(ImuTimingRunTest, HolesInTheImuStreamLeaveTheWorldWhereItWas) {
  const struct {
    uint64_t seed;
    double length_s;
  } cases[] = {{1, 0.6}, {1, 0.15}, {11, 0.6}};
  for (const auto& c : cases) {
    const double length_s = c.length_s;
    SCOPED_TRACE(std::to_string(c.seed) + ": " + std::to_string(length_s));
    SyntheticOptions options = HandHeld(c.seed);
    options.imu_gaps = {{5.0, length_s}};
    const std::string folder = Generate(
        options, "gap" + std::to_string(length_s) + "_seed" + std::to_string(c.seed));
    Replayed replayed = Replay(folder);
    util::StatusOr<Sequence> read = ReadSequence(folder);
    ASSERT_TRUE(read.ok()) << read.status();
    const Sequence& sequence = read.ValueOrDie();
    const int64_t first_ns = sequence.frames.front().t_ns;
    // The trajectory's times count from the first frame.
    for (StampedPose& p : replayed.poses) p.t_ns += first_ns;
    PositionVector early_estimate, early_truth;
    for (const StampedPose& p : replayed.poses) {
      Pose truth;
      if (p.t_ns - first_ns >= 4000000000LL || !TruePose(sequence, p.t_ns, &truth)) continue;
      early_estimate.push_back(p.p);
      early_truth.push_back(truth.p);
    }
    ASSERT_GE(early_estimate.size(), 30u);
    const Eigen::Matrix4d alignment = AlignTrajectory(early_estimate, early_truth, false);
    double worst = 0.0, worst_after = 0.0;
    int after = 0;
    for (const StampedPose& p : replayed.poses) {
      Pose truth;
      if (!TruePose(sequence, p.t_ns, &truth)) continue;
      const Eigen::Vector3d aligned =
          alignment.topLeftCorner<3, 3>() * p.p + alignment.topRightCorner<3, 1>();
      const double error = (aligned - truth.p).norm();
      worst = std::max(worst, error);
      if (p.t_ns - first_ns >= 5000000000LL) {
        worst_after = std::max(worst_after, error);
        ++after;
      }
    }
    std::printf(
        "seed %d, %.0f ms hole at 5 s: tracking fraction %.3f, worst error "
        "%.4f m, after the hole %.4f m over %d poses\n",
        static_cast<int>(c.seed), length_s * 1e3, replayed.tracking_fraction, worst,
        worst_after, after);
    EXPECT_LE(worst, 0.05);
    EXPECT_GT(after, 60);  // tracking again
  }
}

}  // namespace
}  // namespace replay
