/*
 * Reads the steady clock, so stamps do not jump when wall time is changed.
 */
#include "infrastructure/timeseries_gatherer/timeseries_gatherer.h"

namespace timeseries_gatherer {

int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace timeseries_gatherer
