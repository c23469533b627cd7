// Replays a sequence folder through the feature node and the odometry and prints its figures.
//
//   vio_replay [FOLDER] [--tum POSES.txt] [--mapping [--keyframes KEYFRAMES.txt]]
//              [--reset-at SECONDS]
//
// Without a folder the built-in synthetic sequence is replayed. With --mapping the online mapping
// runs on the same graph; --reset-at resets the odometry once, that far into the sequence.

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
  std::printf("sequence %.2f s, %d statuses, %d resets, every number finite: %s\n",
              r.sequence_duration_s, r.published, r.resets, r.all_finite ? "yes" : "no");
  std::printf("odometry time per frame: mean %.2f ms, p99 %.2f ms\n", r.frame_time_mean_ms,
              r.frame_time_p99_ms);
  for (size_t i = 0; i < r.runs.size(); ++i) {
    const replay::VioRunFigures& f = r.runs[i];
    std::printf(
        "run %zu: %d frames from %.2f s to %.2f s, ATE %.4f m (SE3), %.4f m (sim3, scale %.4f), "
        "drift %.2f %% of %.2f m\n",
        i + 1, f.frames, f.start_s, f.end_s, f.ate_rmse, f.ate_rmse_sim3, f.sim3_scale,
        f.drift_percent, f.distance);
  }
  if (options.mapping) {
    const replay::MappingFigures& m = r.mapping;
    std::printf("mapping: %d maps stored, %d in the base frame, %d keyframes published, ATE %.4f m\n",
                m.maps_stored, m.maps_in_base_frame, m.keyframes, m.ate_rmse);
  }
  return 0;
}
