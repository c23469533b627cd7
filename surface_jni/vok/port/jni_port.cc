/*
 * Keeps the process's VM, the application's class loader and its context, and serves environments
 * and class lookups from them to any thread. SetJavaVm must come first, since AttachCurrentThread
 * gives null until a VM is stored and the scoped references check their environment through it.
 * The VM data is read through atomics without a lock, while the loader and context share one
 * mutex. Lookups leave that mutex before calling into the loader, working on a local reference to
 * it.
 */
#include "surface_jni/vok/port/jni_port.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace vok {
namespace jni {
namespace {

constexpr const char* kSystemClassPrefixes[] = {"java/", "android/"};

// Process-wide; created on first use and never destroyed, since threads may exit at any time.
struct JvmState {
  std::atomic<JavaVM*> vm{nullptr};
  std::atomic<jint> version{JNI_VERSION_1_6};
  std::once_flag key_once;
  // Set only after the key was created; AttachCurrentThread uses thread_key only when this is
  // true.
  std::atomic<bool> key_created{false};
  pthread_key_t thread_key;
  // Turns true with the first SetApplicationState, even one given a null loader; from then on
  // non-system names go to the loader first.
  std::atomic<bool> class_loader_set{false};
  std::atomic<jmethodID> find_class{nullptr};
};

// The context and the class loader, both weak global references. The loader is swapped under the
// same lock as the context, since class lookups read it from any thread.
struct ApplicationState {
  std::mutex mutex;
  jobject context = nullptr;
  jobject class_loader = nullptr;
};

JvmState& Jvm() {
  static JvmState* state = new JvmState;
  return *state;
}

ApplicationState& Application() {
  static ApplicationState* state = new ApplicationState;
  return *state;
}

// Runs at the exit of a thread that this port attached.
void DetachAtThreadExit(void* env) {
  if (env == nullptr) return;
  if (JavaVM* vm = Jvm().vm.load(std::memory_order_acquire)) vm->DetachCurrentThread();
}

// A weak global reference to `obj`, or null for a null or invalid reference.
jobject NewWeakReference(JNIEnv* env, jobject obj) {
  if (obj == nullptr || env->GetObjectRefType(obj) == JNIInvalidRefType) return nullptr;
  return env->NewWeakGlobalRef(obj);
}

bool IsSystemClass(const char* name) {
  for (const char* prefix : kSystemClassPrefixes) {
    // The slash is part of the match, so "java/lang/Integer" counts as a system class and
    // "javax/Foo" does not.
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

ScopedJavaLocalRef<jclass> FindWithFindClass(JNIEnv* env, const char* name) {
  // FindClass must not be called with an exception pending, so one left by the caller is logged
  // and cleared first.
  CheckForJniException(env);
  jclass clazz = env->FindClass(name);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return ScopedJavaLocalRef<jclass>();
  }
  return ScopedJavaLocalRef<jclass>(env, clazz);
}

ScopedJavaLocalRef<jclass> FindWithClassLoader(JNIEnv* env, const char* name) {
  CheckForJniException(env);
  ScopedJavaLocalRef<jobject> loader;
  {
    ApplicationState& app = Application();
    std::lock_guard<std::mutex> lock(app.mutex);
    // The local reference keeps the loader alive after the lock is released, even if
    // SetApplicationState then deletes the weak one. It is null when the loader was already
    // collected.
    if (app.class_loader != nullptr) loader = ScopedJavaLocalRef<jobject>(
        env, env->NewLocalRef(app.class_loader));
  }
  if (!loader) return ScopedJavaLocalRef<jclass>();
  JvmState& jvm = Jvm();
  jmethodID find_class = jvm.find_class.load(std::memory_order_acquire);
  // Threads may race here and each look the method up; they store the same ID, so no lock is
  // needed.
  if (find_class == nullptr) {
    VOK_LOG(kInfo) << "Finding custom class loader.";
    ScopedJavaLocalRef<jclass> loader_class = FindWithFindClass(env, "java/lang/ClassLoader");
    if (!loader_class) return ScopedJavaLocalRef<jclass>();
    find_class = env->GetMethodID(loader_class.get(), "findClass",
                                  "(Ljava/lang/String;)Ljava/lang/Class;");
    if (find_class == nullptr) {
      env->ExceptionClear();
      return ScopedJavaLocalRef<jclass>();
    }
    jvm.find_class.store(find_class, std::memory_order_release);
  }
  ScopedJavaLocalRef<jstring> java_name(env, env->NewStringUTF(name));
  if (!java_name) {
    env->ExceptionClear();
    return ScopedJavaLocalRef<jclass>();
  }
  jclass clazz =
      static_cast<jclass>(env->CallObjectMethod(loader.get(), find_class, java_name.get()));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    VOK_LOG(kError) << "Could not find class " << name << " using custom class loader.";
    return ScopedJavaLocalRef<jclass>();
  }
  return ScopedJavaLocalRef<jclass>(env, clazz);
}

}  // namespace

void SetJavaVm(JavaVM* vm, jint version) {
  JvmState& jvm = Jvm();
  // Stored before the VM, so a thread that sees the VM also sees its version.
  jvm.version.store(version, std::memory_order_release);
  jvm.vm.store(vm, std::memory_order_release);
  port::SetJavaVm(vm);
  std::call_once(jvm.key_once, [&jvm] {
    if (pthread_key_create(&jvm.thread_key, DetachAtThreadExit) == 0) {
      jvm.key_created.store(true, std::memory_order_release);
    }
  });
}

JNIEnv* AttachCurrentThread() {
  JvmState& jvm = Jvm();
  JavaVM* vm = jvm.vm.load(std::memory_order_acquire);
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), jvm.version.load(std::memory_order_acquire)) ==
      JNI_OK) {
    // The slot is left alone here, so a thread that was attached elsewhere is not detached by this
    // port at its exit.
    return env;
  }
  const bool has_key = jvm.key_created.load(std::memory_order_acquire);
  if (has_key) {
    env = static_cast<JNIEnv*>(pthread_getspecific(jvm.thread_key));
    if (env != nullptr) return env;
  }
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
  // A non-null slot value is what makes pthreads call DetachAtThreadExit for this thread.
  if (has_key) pthread_setspecific(jvm.thread_key, env);
  return env;
}

