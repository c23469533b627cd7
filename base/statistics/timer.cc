/*
 * Measures elapsed seconds as the difference of two steady_clock readings, with ScopedTimer adding
 * a running flag so that only the first Stop after a start gives the measured time.
 */
#include "base/statistics/timer.h"

#include <chrono>

namespace statistics {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WallTimerDevice::Start() { start_ns_ = NowNs(); }

double WallTimerDevice::Stop(bool restart) {
  const int64_t now = NowNs();
  // Subtracting as integers keeps the difference exact; a double can't hold every large nanosecond
  // reading.
  const double elapsed = static_cast<double>(now - start_ns_) * 1e-9;
  if (restart) start_ns_ = now;
  return elapsed;
}

ScopedTimer::ScopedTimer() : device_(new WallTimerDevice), running_(true) { device_->Start(); }

ScopedTimer::~ScopedTimer() {
  if (running_) Stop();
}

void ScopedTimer::Start() {
  running_ = true;
  device_->Start();
}

double ScopedTimer::Stop() {
  if (!running_) return 0.0;
  running_ = false;
  return device_->Stop(false);
}

}  // namespace statistics
