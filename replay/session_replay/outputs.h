#ifndef REPLAY_SESSION_REPLAY_OUTPUTS_H_
#define REPLAY_SESSION_REPLAY_OUTPUTS_H_

// The files a session replay writes into its output folder, and the readers of the ones that
// other tools consume.
//
//   trajectory.tum, groundtruth.tum  "t tx ty tz qx qy qz qw" (s, m, Hamilton quaternion): the
//                 IMU's pose, the estimate in the odometry's world and the truth in its own (both
//                 z up); the truth only over the frames' span
//   planes.csv    tracking state, type, centre pose, extents, polygon size and vertices
//   anchors.csv   per frame: time, tracking state, pose
//   hits.csv      time, pixel, then distance, trackable type and pose per result
//   summary.txt   "key: value" lines (ReplaySummary) after '#' comments: no accuracy figure when
//                 the camera never tracked ("accuracy: never tracked"), none but the counts
//                 without three compared poses; relative figures (sim(3) scale, drift) give the
//                 reason instead of a number over a true path under kMinRelativePathM
//
// Times count from the sequence's first frame (the summary's sequence_start_ns), in seconds with
// nine decimals (exactly the nanoseconds). Poses in the CSV files are the C API's (y up;
// translation, then Hamilton quaternion x, y, z, w); the summary's `world` line gives the turn
// between the two worlds. Enumerations are written by name, figures rounded to what they
// resolve (0.1 mm, 1e-5 of a quaternion, a tenth of a pixel).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "replay/evaluation/trajectory_figures.h"
#include "util/task/status.h"

namespace replay {

struct StampedPose {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  int64_t t_ns = 0;
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Vector4d q = Eigen::Vector4d(0, 0, 0, 1);  // Hamilton x, y, z, w
};
using StampedPoses = std::vector<StampedPose, Eigen::aligned_allocator<StampedPose>>;

// A C API pose: tx, ty, tz, qx, qy, qz, qw.
using ApiPose = std::array<float, 7>;

// The C API's enumerations by name ("TRACKING", "HORIZONTAL_UPWARD_FACING", "PLANE"); an
// unknown value as its number.
std::string TrackingStateName(int state);
std::string PlaneTypeName(int type);
std::string TrackableTypeName(int type);

struct PlaneRow {
  int tracking_state = 0;
  int type = 0;
  ApiPose center{};
  float extent_x = 0.0f;
  float extent_z = 0.0f;
  std::vector<float> polygon;  // x, z pairs in the plane's frame
};

struct AnchorRow {
  int64_t t_ns = 0;
  int tracking_state = 0;
  ApiPose pose{};
};

struct HitResultRow {
  float distance = 0.0f;
  int trackable_type = 0;
  ApiPose pose{};
};

struct HitRow {
  int64_t t_ns = 0;
  float pixel_x = 0.0f;
  float pixel_y = 0.0f;
  std::vector<HitResultRow> results;
};

// The tracked frames of one odometry run, with its own figures against the truth.
struct TrackingRun {
  double start_s = 0.0;  // from the first frame
  double end_s = 0.0;
  int frames = 0;
  TrajectoryFigures trajectory;  // poses 0 without ground truth
};

struct ReplaySummary {
  // Set when the run was interrupted: what was computed until then.
  bool interrupted = false;
  int64_t sequence_start_ns = 0;  // the first frame's time in the folder
  double sequence_s = 0.0;        // first to last frame
  int sequence_frames = 0;
  int frames = 0;
  bool ever_tracking = false;
  double time_to_first_tracking_s = 0.0;  // from the first frame
  double tracking_fraction = 0.0;
  int tracked_frames = 0;
  // The odometry's resets (s from the first frame: when its running filter stopped), when the
  // engine was watched (`resets_known`).
  bool resets_known = false;
  std::vector<double> reset_times_s;
  // Each time the camera, having tracked, stopped tracking, as the application sees it: after a
  // reset until the new run is initialised, and for a frame whose pose was not ready in time.
  std::vector<double> loss_times_s;
  // The odometry's runs (between resets; between losses of tracking when the resets are unknown).
  std::vector<TrackingRun> runs;
  bool has_ground_truth = false;  // else no comparison is written
  int poses_outside_truth = 0;    // tracked poses outside the truth's time span, not compared
  TrajectoryFigures trajectory;   // of the others
  int planes = 0;
  bool has_anchor = false;
  double anchor_drift_m = 0.0;  // largest move of the anchor from where it was placed
  double update_p50_ms = 0.0;
  double update_p99_ms = 0.0;
};

// Times are written from `start_ns` on; `comment` (lines without '#') heads the file.
util::Status WriteTum(const std::string& path, const StampedPoses& poses, int64_t start_ns = 0,
                      const std::string& comment = "");
util::Status ReadTum(const std::string& path, StampedPoses* poses);

util::Status WritePlanesCsv(const std::string& path, const std::vector<PlaneRow>& planes);
// Times from `start_ns` on.
util::Status WriteAnchorsCsv(const std::string& path, const std::vector<AnchorRow>& anchors,
                             int64_t start_ns = 0);
util::Status WriteHitsCsv(const std::string& path, const std::vector<HitRow>& hits,
                          int64_t start_ns = 0);

std::string SummaryText(const ReplaySummary& summary);
// The "key: value" lines of a summary file; values are kept as text.
util::Status ReadSummary(const std::string& path, std::map<std::string, std::string>* values);

// Seconds with nine decimals: exactly the nanoseconds, as the files' time column.
std::string SecondsText(int64_t t_ns);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_OUTPUTS_H_
