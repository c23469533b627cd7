// ThreadSanitizer does not see Debian's prebuilt Abseil: its Mutex is not instrumented, so two
// threads that take the same absl::Mutex look unordered to the sanitizer. Linked with the
// linker's --wrap of the lock functions (cmake/veltro.cmake, ThreadSanitizer builds only, into
// every program and library), these wrappers tell it of every lock and unlock. Await and
// LockWhen are taken to hold the lock exclusively. The Mutex evaluates waiters' conditions inside
// its own calls, on whichever thread unlocks, where the sanitizer cannot see the ordering it
// gives: reads there (the conditions' own) are not checked. CondVar, TryLock and the timed
// LockWhen are not wrapped: code that uses them is not covered.

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

extern "C" {

void AnnotateRWLockAcquired(const char* file, int line, const volatile void* lock, long is_w);
void AnnotateRWLockReleased(const char* file, int line, const volatile void* lock, long is_w);
void AnnotateRWLockDestroy(const char* file, int line, const volatile void* lock);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);

void __real__ZN4absl7debian35Mutex4LockEv(void* mutex);
void __real__ZN4absl7debian35Mutex6UnlockEv(void* mutex);
void __real__ZN4absl7debian35Mutex10ReaderLockEv(void* mutex);
void __real__ZN4absl7debian35Mutex12ReaderUnlockEv(void* mutex);
void __real__ZN4absl7debian35MutexD1Ev(void* mutex);
void __real__ZN4absl7debian35MutexD2Ev(void* mutex);
void __real__ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE(void* mutex, const absl::Condition& cond);
bool __real__ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE(
    void* mutex, const absl::Condition& cond, absl::Duration timeout);
void __real__ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE(void* mutex, const absl::Condition& cond);

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex4LockEv(void* mutex) {
  __real__ZN4absl7debian35Mutex4LockEv(mutex);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 1);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex6UnlockEv(void* mutex) {
  AnnotateRWLockReleased(__FILE__, __LINE__, mutex, 1);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  __real__ZN4absl7debian35Mutex6UnlockEv(mutex);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex10ReaderLockEv(void* mutex) {
  __real__ZN4absl7debian35Mutex10ReaderLockEv(mutex);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 0);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex12ReaderUnlockEv(void* mutex) {
  AnnotateRWLockReleased(__FILE__, __LINE__, mutex, 0);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  __real__ZN4absl7debian35Mutex12ReaderUnlockEv(mutex);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35MutexD1Ev(void* mutex) {
  AnnotateRWLockDestroy(__FILE__, __LINE__, mutex);
  __real__ZN4absl7debian35MutexD1Ev(mutex);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35MutexD2Ev(void* mutex) {
  AnnotateRWLockDestroy(__FILE__, __LINE__, mutex);
  __real__ZN4absl7debian35MutexD2Ev(mutex);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE(
    void* mutex, const absl::Condition& cond) {
  AnnotateRWLockReleased(__FILE__, __LINE__, mutex, 1);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  __real__ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE(mutex, cond);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 1);
}

__attribute__((visibility("default"))) bool
__wrap__ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE(
    void* mutex, const absl::Condition& cond, absl::Duration timeout) {
  AnnotateRWLockReleased(__FILE__, __LINE__, mutex, 1);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  const bool met =
      __real__ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE(mutex, cond, timeout);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 1);
  return met;
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE(
    void* mutex, const absl::Condition& cond) {
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  __real__ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE(mutex, cond);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 1);
}

}  // extern "C"
