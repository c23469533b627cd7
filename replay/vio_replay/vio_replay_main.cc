// Replays a sequence folder through the feature node and the odometry and prints its figures
// (vio_replay --help for the flags and the exit statuses). Ctrl-C (SIGINT) or SIGTERM stops the
// feed; what was computed is printed and written, marked interrupted.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "replay/command_line/command_line.h"
#include "replay/command_line/interrupts.h"
#include "replay/vio_replay/vio_replay.h"

namespace {

// Goes from coarse to fine and stops where a figure would mean little. With 2 poses it prints
// nothing, since the caller's line has already given the pose count. On a path under
// kMinRelativePathM it prints only the SE3 error. Otherwise it adds the sim(3) figures, and the
// drift line if there were segments to measure.
void PrintFigures(const replay::TrajectoryFigures& a) {
  if (a.poses < 3) return;
  if (a.distance < replay::kMinRelativePathM) {
    std::printf("  ATE %.4f m (SE3) over %.3f m; sim(3) scale and drift left out (true path under "
                "%.1f m)\n",
                a.ate_rmse, a.distance, replay::kMinRelativePathM);
    return;
  }
  std::printf("  ATE %.4f m (SE3), %.4f m (sim3, scale %.3f) over %.2f m\n", a.ate_rmse,
              a.ate_rmse_sim3, a.sim3_scale, a.distance);
  if (a.drift_segments == 0) return;
  std::printf("  drift %.2f %% (relative error over %d segments:", a.drift_percent,
              a.drift_segments);
  for (const replay::DriftAtLength& d : a.drift) {
    std::printf(" %.2f %% over %.2f m (%.0f %% of the path)", d.mean_percent, d.length,
                100 * d.fraction);
    // The comma test compares addresses, so d has to stay a reference into a.drift. A copy would
    // never match the last element, and the list would end in a stray comma.
    if (&d != &a.drift[replay::kDriftLengths - 1]) std::printf(",");
  }
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = VELTRO_DEFAULT_SEQUENCE;
  replay::VioReplayOptions options;
  // The parser is handed the addresses of folder and options, which Parse fills in. Their values
  // therefore count as the user's choice only after Parse has returned.
  replay::CommandLine line(
      "vio_replay",
      "Replays a sequence folder through the feature extraction, the feature node and the\n"
      "odometry (no session), and prints each odometry run's figures against the truth.");
  line.Positional("FOLDER",
                  "a generated sequence or the folder holding a EuRoC/ASL recording's mav0/ "
                  "(default: the built-in sequence)",
                  &folder);
  line.Switch("--deterministic",
              "fixed seeds, no frame skipped for lateness, inputs handed over one at a time: two "
              "runs print and write the same bytes",
              &options.deterministic);
  line.OutputFile("--tum", "POSES.txt",
                  "each odometry run's poses (TUM, times from the first frame) into "
                  "POSES_run1.txt, POSES_run2.txt, ...",
                  &options.tum_path);
  line.Switch("--mapping", "run the online mapping on the same graph", &options.mapping);
  line.OutputFile("--keyframes", "KEYFRAMES.txt",
                  "the mapped keyframes' poses (TUM); needs --mapping", &options.keyframe_tum_path);
  line.Number("--reset-at", "SECONDS",
              "reset the odometry once, at the first frame this far into the sequence", 0, 1e6,
              &options.reset_at_s);
  line.Epilogue(
      "Exit status: 0 the odometry ran; 3 it never ran; 1 a failure (one line on stderr);\n"
      "2 a bad command line; 130 interrupted (what was computed is printed and written).");
  // A result of 0 or more is an exit status to leave with at once; a negative one means carry on
  // with the replay.
  if (const int code = line.Parse(argc, const_cast<const char* const*>(argv)); code >= 0) {
    return code;
  }
  // This rule spans two flags, so it can only be checked once both are parsed, whatever their
  // order on the line.
  if (line.Given("--keyframes") && !options.mapping) {
    return line.Refuse("--keyframes " + options.keyframe_tum_path +
                       ": the keyframes come from the mapping; give --mapping too");
  }
  options.interrupt = replay::CatchInterrupts();
  // The standard output carries the tool's lines only: what the libraries print goes to the
  // error stream, with their log.
  std::fflush(stdout);
  // Keeps a second descriptor on the real standard output while descriptor 1 points at the error
  // stream. Redirecting the descriptor, not the stdio stream, also catches library code that
  // writes to descriptor 1 by other means. The flush before it sends text already buffered to its
  // proper place.
  const int tool_out = dup(1);
  if (tool_out < 0 || dup2(2, 1) < 0) {
    std::fprintf(stderr, "vio_replay: cannot duplicate the standard streams\n");
    return 1;
  }
  util::StatusOr<replay::VioReplayResult> replayed = replay::ReplayVio(folder, options);
  // Library text may still sit in the stdio buffer. It must be flushed while descriptor 1 still
  // leads to the error stream, or it would come out among the tool's own lines after the switch
  // back.
  std::fflush(stdout);
  dup2(tool_out, 1);
  close(tool_out);
  // The output is restored before this test, so the failure path and the normal path both leave
  // with the streams as they were. The value may be read only past this point.
  if (!replayed.ok()) {
    std::fprintf(stderr, "vio_replay: %s\n", replay::ErrorText(replayed.status()).c_str());
    return 1;
  }
  const replay::VioReplayResult& r = replayed.ValueOrDie();
  if (!r.note.empty()) std::printf("note: %s\n", r.note.c_str());
  std::printf("sequence %.2f s, %d frames (%d taken by the feature extraction), %d statuses, %d "
              "resets, every number finite: %s\n",
              r.sequence_duration_s, r.frames, r.features_extracted, r.published, r.resets,
              r.all_finite ? "yes" : "no");
  // Measured times differ from run to run, so they would break the promise that two deterministic
  // runs print the same bytes.
  if (!options.deterministic) {
    std::printf("odometry time per frame: mean %.2f ms, p99 %.2f ms\n", r.frame_time_mean_ms,
                r.frame_time_p99_ms);
  }
  if (r.runs.empty()) std::printf("accuracy: never tracked\n");
  // Runs are counted from 1 in the output to match the _run1, _run2 suffixes of the pose files.
  for (size_t i = 0; i < r.runs.size(); ++i) {
    const replay::VioRunFigures& f = r.runs[i];
    std::printf("run %zu: %d frames from %.2f s to %.2f s, %d compared with the truth, %d outside "
                "its time span%s%s\n",
                i + 1, f.frames, f.start_s, f.end_s, f.accuracy.poses, f.outside_truth,
                f.tum_path.empty() ? "" : "; poses: ", f.tum_path.c_str());
    PrintFigures(f.accuracy);
    if (f.nees.samples > 0) {
      std::printf("  NEES position %.2f, velocity %.2f (3 is consistent; %d states, the estimate "
                  "aligned by yaw and position)\n",
                  f.nees.position, f.nees.velocity, f.nees.samples);
    }
    if (f.rest_nees.samples > 0) {
      std::printf("  at rest (true speed under 1 cm/s): NEES position %.2f, velocity %.2f (%d "
                  "states, in the run's alignment)\n",
                  f.rest_nees.position, f.rest_nees.velocity, f.rest_nees.samples);
    }
    std::printf("  called still: %d statuses, %d while the truth moved at 3 cm/s or more (fastest "
                "%.3f m/s)\n",
                f.still, f.still_while_moving, f.fastest_still);
  }
  if (options.mapping) {
    const replay::MappingFigures& m = r.mapping;
    std::printf("mapping: %d maps stored, %d in the base frame, %d keyframes published, ATE %.4f m\n",
                m.maps_stored, m.maps_in_base_frame, m.keyframes, m.ate_rmse);
  }
  // The message below speaks of the figures above. Flushing first keeps that order when both
  // streams go to the same terminal or file.
  std::fflush(stdout);
  // Tested before the check for no runs, so an interrupt that comes before the odometry has
  // started gives kExitInterrupted and not 3.
  if (r.interrupted) {
    std::fprintf(stderr, "vio_replay: interrupted; the figures above are of what was computed\n");
    return replay::kExitInterrupted;
  }
  return r.runs.empty() ? 3 : 0;
}
