/*
 * Forwards generic::Mutex to std::mutex; the scoped guard checks its pointer before it locks
 * through it.
 */
#include "base/generic/mutex.h"

#include "base/logging/logging.h"

namespace generic {

void Mutex::Lock() { mutex_.lock(); }

void Mutex::Unlock() { mutex_.unlock(); }

bool Mutex::TryLock() { return mutex_.try_lock(); }

MutexLock::MutexLock(Mutex* mutex) : mutex_(mutex) {
  CHECK_NOTNULL(mutex_);
  mutex_->Lock();
}

}  // namespace generic
