/*
 * Passes the signal through a flag guarded by a mutex: the notifier sets it and wakes the waiters,
 * and the wait tests and clears it under the same lock, so a notification sent before the wait
 * starts is not lost.
 */
#include "kx/core/frame_sync.h"

#include <chrono>

#include "base/logging/logging.h"

namespace kx {
namespace core {

FrameSync::FrameSync(int64_t timeout_duration_ms) : timeout_duration_ms_(timeout_duration_ms) {
  CHECK_GE(timeout_duration_ms, 0);
}

// A wait already in progress keeps the deadline it computed; the new value counts from the next
// wait.
void FrameSync::SetTimeout(int64_t timeout_duration_ms) {
  CHECK_GE(timeout_duration_ms, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  timeout_duration_ms_ = timeout_duration_ms;
}

void FrameSync::NotifyFrameAvailable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_available_ = true;
  }
  frame_available_condition_.notify_all();
}

bool FrameSync::WaitForFrame() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The monotonic clock: a change of the wall clock neither shortens nor stretches the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_duration_ms_);
  // The predicate is tested before blocking and after each wake-up, so a spurious wake-up does not
  // end the wait.
  const bool available =
      frame_available_condition_.wait_until(lock, deadline, [this] { return frame_available_; });
  frame_available_ = false;
  return available;
}

}  // namespace core
}  // namespace kx
