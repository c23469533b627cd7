// session_replay [FOLDER] [--fast] [--output DIR]
//
// Replays a sequence folder (the built-in sequence by default) through a session driven by the
// C API and writes what it saw into DIR (default replay_out). --fast replays deterministically:
// each input once the session has processed the previous one. Exit status 0 on success; 3 when
// the camera never tracked (the outputs written, without accuracy figures); on any failure one
// line on stderr and exit status 1. A fatal error of the runtime ends the process with its
// message as the last line on stderr.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "replay/session_replay/linked_runtime.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/session_replay.h"
#include "replay/session_replay/trajectory_plot.h"

int main(int argc, char** argv) {
  replay::SessionReplayOptions options;
  options.folder = VELTRO_DEFAULT_SEQUENCE;
  options.schema_root = VELTRO_SOURCE_DIR;
  bool folder_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fast") {
      options.fast = true;
    } else if (arg == "--output" && i + 1 < argc) {
      options.output = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s [FOLDER] [--fast] [--output DIR]\n", argv[0]);
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && !folder_given) {
      options.folder = arg;
      folder_given = true;
    } else {
      std::fprintf(stderr, "session_replay: unknown argument '%s' (usage: %s [FOLDER] [--fast] "
                           "[--output DIR])\n", arg.c_str(), argv[0]);
      return 1;
    }
  }
  const replay::CApi api = replay::LinkedCApi();
  options.api = &api;
  options.start_application = replay::StartLinkedApplication;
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
    std::fprintf(err, "%s\n", s.error_message().c_str());
    std::fflush(err);
    return 1;
  }
  std::fprintf(out, "%s", replay::SummaryText(summary).c_str());
  std::fprintf(out, "written to %s/ (the runtime's log: runtime.log)\n", options.output.c_str());
  std::fflush(out);
  return summary.ever_tracking ? 0 : 3;
}
