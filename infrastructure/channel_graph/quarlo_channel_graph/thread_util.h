#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_

#include <cstdint>
#include <string>
#include <thread>

#include "base/generic/mutex.h"

namespace quarlo_channel_graph {

// Tells the processor that the thread is busy-waiting.
inline void PauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// Takes `mutex`, first trying for a few microseconds without sleeping. For the locks of the
// scheduler and its queues, held for well under a microsecond by any holder: a plain Lock that
// finds one taken sleeps in the kernel, and the sleep and the wake-up cost far more than the wait.
void LockWithBriefSpin(generic::Mutex* mutex);

// Holds a mutex taken with LockWithBriefSpin for the guard's scope.
class BriefSpinMutexLock {
 public:
  explicit BriefSpinMutexLock(generic::Mutex* mutex) : mutex_(mutex) { LockWithBriefSpin(mutex); }
  ~BriefSpinMutexLock() { mutex_->Unlock(); }
  BriefSpinMutexLock(const BriefSpinMutexLock&) = delete;
  BriefSpinMutexLock& operator=(const BriefSpinMutexLock&) = delete;

 private:
  generic::Mutex* mutex_;
};

// Kernel id of the calling thread (what the performance manager pins).
int32_t CurrentKernelThreadId();

// Names `thread`; names of 16 characters or more are refused with a warning.
void NameThread(std::thread* thread, const std::string& name);

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_
