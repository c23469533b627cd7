// The replay tool run as the README runs it, on the built-in sequence and on the same sequence
// in the EuRoC/ASL layout, with everything it writes read back and held against the generator's
// truth. Every figure held to a bound comes from a fast run, which is deterministic: the run test
// decides the same way every time, however busy the machine.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "kx/core/kx_c_api.h"
#include "replay/evaluation/trajectory_figures.h"
#include "testing/sequence/csv.h"
#include "testing/sequence/sequence.h"
#include "replay/session_replay/camera_pose.h"
#include "replay/session_replay/testing/euroc_folder.h"
#include "replay/session_replay/testing/test_support.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/trajectory_plot.h"
#include "testing/synthetic/generator.h"
#include "testing/trajectory_measures.h"

namespace replay {
namespace {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// Bounds of the deterministic fast runs; each run of a folder gives the same figures (built-in
// sequence and its EuRoC copy: ATE 3.4 mm, drift 1.14 %, plane hits within 22 and 29 mm, the
// anchor within 17 and 24 mm).
constexpr double kAteBound = 0.02;   // m
constexpr double kDriftBound = 5.0;  // %
constexpr double kBound = 0.05;      // m, the floor plane's height, hits and the anchor

std::string TempFolder() { return replay::TempFolder("session_replay_run_test"); }

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// `command` gets the tool's path in front; its output and error are kept.
ToolRun RunTool(const std::string& arguments, const std::string& wrapper = "") {
  const std::string folder = TempFolder();
  std::string command = std::string(VELTRO_SESSION_REPLAY) + " " + arguments;
  if (!wrapper.empty()) command = wrapper + " '" + command + "' /dev/null";
  const int status =
      std::system((command + " >" + folder + "/out 2>" + folder + "/err").c_str());
  ToolRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_TRUE(ReadWholeFile(folder + "/out", &run.out).ok());
  EXPECT_TRUE(ReadWholeFile(folder + "/err", &run.err).ok());
  return run;
}

std::vector<std::vector<std::string>> CsvRows(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, &text).ok()) << path;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(SplitFields(line));
  }
  return rows;
}

double Number(const std::string& field) {
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  EXPECT_TRUE(end != field.c_str() && *end == '\0') << "'" << field << "'";
  return v;
}

// An enumeration's name: capitals and underscores.
bool IsName(const std::string& field) {
  return !field.empty() && field.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
}

void ExpectAllFinite(const std::vector<std::vector<std::string>>& rows, const std::string& name) {
  for (const auto& row : rows) {
    for (const std::string& field : row) {
      if (IsName(field)) continue;
      EXPECT_TRUE(std::isfinite(Number(field))) << name;
    }
  }
}

// The summary's values that are text, not figures.
bool IsTextValue(const std::string& key, const std::string& value) {
  return key == "status" || key == "reset_times_s" || key == "tracking_loss_times_s" ||
         key == "world" ||
         (key == "anchor_drift_m" && value == "no anchor") || value.rfind("left out", 0) == 0;
}

Eigen::Vector3d ApiPosition(const std::vector<std::string>& row, size_t first) {
  return Eigen::Vector3d(Number(row[first]), Number(row[first + 1]), Number(row[first + 2]));
}

// What one replay wrote, and the checks every run with ground truth must pass.
class ReplayOutputs {
 public:
  explicit ReplayOutputs(const std::string& folder) : folder_(folder) {}

