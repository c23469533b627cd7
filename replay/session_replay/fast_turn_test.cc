// A phone user turning to look at something (yaw swings peaking near 6 rad/s) at a phone's
// 640 x 480 and 30 Hz, over ten seeds, through the session replay tool in its deterministic fast
// mode. The runtime must follow the turn or report that it lost track: no pose it reports as
// tracking may lie more than 10 cm from the truth. Each odometry run (a reset starts a new world)
// is aligned on its poses before the turn (yaw and translation, what an odometry cannot observe);
// a run that starts during or after the turn on its first half second. At least eight of the ten
// seeds must track through the turn.

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "replay/evaluation/trajectory_figures.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/testing/test_support.h"
#include "testing/sequence/sequence.h"
#include "testing/synthetic/generator.h"

namespace replay {
namespace {

constexpr double kMaxTrackedError = 0.10;  // m
constexpr double kTurnRate = 1.0;          // rad/s: the turn has begun
constexpr double kReferenceSpan = 0.5;     // s, of a run that starts after the turn began
constexpr int kMinReferencePoses = 3;

// The first time (ns) the true device turns faster than kTurnRate.
int64_t TurnStart(const Sequence& sequence) {
  const auto& truth = sequence.ground_truth;
  for (size_t i = 1; i < truth.size(); ++i) {
    // JPL I_q_G has the components of the Hamilton G_q_I.
    const Eigen::Quaterniond a(truth[i - 1].I_q_G(3), truth[i - 1].I_q_G(0), truth[i - 1].I_q_G(1),
                               truth[i - 1].I_q_G(2));
    const Eigen::Quaterniond b(truth[i].I_q_G(3), truth[i].I_q_G(0), truth[i].I_q_G(1),
                               truth[i].I_q_G(2));
    const double dt = (truth[i].t_ns - truth[i - 1].t_ns) * 1e-9;
    if (dt > 0.0 && a.angularDistance(b) / dt > kTurnRate) return truth[i].t_ns;
  }
  return truth.back().t_ns;
}

struct Tracked {
  int64_t t_ns;
  Pose estimated;
  Pose truth;
};

// Errors of one run's poses after the yaw and translation that fit its reference poses best.
std::vector<double> RunErrors(const std::vector<Tracked>& run, int64_t turn_ns) {
  std::vector<const Tracked*> reference;
  for (const Tracked& t : run) {
    if (t.t_ns < turn_ns) reference.push_back(&t);
  }
  if (static_cast<int>(reference.size()) < kMinReferencePoses) {
    reference.clear();
    for (const Tracked& t : run) {
      if ((t.t_ns - run.front().t_ns) * 1e-9 <= kReferenceSpan) reference.push_back(&t);
    }
  }
  double s = 0.0, c = 0.0;
  for (const Tracked* t : reference) {
    const Eigen::Matrix3d d =
        t->truth.q.toRotationMatrix() * t->estimated.q.toRotationMatrix().transpose();
    const double yaw = std::atan2(d(1, 0) - d(0, 1), d(0, 0) + d(1, 1));
    s += std::sin(yaw);
    c += std::cos(yaw);
  }
  const Eigen::Matrix3d R = Eigen::AngleAxisd(std::atan2(s, c), Eigen::Vector3d::UnitZ()).matrix();
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  for (const Tracked* t : reference) offset += t->truth.p - R * t->estimated.p;
  offset /= static_cast<double>(reference.size());
  std::vector<double> errors;
  for (const Tracked& t : run) errors.push_back((R * t.estimated.p + offset - t.truth.p).norm());
  return errors;
}

TEST(FastTurnTest, TrackedPosesStayWithinTenCentimetresOrTrackingIsLost) {
  const char* tool = VELTRO_SESSION_REPLAY;
  int held_through_turn = 0;
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string folder = TempFolder("fast_turn_test");
    SyntheticOptions synthetic;
    synthetic.motion = MotionPreset::kFastTurn;
    synthetic.seed = seed;
    synthetic.duration_s = DefaultDurationOf(MotionPreset::kFastTurn);
    synthetic.width = 640;
    synthetic.height = 480;
    synthetic.camera_rate_hz = 30;
    synthetic.render_threads = 2;
    ASSERT_TRUE(SyntheticScene(synthetic).Write(folder + "/sequence").ok());
    const std::string command = std::string(tool) + " " + folder + "/sequence --fast --output " +
                                folder + "/out >" + folder + "/log 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // 0: tracked; 3: never tracked (allowed: nothing wrong was shown).
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);

