// ThreadSanitizer does not see Debian's prebuilt Abseil: its Mutex is not instrumented, so two
// threads that take the same absl::Mutex look unordered to the sanitizer. Linked with the
// linker's --wrap of the lock functions (testing/CMakeLists.txt, ThreadSanitizer builds only),
// these wrappers tell it of every lock and unlock. Await, LockWhen and CondVar are not wrapped:
// code under test that uses them is not covered.

extern "C" {

void AnnotateRWLockAcquired(const char* file, int line, const volatile void* lock, long is_w);
void AnnotateRWLockReleased(const char* file, int line, const volatile void* lock, long is_w);
void AnnotateRWLockDestroy(const char* file, int line, const volatile void* lock);

void __real__ZN4absl7debian35Mutex4LockEv(void* mutex);
void __real__ZN4absl7debian35Mutex6UnlockEv(void* mutex);
void __real__ZN4absl7debian35Mutex10ReaderLockEv(void* mutex);
void __real__ZN4absl7debian35Mutex12ReaderUnlockEv(void* mutex);
void __real__ZN4absl7debian35MutexD1Ev(void* mutex);
void __real__ZN4absl7debian35MutexD2Ev(void* mutex);

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex4LockEv(void* mutex) {
  __real__ZN4absl7debian35Mutex4LockEv(mutex);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 1);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex6UnlockEv(void* mutex) {
  AnnotateRWLockReleased(__FILE__, __LINE__, mutex, 1);
  __real__ZN4absl7debian35Mutex6UnlockEv(mutex);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex10ReaderLockEv(void* mutex) {
  __real__ZN4absl7debian35Mutex10ReaderLockEv(mutex);
  AnnotateRWLockAcquired(__FILE__, __LINE__, mutex, 0);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35Mutex12ReaderUnlockEv(void* mutex) {
  AnnotateRWLockReleased(__FILE__, __LINE__, mutex, 0);
  __real__ZN4absl7debian35Mutex12ReaderUnlockEv(mutex);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35MutexD1Ev(void* mutex) {
  AnnotateRWLockDestroy(__FILE__, __LINE__, mutex);
  __real__ZN4absl7debian35MutexD1Ev(mutex);
}

__attribute__((visibility("default"))) void __wrap__ZN4absl7debian35MutexD2Ev(void* mutex) {
  AnnotateRWLockDestroy(__FILE__, __LINE__, mutex);
  __real__ZN4absl7debian35MutexD2Ev(mutex);
}

}  // extern "C"
