/*
 * Turns the system's clock readings into single 64-bit counts and measures elapsed time on the
 * monotonic one, which setting the wall clock does not move.
 */
#include "base/generic/timer.h"

#include <time.h>

#include "base/logging/logging.h"

namespace generic {

int64_t MonotonicClockNanos() {
  timespec ts;
  CHECK_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  // Widening comes before the multiplication because 3 seconds are already 3000000000 ns, too many
  // for a signed 32-bit time_t.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t WallClockMicros() {
  timespec ts;
  CHECK_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double Timer::ElapsedSeconds() const {
  // Integer division drops the remainder: 1999 ns count as 1 microsecond.
  const int64_t elapsed_us = (MonotonicClockNanos() - start_ns_) / 1000;
  return static_cast<double>(elapsed_us) * 1e-6;
}

}  // namespace generic
