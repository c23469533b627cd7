#ifndef BASE_SM_TIMING_TIMING_H_
#define BASE_SM_TIMING_TIMING_H_

// The process-wide timing table, printed as the "SM Timing" text table. Nothing registers timers
// in it, so its printout is empty; callers log it beside the "Statistics" table.
//
//   LOG(INFO) << statistics::Timing::Instance().Print();

#include <cstddef>
#include <string>

#include "base/statistics/table.h"

namespace statistics {

class Timing {
 public:
  static Timing& Instance();

  TimingStats GetStats(size_t handle) { return table_.GetStats(handle); }
  // One row per entry, by tag; empty text when the table is empty.
  std::string Print();

  // Seconds as text: kind 0 "%9.6f", kind 1 minutes and seconds, kind 2 hours, minutes, seconds.
  static std::string SecondsToTimeString(int kind, double seconds);

  Timing() = default;
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

 private:
  friend class TimingTestPeer;
  internal::Table table_;
};

}  // namespace statistics

#endif  // BASE_SM_TIMING_TIMING_H_
