// Replays a sequence folder through the feature node and the odometry and prints its figures.
//
//   vio_replay [FOLDER] [--tum POSES.txt] [--mapping [--keyframes KEYFRAMES.txt]]
//              [--reset-at SECONDS]
//
// Without a folder the built-in synthetic sequence is replayed. With --mapping the online mapping
// runs on the same graph; --reset-at resets the odometry once, that far into the sequence. Exit
// status 0; 1 on a failure (one line), 2 on a bad argument, 3 when the odometry never ran.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "replay/vio_replay/vio_replay.h"

int main(int argc, char** argv) {
  std::string folder = VELTRO_DEFAULT_SEQUENCE;
  replay::VioReplayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tum" && i + 1 < argc) {
      options.tum_path = argv[++i];
    } else if (arg == "--mapping") {
      options.mapping = true;
    } else if (arg == "--keyframes" && i + 1 < argc) {
      options.keyframe_tum_path = argv[++i];
    } else if (arg == "--reset-at" && i + 1 < argc) {
      options.reset_at_s = std::atof(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      folder = arg;
    } else {
      std::fprintf(stderr,
                   "usage: vio_replay [FOLDER] [--tum POSES.txt] [--mapping [--keyframes "
                   "KEYFRAMES.txt]] [--reset-at SECONDS]\n");
      return 2;
    }
  }
  util::StatusOr<replay::VioReplayResult> replayed = replay::ReplayVio(folder, options);
  if (!replayed.ok()) {
    std::fprintf(stderr, "vio_replay: %s\n", replayed.status().ToString().c_str());
    return 1;
  }
  const replay::VioReplayResult& r = replayed.ValueOrDie();
  if (!r.note.empty()) std::printf("note: %s\n", r.note.c_str());
  std::printf("sequence %.2f s, %d statuses, %d resets, every number finite: %s\n",
              r.sequence_duration_s, r.published, r.resets, r.all_finite ? "yes" : "no");
  std::printf("odometry time per frame: mean %.2f ms, p99 %.2f ms\n", r.frame_time_mean_ms,
              r.frame_time_p99_ms);
  if (r.runs.empty()) {
    std::printf("accuracy: never tracked\n");
    return 3;
  }
  for (size_t i = 0; i < r.runs.size(); ++i) {
    const replay::VioRunFigures& f = r.runs[i];
    const replay::TrajectoryFigures& a = f.accuracy;
    std::printf("run %zu: %d frames from %.2f s to %.2f s, %d compared with the truth, %d outside "
                "its time span\n",
                i + 1, f.frames, f.start_s, f.end_s, a.poses, f.outside_truth);
    if (a.poses < 3) continue;
    std::printf("  ATE %.4f m (SE3), %.4f m (sim3, scale %.4f) over %.2f m\n", a.ate_rmse,
                a.ate_rmse_sim3, a.sim3_scale, a.distance);
    if (f.nees.samples > 0) {
      std::printf("  NEES position %.2f, velocity %.2f (3 is consistent; %d states, the estimate "
                  "aligned by yaw and position)\n",
                  f.nees.position, f.nees.velocity, f.nees.samples);
    }
    if (a.drift_segments == 0) continue;
    std::printf("  drift %.2f %% (relative error over %d segments:", a.drift_percent,
                a.drift_segments);
    for (const replay::DriftAtLength& d : a.drift) {
      std::printf(" %.2f %% over %.2f m (%.0f %% of the path)", d.mean_percent, d.length,
                  100 * d.fraction);
      if (&d != &a.drift[replay::kDriftLengths - 1]) std::printf(",");
    }
    std::printf(")\n");
  }
  if (options.mapping) {
    const replay::MappingFigures& m = r.mapping;
    std::printf("mapping: %d maps stored, %d in the base frame, %d keyframes published, ATE %.4f m\n",
                m.maps_stored, m.maps_in_base_frame, m.keyframes, m.ate_rmse);
  }
  return 0;
}