  void CheckAgainstTruth(const Sequence& sequence) {
    ASSERT_TRUE(ReadTum(folder_ + "/trajectory.tum", &trajectory_).ok());
    ASSERT_TRUE(ReadSummary(folder_ + "/summary.txt", &summary_).ok());
    ASSERT_GE(trajectory_.size(), 30u);
    // Times count from the first frame, which the summary gives.
    const int64_t first_ns = sequence.frames.front().t_ns;
    EXPECT_EQ(summary_.at("sequence_start_ns"), std::to_string(first_ns));
    EXPECT_EQ(summary_.at("status"), "complete");
    for (StampedPose& p : trajectory_) p.t_ns += first_ns;

    // Frame times: strictly increasing, each one a frame's name.
    std::set<int64_t> names;
    for (const Frame& f : sequence.frames) names.insert(f.t_ns);
    for (size_t i = 0; i < trajectory_.size(); ++i) {
      EXPECT_EQ(names.count(trajectory_[i].t_ns), 1u) << trajectory_[i].t_ns;
      if (i > 0) {
        EXPECT_GT(trajectory_[i].t_ns, trajectory_[i - 1].t_ns);
      }
      EXPECT_TRUE(trajectory_[i].p.allFinite() && trajectory_[i].q.allFinite());
    }
    // Tracking within 2 s of the start of motion (the generated trajectory moves from its first
    // frame) and to the end.
    EXPECT_LE(trajectory_.front().t_ns - first_ns, 2000000000LL);
    EXPECT_EQ(trajectory_.back().t_ns, sequence.frames.back().t_ns);

    // ATE: the summary's against this test's own alignment of the files it wrote.
    StampedPoses truth_rows;
    ASSERT_TRUE(ReadTum(folder_ + "/groundtruth.tum", &truth_rows).ok());
    size_t within = 0;
    for (const GroundTruthState& g : sequence.ground_truth) {
      within += g.t_ns >= first_ns && g.t_ns <= sequence.frames.back().t_ns;
    }
    ASSERT_EQ(truth_rows.size(), within);
    for (StampedPose& p : truth_rows) p.t_ns += first_ns;
    testing_odometry::PositionVector estimated, truth;
    for (const StampedPose& p : trajectory_) {
      estimated.push_back(p.p);
      truth.push_back(Interpolated(truth_rows, p.t_ns));
    }
    const double ate = testing_odometry::AbsoluteTrajectoryErrorSe3(estimated, truth);
    EXPECT_NEAR(Number(summary_.at("ate_rmse_m")), ate, 1e-4);
    EXPECT_LE(ate, kAteBound);
    EXPECT_EQ(summary_.at("poses_outside_truth"), "0");
    EXPECT_EQ(summary_.at("poses_compared"), std::to_string(trajectory_.size()));
    EXPECT_LE(Number(summary_.at("drift_percent")), kDriftBound);
    std::printf("ATE %.4f m, drift %s %%\n", ate, summary_.at("drift_percent").c_str());
    const PositionVector est(estimated.begin(), estimated.end()), tru(truth.begin(), truth.end());
    engine_T_truth_ = AlignTrajectory(est, tru, false);

    for (const auto& kv : summary_) {
      if (IsTextValue(kv.first, kv.second)) continue;
      EXPECT_TRUE(std::isfinite(Number(kv.second))) << kv.first;
    }
    ExpectAllFinite(CsvRows(folder_ + "/planes.csv"), "planes.csv");
    ExpectAllFinite(CsvRows(folder_ + "/anchors.csv"), "anchors.csv");
    ExpectAllFinite(CsvRows(folder_ + "/hits.csv"), "hits.csv");
  }

  // Fast: every frame updated once, and tracked from the first tracked one to the last.
  void CheckNoFrameSkipped(const Sequence& sequence) {
    ASSERT_FALSE(trajectory_.empty());
    EXPECT_EQ(summary_.at("frames"), std::to_string(sequence.frames.size()));
    size_t first = 0;
    while (first < sequence.frames.size() && sequence.frames[first].t_ns < trajectory_[0].t_ns) {
      ++first;
    }
    ASSERT_EQ(trajectory_.size(), sequence.frames.size() - first);
    for (size_t i = 0; i < trajectory_.size(); ++i) {
      EXPECT_EQ(trajectory_[i].t_ns, sequence.frames[first + i].t_ns);
    }
  }

  // A C API world point in the truth's world, through the trajectory's alignment.
  Eigen::Vector3d InTruth(const Eigen::Vector3d& api) const {
    const Eigen::Vector3d engine = CameraToDevice::EngineTApiWorld().q * api;
    return engine_T_truth_.topLeftCorner<3, 3>() * engine + engine_T_truth_.topRightCorner<3, 1>();
  }

  const std::string& folder() const { return folder_; }
  double Figure(const std::string& key) const { return Number(summary_.at(key)); }

