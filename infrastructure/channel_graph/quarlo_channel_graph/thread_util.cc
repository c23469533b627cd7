/*
 * Wraps the Linux calls for thread ids, affinity and names, and takes a mutex by polling it before
 * blocking.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/thread_util.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/generic/thread_name.h"

namespace quarlo_channel_graph {

int32_t CurrentKernelThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

int32_t ProcessorsOfCurrentThread() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void LockWithBriefSpin(generic::Mutex* mutex) {
  // At most 256 tries with four pauses after each failure, 1024 pauses in all, before the blocking
  // Lock bounds the spinning.
  for (int attempt = 0; attempt < 256; ++attempt) {
    if (mutex->TryLock()) return;
    for (int i = 0; i < 4; ++i) PauseProcessor();
  }
  mutex->Lock();
}

void NameThread(std::thread* thread, const std::string& name) {
  pthread_t handle = thread->native_handle();
  generic::SetThreadName(&handle, name);
}

}  // namespace quarlo_channel_graph
