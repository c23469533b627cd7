#ifndef REPLAY_SESSION_REPLAY_PROGRESS_H_
#define REPLAY_SESSION_REPLAY_PROGRESS_H_

// The replay's progress on its output stream. On a terminal one line is rewritten in place
// (carriage return, the text, then an erase to the end of the line), at most a few times a
// second, and at once when the camera's tracking state or the reset count changes; elsewhere (a
// pipe, a file) one line is written at each 10 % of the sequence and one at each such change once
// the camera has tracked (a reset shows as "camera paused", "resets 1", then "camera tracking").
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
  int tracking_state = 2;  // the camera's, as the C API gives it to the application
  int resets = 0;          // the odometry's resets (or the camera's losses of tracking)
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
  bool ever_tracking_ = false;
  int last_state_ = -1;
  int last_resets_ = 0;
  ProgressState last_;
};

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_PROGRESS_H_
