#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_MUTEX_LOCK_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_MUTEX_LOCK_H_

#include "base/generic/mutex.h"

namespace quarlo_channel_graph {
namespace internal {

// Holds a generic::Mutex for its scope. It is also the lock a std::condition_variable_any waits
// with: the wait releases and re-takes the mutex through unlock() and lock().
class MutexLock {
 public:
  explicit MutexLock(generic::Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() {
    if (held_) mutex_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() {
    mutex_->Lock();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    mutex_->Unlock();
  }

 private:
  generic::Mutex* mutex_;
  bool held_ = true;
};

}  // namespace internal
}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_MUTEX_LOCK_H_
