/*
 * An acquire load skips finished work and makes fn's writes visible; otherwise Abseil's
 * CallOnceImpl arbitrates between threads.
 */
#include "base/logging/once_init.h"

#include "absl/base/call_once.h"

void ZentorOnceInit(std::atomic<uint32_t>* control, void (*fn)()) {
  if (control->load(std::memory_order_acquire) == absl::base_internal::kOnceDone) return;
  absl::base_internal::CallOnceImpl(
      control, absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL, fn);
}
