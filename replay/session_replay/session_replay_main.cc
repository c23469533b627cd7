// Replays a sequence folder (the built-in sequence by default) through a session driven by the
// C API and writes what it saw into an output folder (session_replay --help for the flags and
// the exit statuses). Ctrl-C (SIGINT) or SIGTERM stops the feed and writes what was computed,
// marked interrupted; a second one ends the process at once. A fatal error of the runtime ends
// the process with its message as the last line on stderr.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "replay/command_line/command_line.h"
#include "replay/command_line/interrupts.h"
#include "replay/session_replay/linked_runtime.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/session_replay.h"
#include "replay/session_replay/trajectory_plot.h"
#include "testing/feed_clock.h"

namespace {

}  // namespace

int main(int argc, char** argv) {
  replay::SessionReplayOptions options;
  options.folder = VELTRO_DEFAULT_SEQUENCE;
  options.schema_root = VELTRO_SOURCE_DIR;
  replay::CommandLine line(
      "session_replay",
      "Replays a sequence folder through a session driven by the C API, as an application's\n"
      "render thread drives it, and writes what the session saw into the output folder.");
  line.Positional("FOLDER",
                  "a generated sequence or the folder holding a EuRoC/ASL recording's mav0/ "
                  "(default: the built-in sequence)",
                  &options.folder);
  line.Switch("--fast",
              "feed each input once the session processed the previous one: deterministic, two "
              "runs write the same files",
              &options.fast);
  line.OutputFolder("--output", "DIR", "where the outputs go (default replay_out)",
                    &options.output);
  line.Epilogue(
      "Exit status: 0 the camera tracked; 3 it never tracked (outputs written, no accuracy);\n"
      "1 a failure (one line on stderr; the earlier outputs in DIR left as they were);\n"
      "2 a bad command line; 130 interrupted (Ctrl-C or SIGTERM: what was computed is written,\n"
      "summary.txt says status: interrupted).");
  if (const int code = line.Parse(argc, const_cast<const char* const*>(argv)); code >= 0) {
    return code;
  }
  if (!line.Given("--output")) {
    const util::Status writable = replay::CheckWritableFolder(options.output);
    if (!writable.ok()) return line.Refuse("--output: " + writable.error_message());
  }
  options.interrupt = replay::CatchInterrupts();
  // A slow build's tests slow the real-time feed down (testing/feed_clock.h).
  testing::ScaledFeedClock scaled_clock;
  if (std::getenv("VELTRO_FEED_TIME_SCALE") != nullptr) options.clock = &scaled_clock;
  const replay::CApi api = replay::LinkedCApi();
  options.api = &api;
  options.start_application = replay::StartLinkedApplication;
  replay::WatchOdometryResets(&options);
  if (options.fast) replay::UseDeterministicSessions(&options);
  // The runtime's own output goes to runtime.log; the tool's lines to where it was started.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  FILE* err = fdopen(dup(fileno(stderr)), "w");
  if (out == nullptr || err == nullptr) {
    std::fprintf(stderr, "session_replay: cannot duplicate the standard streams\n");
    return 1;
  }
  options.progress = out;
  options.progress_terminal = isatty(fileno(out)) == 1;
  options.fatal = err;
  options.runtime_log = options.output + "/runtime.log";
  replay::ReplaySummary summary;
  const util::Status s = replay::RunSessionReplay(options, &summary);
  replay::ReleasePlotFontCaches();
  if (!s.ok()) {
    std::fflush(out);
    std::fprintf(err, "session_replay: %s\n", replay::ErrorText(s).c_str());
    std::fflush(err);
    return s.CanonicalCode() == util::error::CANCELLED ? replay::kExitInterrupted : 1;
  }
  std::fprintf(out, "%s", replay::SummaryText(summary).c_str());
  if (summary.interrupted) {
    std::fprintf(err,
                 "session_replay: interrupted after %d of %d frames; what was computed is in %s/ "
                 "(summary.txt: status: interrupted)\n",
                 summary.frames, summary.sequence_frames, options.output.c_str());
    std::fflush(out);
    std::fflush(err);
    return replay::kExitInterrupted;
  }
  std::fprintf(out, "written to %s/ (the runtime's log: runtime.log)\n", options.output.c_str());
  std::fflush(out);
  return summary.ever_tracking ? 0 : 3;
}