 private:
  static Eigen::Vector3d Interpolated(const StampedPoses& rows, int64_t t_ns) {
    size_t i = 1;
    while (i + 1 < rows.size() && rows[i].t_ns < t_ns) ++i;
    const double w = static_cast<double>(t_ns - rows[i - 1].t_ns) /
                     static_cast<double>(rows[i].t_ns - rows[i - 1].t_ns);
    return (1.0 - w) * rows[i - 1].p + w * rows[i].p;
  }

  std::string folder_;
  StampedPoses trajectory_;
  std::map<std::string, std::string> summary_;
  Eigen::Matrix4d engine_T_truth_ = Eigen::Matrix4d::Identity();
};

const Sequence& DefaultSequence() { return replay::DefaultSequence(VELTRO_DEFAULT_SEQUENCE); }

// The built-in sequence's scene.
const SyntheticScene& DefaultScene() {
  static const SyntheticScene* scene = new SyntheticScene(BuiltInSequenceOptions());
  return *scene;
}

// The point behind a display pixel of camera 1 at t_ns, as the generator's world has it.
Eigen::Vector3d TruePointBehind(int64_t t_ns, double u, double v) {
  const SyntheticScene& scene = DefaultScene();
  const TrajectoryState s = scene.StateAt(t_ns);
  const Eigen::Matrix3d G_R_I =
      geometry_toolbox::QuaternionToRotationMatrix(s.I_q_G).transpose();
  Rigid I_T_C;
  EXPECT_TRUE(scene.calibration().Transformation(kFrameImu, kFrameCamera1, &I_T_C));
  const CameraCalibration* camera = scene.calibration().Camera(kFrameCamera1);
  const auto& p = camera->params;
  const Eigen::Vector3d ray_c((u - p[2]) / p[0], (v - p[3]) / p[1], 1.0);
  const RayHit hit = scene.world().CastRay(s.G_p_I + G_R_I * I_T_C.translation(),
                                           G_R_I * I_T_C.R() * ray_c);
  EXPECT_TRUE(hit.hit);
  return hit.G_point;
}

void CheckPlanesHitsAndAnchor(const ReplayOutputs& outputs, const Sequence& sequence) {
  // The floor: an upward-facing plane at its true height.
  double floor = 1e9;
  for (const Surface& s : DefaultScene().world().surfaces()) {
    if (s.axis == 2 && s.normal_sign > 0) floor = std::min(floor, s.offset);
  }
  double best = 1e9;
  for (const auto& row : CsvRows(outputs.folder() + "/planes.csv")) {
    if (row[1] != "HORIZONTAL_UPWARD_FACING") continue;
    best = std::min(best, std::abs(outputs.InTruth(ApiPosition(row, 2)).z() - floor));
  }
  EXPECT_LE(best, kBound) << "no upward-facing plane at the floor's height " << floor;

  // Plane hits at the true point behind the pixel; the anchor on the first one, to the end.
  bool anchored = false;
  Eigen::Vector3d anchor_truth;
  int plane_hits = 0;
  double worst_hit = 0.0, worst_anchor = 0.0;
  for (const auto& row : CsvRows(outputs.folder() + "/hits.csv")) {
    const int64_t t_ns = sequence.frames.front().t_ns + std::llround(Number(row[0]) * 1e9);
    const double u = Number(row[1]), v = Number(row[2]);
    for (size_t r = 3; r + 9 <= row.size(); r += 9) {
      if (row[r + 1] != "PLANE") continue;
      ++plane_hits;
      const Eigen::Vector3d truth = TruePointBehind(t_ns, u, v);
      const double error = (outputs.InTruth(ApiPosition(row, r + 2)) - truth).norm();
      EXPECT_LE(error, kBound) << row[0];
      worst_hit = std::max(worst_hit, error);
      if (!anchored) anchor_truth = truth;
      anchored = true;
    }
  }
  // The built-in sequence's camera looks at the floor for part of the run.
  EXPECT_GT(plane_hits, 0);
  const auto anchors = CsvRows(outputs.folder() + "/anchors.csv");
  ASSERT_TRUE(anchored);
  ASSERT_FALSE(anchors.empty());
  for (const auto& row : anchors) {
    const double error = (outputs.InTruth(ApiPosition(row, 2)) - anchor_truth).norm();
    EXPECT_LE(error, kBound) << row[0];
    worst_anchor = std::max(worst_anchor, error);
  }
  EXPECT_EQ(sequence.frames.front().t_ns + std::llround(Number(anchors.back()[0]) * 1e9),
            sequence.frames.back().t_ns);
  std::printf("plane hits at the display centre: %d (worst %.4f m from the truth), anchor rows: "
              "%zu (worst %.4f m)\n",
              plane_hits, worst_hit, anchors.size(), worst_anchor);
}

