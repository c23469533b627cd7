#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_

#include <atomic>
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

// A lock for sections of a few instructions that many threads enter at a high rate (a pool's
// ready deque): it never sleeps in the kernel, so releasing it costs no system call.
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        // A holder that lost its processor gets it back sooner when the waiters yield theirs.
        if (spins < 1024) {
          PauseProcessor();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  // Takes the lock only if it is free at once; true when taken.
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Kernel id of the calling thread (what the performance manager pins).
int32_t CurrentKernelThreadId();

// Processors the calling thread may run on (1 when the system does not say).
int32_t ProcessorsOfCurrentThread();

// Names `thread`; names of 16 characters or more are refused with a warning.
void NameThread(std::thread* thread, const std::string& name);

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_
