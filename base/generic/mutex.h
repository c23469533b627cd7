#ifndef BASE_GENERIC_MUTEX_H_
#define BASE_GENERIC_MUTEX_H_

// generic::Mutex: the plain, non-recursive lock of the runtime, and its scoped guard.
//
//   generic::Mutex mutex;
//   {
//     generic::MutexLock lock(&mutex);
//     ...  // guarded work
//   }
//
// A thread must not take a Mutex it already holds. The lower-case lock()/unlock()/try_lock() make
// it usable with the standard guards and std::condition_variable_any. Construction is constant, so a
// namespace-scope Mutex is usable from any static initialiser.

#include <mutex>

namespace generic {

class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();
  // Takes the lock only if it is free at once; true when taken.
  bool TryLock();

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for the guard's scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mutex);
  ~MutexLock() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace generic

#endif  // BASE_GENERIC_MUTEX_H_