// A folder of the project's own layout, generated.
std::string Generated(const SyntheticOptions& options) {
  const std::string folder = TempFolder() + "/sequence";
  EXPECT_TRUE(SyntheticScene(options).Write(folder).ok());
  return folder;
}

// What one fast run wrote, read back.
std::map<std::string, std::string> ReadFiles(const std::string& output) {
  std::map<std::string, std::string> files;
  for (const char* name : {"trajectory.tum", "planes.csv", "anchors.csv", "hits.csv"}) {
    EXPECT_TRUE(ReadWholeFile(output + "/" + name, &files[name]).ok()) << name;
  }
  return files;
}

// Generated folders render with several threads: the test's time is mostly rendering.
SyntheticOptions Rendered(SyntheticOptions options) {
  options.render_threads = 4;
  return options;
}

// Folders whose fast replays must repeat exactly. A rolling-shutter folder renders the built-in
// world with each row at its own time, and is held to the global-shutter run's figures: ATE at
// most 1.5 times its ATE plus 1 mm, first tracking at most 0.5 s later.
struct FastCase {
  const char* name;
  std::function<std::string()> folder;
  bool against_global_shutter = false;
};

TEST(SessionReplayRunTest, FastRunsRepeatExactlyAndSkipNoFrame) {
  const auto rolling_shutter = [](int64_t readout_ns) {
    SyntheticOptions o = Rendered(BuiltInSequenceOptions());
    o.readout_ns = readout_ns;
    return Generated(o);
  };
  const std::vector<FastCase> cases = {
      {"built-in", [] { return std::string(VELTRO_DEFAULT_SEQUENCE); }},
      {"handheld",
       [] {
         SyntheticOptions o = Rendered(SyntheticOptions());
         o.motion = MotionPreset::kHandheld;
         o.seed = 2;
         o.duration_s = 5.0;
         return Generated(o);
       }},
      {"rolling shutter 18.5 ms", [&] { return rolling_shutter(18500000); }, true},
      {"rolling shutter 33 ms", [&] { return rolling_shutter(33000000); }, true},
  };
  double global_ate = -1.0, global_first_tracking = -1.0;
  for (const FastCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.folder();
    util::StatusOr<Sequence> read = ReadSequence(folder);
    ASSERT_TRUE(read.ok()) << read.status();
    const std::string scratch = TempFolder();
    std::map<std::string, std::string> first;
    for (int run = 0; run < 2; ++run) {
      const std::string output = scratch + "/out" + std::to_string(run);
      const ToolRun tool = RunTool(folder + " --fast --output " + output);
      ASSERT_EQ(tool.exit_status, 0) << tool.err;
      EXPECT_EQ(tool.err, "");
      if (run == 0) {
        first = ReadFiles(output);
        continue;
      }
      const std::map<std::string, std::string> second = ReadFiles(output);
      for (const auto& file : first) {
        EXPECT_TRUE(file.second == second.at(file.first)) << file.first << " differs";
      }
      ReplayOutputs outputs(output);
      outputs.CheckAgainstTruth(read.ValueOrDie());
      outputs.CheckNoFrameSkipped(read.ValueOrDie());
      const double ate = outputs.Figure("ate_rmse_m");
      const double first_tracking = outputs.Figure("time_to_first_tracking_s");
      if (folder == VELTRO_DEFAULT_SEQUENCE) {
        CheckPlanesHitsAndAnchor(outputs, read.ValueOrDie());
        global_ate = ate;
        global_first_tracking = first_tracking;
      }
      if (c.against_global_shutter) {
        ASSERT_GE(global_ate, 0.0) << "the built-in case runs first";
        EXPECT_LE(ate, 1.5 * global_ate + 0.001);
        EXPECT_LE(first_tracking, global_first_tracking + 0.5);
      }
    }
  }
}

