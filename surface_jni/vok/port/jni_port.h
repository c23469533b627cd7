#ifndef SURFACE_JNI_VOK_PORT_JNI_PORT_H_
#define SURFACE_JNI_VOK_PORT_JNI_PORT_H_

// The JNI port of the surface and library-loader code: the process's Java VM, per-thread
// environments, class lookup through the application's class loader, and scoped references.
//
//   vok::jni::SetJavaVm(vm, JNI_VERSION_1_6);            // once per session creation
//   JNIEnv* env = vok::jni::AttachCurrentThread();        // null before any VM is registered
//   vok::jni::ScopedJavaLocalRef<jclass> c = vok::jni::FindJavaClass(env, "com/example/Foo");
//   env->CallVoidMethod(...);
//   vok::jni::CheckForJniException(env);                  // describes, logs and clears
//
// A native thread that AttachCurrentThread attached is detached when it exits; a thread that was
// attached already is left as it is.

#include <jni.h>

#include <utility>

#include "surface_jni/vok/port/logging.h"

namespace vok {
namespace jni {

// Stores the VM and the JNI version, hands the VM to the logging port and, on the first call,
// creates the per-thread slot that detaches threads at exit.
void SetJavaVm(JavaVM* vm, jint version);

// The calling thread's environment, attaching the thread when needed; null without a VM or when
// attaching fails.
JNIEnv* AttachCurrentThread();

// The registered application context (a weak global reference; make a local one to use it), or
// null.
jobject GetApplicationContext();

// Whether an application context is registered and its object still alive.
bool HasApplicationContext(JNIEnv* env);

// What the library loader's state call does: registers the class loader and the application
// context (weak global references; null or invalid references register nothing).
void SetApplicationState(JNIEnv* env, jobject class_loader, jobject context);

// When a Java exception is pending: describes it, logs "JNI Exception" and clears it.
void CheckForJniException(JNIEnv* env);

// A local reference and the environment that made it. Deleting it (reset or destruction) must
// happen on that environment's thread.
template <typename T = jobject>
class ScopedJavaLocalRef {
 public:
  ScopedJavaLocalRef() = default;
  // Takes ownership of the local reference `obj` made by `env`.
  ScopedJavaLocalRef(JNIEnv* env, T obj) : env_(env), obj_(obj) {
    if (obj_ != nullptr) {
      VOK_CHECK_EQ(env, AttachCurrentThread());
    }
  }
  ScopedJavaLocalRef(ScopedJavaLocalRef&& other) noexcept
      : env_(other.env_), obj_(std::exchange(other.obj_, nullptr)) {}
  ScopedJavaLocalRef& operator=(ScopedJavaLocalRef&& other) noexcept {
    if (this != &other) {
      Reset();
      env_ = other.env_;
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~ScopedJavaLocalRef() { Reset(); }

  // A local scope for any reference: a local one is taken as is, a global one is copied into a
  // local one and deleted, a weak one copied and deleted; anything else gives an empty scope.
  static ScopedJavaLocalRef Adopt(JNIEnv* env, T obj) {
    if (obj == nullptr) return ScopedJavaLocalRef();
    switch (env->GetObjectRefType(obj)) {
      case JNILocalRefType:
        return ScopedJavaLocalRef(env, obj);
      case JNIGlobalRefType: {
        T local = static_cast<T>(env->NewLocalRef(obj));
        env->DeleteGlobalRef(obj);
        return ScopedJavaLocalRef(env, local);
      }
      case JNIWeakGlobalRefType: {
        T local = static_cast<T>(env->NewLocalRef(obj));
        env->DeleteWeakGlobalRef(obj);
        return ScopedJavaLocalRef(env, local);
      }
      default:
        return ScopedJavaLocalRef();
    }
  }

  void Reset() {
    if (obj_ == nullptr) return;
    JNIEnv* env = AttachCurrentThread();
    VOK_CHECK_EQ(env_, env) << "Deleting local reference from a thread different from the one "
                            << "used to acquire it.";
    env->DeleteLocalRef(obj_);
    obj_ = nullptr;
  }
  T get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  JNIEnv* env() const { return env_; }

 private:
  JNIEnv* env_ = nullptr;
  T obj_ = nullptr;
};

// One global reference, deleted (with the current thread's environment) on reset or destruction.
template <typename T = jobject>
class ScopedJavaGlobalRef {
 public:
  ScopedJavaGlobalRef() = default;
  // Takes ownership of the global reference `obj`.
  explicit ScopedJavaGlobalRef(T obj) : obj_(obj) {}
  ScopedJavaGlobalRef(ScopedJavaGlobalRef&& other) noexcept
      : obj_(std::exchange(other.obj_, nullptr)) {}
  ScopedJavaGlobalRef& operator=(ScopedJavaGlobalRef&& other) noexcept {
    if (this != &other) {
      Reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~ScopedJavaGlobalRef() { Reset(); }

  // A global scope for any reference: a global one is taken as is, a local or weak one is turned
  // into a global one and deleted; anything else gives an empty scope.
  static ScopedJavaGlobalRef Adopt(JNIEnv* env, T obj) {
    if (obj == nullptr) return ScopedJavaGlobalRef();
    switch (env->GetObjectRefType(obj)) {
      case JNIGlobalRefType:
        return ScopedJavaGlobalRef(obj);
      case JNILocalRefType: {
        T global = static_cast<T>(env->NewGlobalRef(obj));
        env->DeleteLocalRef(obj);
        return ScopedJavaGlobalRef(global);
      }
      case JNIWeakGlobalRefType: {
        T global = static_cast<T>(env->NewGlobalRef(obj));
        env->DeleteWeakGlobalRef(obj);
        return ScopedJavaGlobalRef(global);
      }
      default:
        return ScopedJavaGlobalRef();
    }
  }

  void Reset() {
    if (obj_ == nullptr) return;
    if (JNIEnv* env = AttachCurrentThread()) env->DeleteGlobalRef(obj_);
    obj_ = nullptr;
  }
  T get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  T obj_ = nullptr;
};

// The class named `name` (slash-separated), or an empty reference. With a registered class
// loader, names under "java/" and "android/" are tried with FindClass first and the loader
// second, every other name the other way round. No exception is left pending.
ScopedJavaLocalRef<jclass> FindJavaClass(JNIEnv* env, const char* name);

}  // namespace jni
}  // namespace vok

#endif  // SURFACE_JNI_VOK_PORT_JNI_PORT_H_