jobject GetApplicationContext() {
  ApplicationState& app = Application();
  std::lock_guard<std::mutex> lock(app.mutex);
  return app.context;
}

bool HasApplicationContext(JNIEnv* env) {
  ApplicationState& app = Application();
  std::lock_guard<std::mutex> lock(app.mutex);
  // A weak reference to a collected object stays non-null but compares equal to null.
  return app.context != nullptr && !env->IsSameObject(app.context, nullptr);
}

void SetApplicationState(JNIEnv* env, jobject class_loader, jobject context) {
  ApplicationState& app = Application();
  std::lock_guard<std::mutex> lock(app.mutex);
  jobject previous_loader = app.class_loader;
  app.class_loader = NewWeakReference(env, class_loader);
  if (previous_loader != nullptr) env->DeleteWeakGlobalRef(previous_loader);
  Jvm().class_loader_set.store(true, std::memory_order_release);

  if (app.context != nullptr) {
    // Promoting the weak reference keeps the context from being collected during the comparison; a
    // collected one gives null and gets replaced.
    jobject current = env->NewLocalRef(app.context);
    const bool same = current != nullptr && env->IsSameObject(current, context);
    if (current != nullptr) env->DeleteLocalRef(current);
    // Keeps the reference that GetApplicationContext may already have handed out; the loader above
    // has been replaced all the same.
    if (same) return;
  }
  jobject previous_context = app.context;
  app.context = NewWeakReference(env, context);
  if (previous_context != nullptr) env->DeleteWeakGlobalRef(previous_context);
}

void CheckForJniException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return;
  env->ExceptionDescribe();
  VOK_LOG(kError) << "JNI Exception";
  env->ExceptionClear();
}

ScopedJavaLocalRef<jclass> FindJavaClass(JNIEnv* env, const char* name) {
  // On a natively attached thread FindClass sees only the system loader's classes, so application
  // classes need the registered loader.
  if (!Jvm().class_loader_set.load(std::memory_order_acquire) || IsSystemClass(name)) {
    ScopedJavaLocalRef<jclass> clazz = FindWithFindClass(env, name);
    if (clazz) return clazz;
    return FindWithClassLoader(env, name);
  }
  ScopedJavaLocalRef<jclass> clazz = FindWithClassLoader(env, name);
  if (clazz) return clazz;
  return FindWithFindClass(env, name);
}

}  // namespace jni
}  // namespace vok