    util::StatusOr<Sequence> read = ReadSequence(folder + "/sequence");
    ASSERT_TRUE(read.ok()) << read.status();
    const Sequence& sequence = read.ValueOrDie();
    const int64_t turn_ns = TurnStart(sequence);
    std::map<std::string, std::string> summary;
    ASSERT_TRUE(ReadSummary(folder + "/out/summary.txt", &summary).ok());
    StampedPoses poses;
    ASSERT_TRUE(ReadTum(folder + "/out/trajectory.tum", &poses).ok());
    const int64_t start_ns = std::stoll(summary["sequence_start_ns"]);

    // The tracked poses by odometry run.
    const int runs = std::stoi(summary["odometry_runs"]);
    std::vector<std::vector<Tracked>> by_run(static_cast<size_t>(runs));
    for (const StampedPose& p : poses) {
      Tracked t;
      t.t_ns = start_ns + p.t_ns;
      t.estimated.p = p.p;
      t.estimated.q = Eigen::Quaterniond(p.q(3), p.q(0), p.q(1), p.q(2));
      if (!TruePose(sequence, t.t_ns, &t.truth)) continue;
      for (int r = runs; r >= 1; --r) {
        const double run_start = std::stod(summary["run_" + std::to_string(r) + "_start_s"]);
        if (p.t_ns * 1e-9 >= run_start - 1e-6) {
          by_run[static_cast<size_t>(r - 1)].push_back(t);
          break;
        }
      }
    }
    double worst = 0.0;
    double worst_s = 0.0;
    bool held = false;
    for (const std::vector<Tracked>& run : by_run) {
      if (run.empty()) continue;
      const std::vector<double> errors = RunErrors(run, turn_ns);
      for (size_t i = 0; i < run.size(); ++i) {
        if (errors[i] > worst) {
          worst = errors[i];
          worst_s = (run[i].t_ns - start_ns) * 1e-9;
        }
      }
      // Tracked from before the turn to a second into it, in one run.
      held = held || (run.front().t_ns < turn_ns && run.back().t_ns > turn_ns + 1000000000);
    }
    held_through_turn += held ? 1 : 0;
    std::printf("seed %d: turn at %.2f s, %s tracked, ATE %s m, %d runs, largest error %.3f m at "
                "%.2f s%s\n",
                static_cast<int>(seed), (turn_ns - start_ns) * 1e-9,
                summary["tracking_fraction"].c_str(), summary["ate_rmse_m"].c_str(), runs, worst,
                worst_s, held ? ", held through the turn" : "");
    EXPECT_LT(worst, kMaxTrackedError) << "at " << worst_s << " s";
    std::filesystem::remove_all(folder);
  }
  std::printf("held through the turn: %d of 10 seeds\n", held_through_turn);
  // The others may lose track and recover, as long as nothing wrong is shown.
  EXPECT_GE(held_through_turn, 8);
}

// What the mapping and the relocalisation feed back into the world must not make it worse than
// the odometry it corrects: over 20 s with a fast turn the session's ATE stays within 1.2 times
// that of its odometry alone.
TEST(FastTurnTest, SessionIsNoWorseThanItsOdometry) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string folder = TempFolder("fast_turn_test");
    SyntheticOptions synthetic;
    synthetic.motion = MotionPreset::kFastTurn;
    synthetic.seed = seed;
    synthetic.duration_s = 20.0;
    synthetic.width = 640;
    synthetic.height = 480;
    synthetic.camera_rate_hz = 30;
    synthetic.render_threads = 2;
    ASSERT_TRUE(SyntheticScene(synthetic).Write(folder + "/sequence").ok());
    const std::string session = std::string(VELTRO_SESSION_REPLAY) + " " + folder +
                                "/sequence --fast --output " + folder + "/out >" + folder +
                                "/log 2>&1";
    int status = std::system(session.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string odometry = std::string(VELTRO_VIO_REPLAY) + " " + folder +
                                 "/sequence --deterministic >" + folder + "/vio.txt 2>&1";
    status = std::system(odometry.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, std::string> summary;
    ASSERT_TRUE(ReadSummary(folder + "/out/summary.txt", &summary).ok());
    ASSERT_EQ(summary["odometry_runs"], "1");
    const double session_ate = std::stod(summary["ate_rmse_m"]);
    std::ifstream vio(folder + "/vio.txt");
    std::string line;
    int runs = 0;
    double odometry_ate = 0.0;
    while (std::getline(vio, line)) {
      if (line.rfind("run ", 0) == 0) ++runs;
      if (line.rfind("  ATE ", 0) == 0) odometry_ate = std::stod(line.substr(6));
    }
    ASSERT_EQ(runs, 1);
    ASSERT_GT(odometry_ate, 0.0);
    std::printf("seed %d: session ATE %.4f m, odometry ATE %.4f m, ratio %.2f\n",
                static_cast<int>(seed), session_ate, odometry_ate, session_ate / odometry_ate);
    EXPECT_LE(session_ate, 1.2 * odometry_ate);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace replay
