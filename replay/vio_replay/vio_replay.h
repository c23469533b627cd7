#ifndef REPLAY_VIO_REPLAY_VIO_REPLAY_H_
#define REPLAY_VIO_REPLAY_VIO_REPLAY_H_

// A sequence folder through the feature extraction, the feature node and the odometry graph, as
// fast as the odometry takes it, with its figures against the folder's ground truth.
//
//   replay::VioReplayOptions options;
//   options.tum_path = "/tmp/poses.txt";
//   util::StatusOr<replay::VioReplayResult> r = replay::ReplayVio(folder, options);
//
// The folder is fed to the stand-in camera and sensors as fast as they are taken and read back by
// the data source (or, deterministic, handed over directly in time order); as in the runtime, a
// frame less than the feature extractor's minimum interval (90 ms) after the last one taken is
// dropped, the others go through the DoG extraction onto RAW_FEATURES, IMU samples onto
// IMU_MEASUREMENTS, into the feature node and SetupVioGraph with the configuration the
// motion-tracking context uses; images are not published (the runtime publishes none). Poses are
// taken from VIO_STATUS; every reset starts a new run (new run_id, new world frame), evaluated on
// its own (trajectory_figures.h) and written to a pose file of its own. A recording in the
// EuRoC/ASL layout is converted as the session replay converts it (device_frame.h).
//
// Deterministic (as session_replay --fast): the seeds from the flags' fixed values, no frame
// skipped for lateness, the mapping on the calling thread, the inputs handed over one at a time
// in time order; two runs print and write the same bytes.

#include <atomic>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "replay/evaluation/trajectory_figures.h"
#include "util/task/statusor.h"

namespace replay {

struct VioReplayOptions {
  // Each odometry run's poses as TUM text, times from the first frame: run N into
  // RunTumPath(tum_path, N). Empty: no pose files.
  std::string tum_path;
  bool deterministic = false;
  // The online mapping on the graph as the session wires it (its own two threads, the built-in
  // loop-closure encoders).
  bool mapping = false;
  std::string keyframe_tum_path;  // the mapped keyframes in the base map; empty: no file
  // One odometry reset (an empty message on VIO_RESET) at the first frame this many seconds
  // after the first; negative: none.
  double reset_at_s = -1.0;
  // Through the stand-in device (the feeder's fast mode) and the data source; otherwise the
  // folder's frames and samples are handed to the graph directly (always when deterministic).
  bool through_data_source = true;
  // The odometry skips frames it is late for (the runtime's rule); never when deterministic.
  bool skip_frames_when_behind = true;
  // Polled between inputs: once true the feed stops and what was computed is returned.
  const std::atomic<bool>* interrupt = nullptr;
};

struct VioRunFigures {
  std::string tum_path;           // where its poses went, if anywhere
  int frames = 0;                 // running statuses (initialisation state 3)
  double start_s = 0.0;           // first running status, s after the first frame
  double end_s = 0.0;             // last running status, s after the first frame
  int outside_truth = 0;          // running statuses outside the truth's time span, left out
  TrajectoryFigures accuracy;     // of the others against the truth
  // Of the filter's own position and velocity covariance, against a truth with velocities.
  NeesFigures nees;
  // Of the states while the truth stood still (under 1 cm/s), in the alignment of `nees`.
  NeesFigures rest_nees;
  int still = 0;                  // statuses the odometry called still, against a truth
  int still_while_moving = 0;     // of those, while the truth moved at 3 cm/s or more
  double fastest_still = 0.0;     // m/s, the truth's fastest speed while called still
};

struct MappingFigures {
  int maps_stored = 0;
  int maps_in_base_frame = 0;     // stored maps linked to the base map
  int keyframes = 0;              // in the last published keyframe poses
  double ate_rmse = 0.0;          // m, of those keyframes after one SE(3) alignment
};

struct VioReplayResult {
  bool interrupted = false;
  int64_t sequence_start_ns = 0;   // the first frame's time in the folder
  int features_extracted = 0;      // frames taken by the feature extraction
  int frames = 0;                  // in the folder
  std::string note;                // what the recording's conversion dropped, if anything
  std::vector<VioRunFigures> runs;  // none: the odometry never ran
  int published = 0;               // statuses
  int resets = 0;
  bool all_finite = true;          // every published pose, velocity, bias and landmark
  double frame_time_mean_ms = 0.0;  // the odometry node's time per frame
  double frame_time_p99_ms = 0.0;
  double sequence_duration_s = 0.0;
  MappingFigures mapping;  // with options.mapping
};

// "poses.txt", 2 -> "poses_run2.txt"; the extension kept, if any.
std::string RunTumPath(const std::string& tum_path, int run);

util::StatusOr<VioReplayResult> ReplayVio(const std::string& folder,
                                          const VioReplayOptions& options);

}  // namespace replay

#endif  // REPLAY_VIO_REPLAY_VIO_REPLAY_H_
