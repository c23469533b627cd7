#ifndef REPLAY_SESSION_REPLAY_PROGRESS_H_
#define REPLAY_SESSION_REPLAY_PROGRESS_H_

// The replay's progress on its output stream. On a terminal one line is rewritten in place
// (carriage return, the text, then an erase to the end of the line), at most a few times a
// second; elsewhere (a pipe, a file) one line is written at each 10 % of the sequence, so a
// whole run prints at most 11 lines.
//
//   replay::Progress progress(stdout, isatty(fileno(stdout)), total_s);
//   progress.Update(state);   // as often as wanted
//   progress.Finish();        // ends the terminal line

#include <cstdint>
#include <cstdio>
#include <string>

namespace replay {

struct ProgressState {
  double sequence_s = 0.0;  // from the first frame
  int frames = 0;
  int tracking_state = 2;  // the camera's, as the C API gives it
  int planes = 0;
  int anchors = 0;
  bool has_error = false;  // position error known
  double position_error_m = 0.0;
};

std::string ProgressText(const ProgressState& state, double total_s);

class Progress {
 public:
  // `now_ns` of a monotonic clock rations the terminal updates; tests give their own.
  Progress(FILE* out, bool terminal, double total_s);

  void Update(const ProgressState& state, int64_t now_ns);
  void Finish();

 private:
  FILE* out_;
  bool terminal_;
  double total_s_;
  int next_tenth_ = 0;
  int64_t last_draw_ns_ = 0;
  bool drawn_ = false;
  ProgressState last_;
};

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_PROGRESS_H_