// Real time, as the README's first command: the phone's timing, so only what any run meets.
TEST(SessionReplayRunTest, RealTimeAsTheReadmeRunsIt) {
  const std::string output = TempFolder() + "/replay_out";
  const ToolRun run = RunTool("--output " + output);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  StampedPoses trajectory;
  ASSERT_TRUE(ReadTum(output + "/trajectory.tum", &trajectory).ok());
  EXPECT_FALSE(trajectory.empty());
  std::map<std::string, std::string> summary;
  ASSERT_TRUE(ReadSummary(output + "/summary.txt", &summary).ok());
  EXPECT_EQ(summary.count("ate_rmse_m"), 1u);
  // Piped: a line per 10 % (at most 11), besides those of the camera's changes of state.
  std::set<std::string> tenths;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("% ") == 3 && line[2] == '0') tenths.insert(line.substr(0, 3));
  }
  const int progress_lines = static_cast<int>(tenths.size());
  EXPECT_GE(progress_lines, 2);
  EXPECT_LE(progress_lines, 11);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  EXPECT_NE(run.out.find("ate_rmse_m: "), std::string::npos);
}

TEST(SessionReplayRunTest, EurocLayoutMeetsTheSameBoundsAndRunsWithoutTruth) {
  const std::string folder = TempFolder();
  ASSERT_TRUE(WriteEurocFolder(DefaultSequence(), folder + "/with", true).ok());
  const std::string output = folder + "/out_with";
  ToolRun run = RunTool(folder + "/with --fast --output " + output);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  util::StatusOr<Sequence> read = ReadSequence(folder + "/with");
  ASSERT_TRUE(read.ok());
  ReplayOutputs outputs(output);
  outputs.CheckAgainstTruth(read.ValueOrDie());
  outputs.CheckNoFrameSkipped(read.ValueOrDie());
  CheckPlanesHitsAndAnchor(outputs, read.ValueOrDie());

  ASSERT_TRUE(WriteEurocFolder(DefaultSequence(), folder + "/without", false).ok());
  const std::string bare = folder + "/out_without";
  run = RunTool(folder + "/without --fast --output " + bare);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::map<std::string, std::string> summary;
  ASSERT_TRUE(ReadSummary(bare + "/summary.txt", &summary).ok());
  for (const char* key : {"ate_rmse_m", "sim3_scale", "drift_percent", "distance_m",
                          "poses_compared", "poses_outside_truth"}) {
    EXPECT_EQ(summary.count(key), 0u) << key;
  }
  struct stat st;
  EXPECT_NE(stat((bare + "/groundtruth.tum").c_str(), &st), 0);
  for (const char* name : {"trajectory.tum", "planes.csv", "anchors.csv", "hits.csv",
                           "trajectory.png"}) {
    EXPECT_EQ(stat((bare + "/" + name).c_str(), &st), 0) << name;
  }
}

// Frames of one flat grey: the run ends, writes what it saw, and says it never tracked.
TEST(SessionReplayRunTest, NeverTrackingFolderExitsThreeWithoutAccuracy) {
  const std::string folder = TempFolder();
  ASSERT_TRUE(WriteFlatGreyCopy(DefaultSequence(), folder + "/grey").ok());
  const std::string output = folder + "/out";
  const ToolRun run = RunTool(folder + "/grey --fast --output " + output);
  EXPECT_EQ(run.exit_status, 3) << run.err;
  EXPECT_EQ(run.err, "");
  std::map<std::string, std::string> summary;
  ASSERT_TRUE(ReadSummary(output + "/summary.txt", &summary).ok());
  EXPECT_EQ(summary.at("accuracy"), "never tracked");
  EXPECT_EQ(summary.at("time_to_first_tracking_s"), "never");
  EXPECT_EQ(summary.at("frames"), std::to_string(DefaultSequence().frames.size()));
  for (const char* key : {"ate_rmse_m", "sim3_scale", "ate_rmse_sim3_m", "drift_percent",
                          "distance_m", "poses_compared", "poses_outside_truth"}) {
    EXPECT_EQ(summary.count(key), 0u) << key;
  }
  EXPECT_NE(run.out.find("accuracy: never tracked\n"), std::string::npos);
}

