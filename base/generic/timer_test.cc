/*
 * Checks elapsed time against clock readings taken around the timer, and the wall clock against
 * fixed dates.
 */
#include "base/generic/timer.h"

#include <cmath>

#include "gtest/gtest.h"

namespace {

TEST(Timer, ElapsedIsWholeMicrosecondsWithinTheBracket) {
  const int64_t before = generic::MonotonicClockNanos();
  generic::Timer timer;
  const int64_t start = timer.start_ns();
  // volatile keeps the loop from being optimised away, so that measurable time passes.
  volatile double sink = 0;
  for (int i = 0; i < 200000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  const double elapsed = timer.ElapsedSeconds();
  const int64_t after = generic::MonotonicClockNanos();
  EXPECT_LE(before, start);
  EXPECT_GE(elapsed, 0.0);
  EXPECT_LE(elapsed, (after - start) * 1e-9);
  // Scaling back to microseconds can miss a whole number by a rounding error, hence the small
  // tolerance.
  const double micros = elapsed * 1e6;
  EXPECT_NEAR(micros, std::round(micros), 1e-6);
}

TEST(Timer, WallClockIsSinceTheEpoch) {
  // 2020-01-01 in microseconds: a reading in seconds or nanoseconds would fall far outside.
  EXPECT_GT(generic::WallClockMicros(), 1577836800LL * 1000000);
  // The upper bound is 2100-01-01 in microseconds.
  EXPECT_LT(generic::WallClockMicros(), 4102444800LL * 1000000);
}

}  // namespace
