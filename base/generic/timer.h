#ifndef BASE_GENERIC_TIMER_H_
#define BASE_GENERIC_TIMER_H_

// Clocks and a stopwatch.
//
//   generic::Timer timer;               // starts now
//   ...
//   double seconds = timer.ElapsedSeconds();
//
// ElapsedSeconds has microsecond resolution: the elapsed nanoseconds are cut to whole
// microseconds before conversion.

#include <cstdint>

namespace generic {

// The monotonic clock in nanoseconds; failing to read it ends the process.
int64_t MonotonicClockNanos();
// The wall clock (time since the epoch) in microseconds; failing to read it ends the process.
int64_t WallClockMicros();

class Timer {
 public:
  Timer() : start_ns_(MonotonicClockNanos()) {}

  // Starts timing again from now.
  void Start() { start_ns_ = MonotonicClockNanos(); }
  double ElapsedSeconds() const;

  // The start instant on the monotonic clock, in nanoseconds.
  int64_t start_ns() const { return start_ns_; }

 private:
  int64_t start_ns_;
};

}  // namespace generic

#endif  // BASE_GENERIC_TIMER_H_