TEST(SessionReplayRunTest, ProgressOnATerminalIsOneLineRewritten) {
  const std::string output = TempFolder() + "/out";
  // `script` gives the tool a pseudo-terminal and copies what it wrote.
  const ToolRun run = RunTool("--fast --output " + output, "script -qfec");
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const size_t summary = run.out.find("# Times in s");
  ASSERT_NE(summary, std::string::npos);
  const std::string progress = run.out.substr(0, summary);
  EXPECT_GE(std::count(progress.begin(), progress.end(), '\r'), 2);
  EXPECT_NE(progress.find("\x1b[K"), std::string::npos);
  // One line: the only line end is the one that closes it (the terminal writes \r\n).
  EXPECT_EQ(std::count(progress.begin(), progress.end(), '\n'), 1) << progress;
  EXPECT_EQ(progress.find(" 10% "), std::string::npos);
}

// Every file of a folder and its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(folder.c_str());
  EXPECT_NE(d, nullptr) << folder;
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_TRUE(ReadWholeFile(folder + "/" + name, &files[name]).ok()) << name;
  }
  closedir(d);
  return files;
}

// A typo in the input path, or a damaged frame, must not cost the last run's results: the input
// is read and checked before the output folder is touched.
TEST(SessionReplayRunTest, BadInputLeavesAnEarlierOutputFolderByteIdentical) {
  const std::string scratch = TempFolder();
  const std::string keep = scratch + "/keep";
  ToolRun run = RunTool("--fast --output " + keep);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::map<std::string, std::string> before = Snapshot(keep);
  for (const char* name : {"trajectory.tum", "groundtruth.tum", "planes.csv", "anchors.csv",
                           "hits.csv", "summary.txt", "trajectory.png", "runtime.log"}) {
    EXPECT_EQ(before.count(name), 1u) << name;
  }
  EXPECT_EQ(before.size(), 8u);

  // A frame cut in half, found while the input is read.
  const Sequence& sequence = DefaultSequence();
  const std::string damaged = scratch + "/damaged";
  ASSERT_EQ(std::system(("cp -r " + sequence.folder + " " + damaged).c_str()), 0);
  const std::string frame = damaged + "/cam0/" + std::to_string(sequence.frames[50].t_ns) + ".png";
  ASSERT_EQ(truncate(frame.c_str(), 200), 0);

  for (const std::string& input : {scratch + "/no/such/folder", damaged}) {
    SCOPED_TRACE(input);
    run = RunTool(input + " --fast --output " + keep);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err.rfind("session_replay: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Snapshot(keep) == before);
  }
}

// Ctrl-C mid-run: the feed stops, the session is paused and destroyed, and what was computed is
// written whole (every file readable, no temporary left), marked interrupted; exit status 130.
TEST(SessionReplayRunTest, InterruptedRunWritesACompleteSetMarkedInterrupted) {
  const std::string scratch = TempFolder();
  const std::string output = scratch + "/out";
  const std::string command = std::string(VELTRO_SESSION_REPLAY) + " --output " + output + " >" +
                              scratch + "/out.txt 2>" + scratch + "/err.txt";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the session updates frames (the first progress line), interrupt it.
  std::string progress;
  for (int i = 0; i < 6000 && progress.find("frames ") == std::string::npos; ++i) {
    usleep(10000);
    ReadWholeFile(scratch + "/out.txt", &progress);
  }
  ASSERT_NE(progress.find("frames "), std::string::npos) << "no progress line";
  usleep(500000);
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::string out, err;
  ASSERT_TRUE(ReadWholeFile(scratch + "/out.txt", &out).ok());
  ASSERT_TRUE(ReadWholeFile(scratch + "/err.txt", &err).ok());
  EXPECT_EQ(err.rfind("session_replay: interrupted after ", 0), 0u) << err;
  EXPECT_NE(out.find("status: interrupted\n"), std::string::npos) << out;

  const std::map<std::string, std::string> files = Snapshot(output);
  for (const char* name : {"trajectory.tum", "groundtruth.tum", "planes.csv", "anchors.csv",
                           "hits.csv", "summary.txt", "trajectory.png", "runtime.log"}) {
    EXPECT_EQ(files.count(name), 1u) << name;
  }
  for (const auto& file : files) EXPECT_EQ(file.first.find(".partial"), std::string::npos);
  std::map<std::string, std::string> summary;
  ASSERT_TRUE(ReadSummary(output + "/summary.txt", &summary).ok());
  EXPECT_EQ(summary.at("status"), "interrupted");
  const int frames = std::stoi(summary.at("frames"));
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, std::stoi(summary.at("sequence_frames")));
  StampedPoses trajectory;
  EXPECT_TRUE(ReadTum(output + "/trajectory.tum", &trajectory).ok());
  EXPECT_LE(trajectory.size(), static_cast<size_t>(frames));
  ExpectAllFinite(CsvRows(output + "/planes.csv"), "planes.csv");
  ExpectAllFinite(CsvRows(output + "/hits.csv"), "hits.csv");
  // The runtime's log ends with a whole line: the session was shut down, not cut off.
  const std::string& log = files.at("runtime.log");
  EXPECT_TRUE(log.empty() || log.back() == '\n');
}

