/*
 * Turns snapshots of a replay's state into one line of text and prints it, redrawn in place or as
 * separate lines. Update compares each snapshot with the one before, then branches on the kind of
 * output. Finish draws the last snapshot again, so a state held back by the redraw period still
 * appears.
 */
#include "replay/session_replay/progress.h"

#include <algorithm>
#include <cmath>

namespace replay {
namespace {

constexpr int64_t kTerminalPeriodNs = 200000000;  // 5 redraws a second

const char* StateName(int tracking_state) {
  switch (tracking_state) {
    case 0:
      return "tracking";
    case 1:
      return "paused";
    default:
      return "stopped";
  }
}

}  // namespace

std::string ProgressText(const ProgressState& s, double total_s) {
  char buffer[200];
  char error[40] = "-";
  if (s.has_error) std::snprintf(error, sizeof(error), "%.3f m", s.position_error_m);
  std::snprintf(buffer, sizeof(buffer),
                "%6.1f / %.1f s  frames %d  camera %s  resets %d  planes %d  anchors %d  position "
                "error %s",
                s.sequence_s, total_s, s.frames, StateName(s.tracking_state), s.resets, s.planes,
                s.anchors, error);
  return buffer;
}

Progress::Progress(FILE* out, bool terminal, double total_s)
    : out_(out), terminal_(terminal), total_s_(total_s) {}

void Progress::Update(const ProgressState& state, int64_t now_ns) {
  last_ = state;
  const bool changed = state.tracking_state != last_state_ || state.resets != last_resets_;
  last_state_ = state.tracking_state;
  last_resets_ = state.resets;
  // Taken before ever_tracking_ is set below, so the first change to tracking is not announced by
  // itself. last_state_ starts at -1, which makes the first snapshot count as a change.
  const bool tell_change = changed && ever_tracking_;
  if (state.tracking_state == 0) ever_tracking_ = true;
  if (terminal_) {
    if (drawn_ && !changed && now_ns - last_draw_ns_ < kTerminalPeriodNs) return;
    last_draw_ns_ = now_ns;
    drawn_ = true;
    std::fprintf(out_, "\r%s\x1b[K", ProgressText(state, total_s_).c_str());
    std::fflush(out_);
    return;
  }
  const double fraction = total_s_ > 0.0 ? state.sequence_s / total_s_ : 1.0;
  // The small term lifts 2.9999999999 to tenth 3. The cap turns 1.04 into 10, after which
  // next_tenth_ is 11 and further lines come from changes alone.
  const int tenth = std::min(10, static_cast<int>(std::floor(fraction * 10.0 + 1e-9)));
  if (tenth < next_tenth_) {
    if (!tell_change) return;
    const int percent = std::min(100, static_cast<int>(std::floor(fraction * 100.0 + 1e-9)));
    std::fprintf(out_, "%3d%%  %s\n", percent, ProgressText(state, total_s_).c_str());
    std::fflush(out_);
    return;
  }
  std::fprintf(out_, "%3d%%  %s\n", tenth * 10, ProgressText(state, total_s_).c_str());
  std::fflush(out_);
  next_tenth_ = tenth + 1;
}

void Progress::Finish() {
  if (!terminal_ || !drawn_) return;
  std::fprintf(out_, "\r%s\x1b[K\n", ProgressText(last_, total_s_).c_str());
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace replay