// A second of blank frames mid-sequence makes the odometry reset: the application sees the
// camera stop tracking, then track again in a new run. The summary and the progress say so, and
// each run is measured on its own.
TEST(SessionReplayRunTest, AResetShowsInTheSummaryAndTheProgress) {
  SyntheticOptions o = Rendered(SyntheticOptions());
  o.motion = MotionPreset::kHandheld;
  o.seed = 2;
  o.duration_s = 8.0;
  const std::string folder = Generated(o);
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  const Sequence& sequence = read.ValueOrDie();
  GrayImage grey;
  grey.width = o.width;
  grey.height = o.height;
  grey.pixels.assign(static_cast<size_t>(o.width * o.height), 128);
  for (const Frame& f : sequence.frames) {
    const int64_t t = f.t_ns - sequence.frames.front().t_ns;
    if (t < 3000000000LL || t >= 4000000000LL) continue;
    ASSERT_TRUE(WriteGrayPng(f.path, grey).ok());
  }
  const std::string output = TempFolder() + "/out";
  const ToolRun run = RunTool(folder + " --fast --output " + output);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::map<std::string, std::string> summary;
  ASSERT_TRUE(ReadSummary(output + "/summary.txt", &summary).ok());
  const int resets = std::stoi(summary.at("resets"));
  EXPECT_GE(resets, 1);
  const double reset_s = std::stod(summary.at("reset_times_s"));
  EXPECT_GE(reset_s, 3.0);
  EXPECT_LE(reset_s, 5.0);
  EXPECT_EQ(summary.at("odometry_runs"), std::to_string(resets + 1));
  // What the application saw: the camera stopped tracking before the odometry gave up.
  EXPECT_GE(std::stoi(summary.at("tracking_losses")), 1);
  EXPECT_LE(std::stod(summary.at("tracking_loss_times_s")), reset_s);
  EXPECT_LT(std::stod(summary.at("tracking_fraction")), 0.9);
  // Each run in its own world: its own figures stay small where one alignment of both cannot.
  for (int r = 1; r <= resets + 1; ++r) {
    const std::string key = "run_" + std::to_string(r) + "_ate_rmse_m";
    EXPECT_LE(std::stod(summary.at(key)), kAteBound) << key;
  }
  EXPECT_LE(std::stod(summary.at("run_1_end_s")), reset_s);
  EXPECT_GT(std::stod(summary.at("run_2_start_s")), reset_s);
  EXPECT_EQ(summary.count("run_3_start_s"), 0u);
  // Piped progress: a line at the loss and one when tracking comes back.
  EXPECT_NE(run.out.find("camera paused  resets 1 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("camera tracking  resets 1 "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace replay
