/*
 * Obtains a JNIEnv for the calling thread and wraps the lookups and copies made through it.
 * JniHelper either attaches the thread or pushes a local frame, and its destructor undoes
 * whichever was done, judging by attached_ and env_. The member lookups pass through CleanedUp and
 * the class lookups clear exceptions themselves, because few JNI functions may be called while one
 * is pending. LoadClassWithClassLoader builds on LoadClass and GetMethodId.
 */
#include "base/jni_common/jni_common.h"

#include "base/logging/logging.h"

namespace jni_common {

bool ClearPendingJavaException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  // Describe comes first, since after the clear there is nothing left to print.
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

JniHelper::JniHelper(JavaVM* vm, jint version, int line) : vm_(CHECK_NOTNULL(vm)) {
  context_ = "(Called from line " + std::to_string(line) + ".)";
  JNIEnv* env = nullptr;
  const jint result = vm_->GetEnv(reinterpret_cast<void**>(&env), version);
  if (result == JNI_EDETACHED) {
    if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) == JNI_OK) {
      env_ = env;
      // Tells the destructor to detach. No frame is pushed on this path, as detaching frees the
      // thread's local references.
      attached_ = true;
    } else {
      LOG(ERROR) << "JniHelper: couldn't attach current thread. " << context_;
    }
    return;
  }
  if (result != JNI_OK) {
    LOG(ERROR) << "JniHelper: couldn't get env. " << context_;
    return;
  }
  if (env->PushLocalFrame(0) != JNI_OK) {
    // A failed push leaves an OutOfMemoryError pending. env_ stays null, so the destructor pops
    // nothing.
    ClearPendingJavaException(env);
    LOG(ERROR) << "JniHelper: failed to push local frame.";
    return;
  }
  env_ = env;
}

JniHelper::~JniHelper() {
  if (attached_) {
    if (vm_->DetachCurrentThread() != JNI_OK) {
      LOG(ERROR) << "~JniHelper: couldn't detach thread. " << context_;
    }
  } else if (env_ != nullptr) {
    // The null result carries no reference out of the frame, so local references made under the
    // helper must not be used after it.
    env_->PopLocalFrame(nullptr);
  }
}

namespace jstring_util {

std::string ToStdString(JNIEnv* env, jstring text) {
  CHECK_NOTNULL(env);
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return std::string();
  // Copied before the release, which invalidates chars. Modified UTF-8 encodes U+0000 as two
  // bytes, so the copy does not stop early at one.
  std::string result(chars);
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

}  // namespace jstring_util

namespace bytes_util {

jbyteArray ToJavaByteArray(JNIEnv* env, const std::string& bytes) {
  CHECK_NOTNULL(env);
  const jsize length = static_cast<jsize>(bytes.size());
  jbyteArray array = env->NewByteArray(length);
  // Out of Java memory: the OutOfMemoryError stays pending for the caller to see.
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.data()));
  return array;
}

}  // namespace bytes_util

namespace class_util {

jclass LoadClass(JNIEnv* env, const char* class_name) {
  if (class_name == nullptr) return nullptr;
  jclass clazz = env->FindClass(class_name);
  // A missing class is reported by the line below; the ClassNotFound trace adds nothing.
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (clazz == nullptr) {
    LOG(ERROR) << "Failed to load Java class " << class_name;
  }
  return clazz;
}

jclass LoadClassWithClassLoader(JNIEnv* env, const char* class_name, jobject class_loader) {
  if (class_name == nullptr || class_loader == nullptr) return nullptr;
  jclass loader_class = LoadClass(env, "java/lang/ClassLoader");
  if (loader_class == nullptr) {
    LOG(ERROR) << "Failed to load Java ClassLoader class.";
    return nullptr;
  }
  // findClass asks this loader itself, whereas the standard loadClass tries the parent first. It
  // is protected in Java, but JNI lookups ignore access.
  jmethodID find_class = method_util::GetMethodId(env, loader_class, "findClass",
                                                  "(Ljava/lang/String;)Ljava/lang/Class;");
  // The method ID does not depend on this reference; it stays valid while the class is loaded.
  env->DeleteLocalRef(loader_class);
  if (find_class == nullptr) {
    LOG(ERROR) << "Failed to find findClass method.";
    return nullptr;
  }
  jstring name = env->NewStringUTF(class_name);
  jclass clazz = nullptr;
  if (name != nullptr) {
    clazz = static_cast<jclass>(env->CallObjectMethod(class_loader, find_class, name));
    env->DeleteLocalRef(name);
  }
  // Covers both a failed NewStringUTF and a throwing findClass. The DeleteLocalRef above is
  // permitted with an exception pending.
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (clazz == nullptr) {
    LOG(ERROR) << "Failed to find class " << class_name << " using custom class loader.";
  }
  return clazz;
}

}  // namespace class_util

namespace {

// Prints and clears what a failed lookup left pending.
template <typename Id>
Id CleanedUp(JNIEnv* env, Id id) {
  // The argument id is evaluated before this body runs, so the lookup's exception is already
  // pending here.
  ClearPendingJavaException(env);
  return id;
}

}  // namespace

namespace method_util {

jmethodID GetMethodId(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  if (clazz == nullptr || name == nullptr || signature == nullptr) return nullptr;
  return CleanedUp(env, env->GetMethodID(clazz, name, signature));
}

jmethodID GetStaticMethodId(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  if (clazz == nullptr || name == nullptr || signature == nullptr) return nullptr;
  return CleanedUp(env, env->GetStaticMethodID(clazz, name, signature));
}

}  // namespace method_util

namespace field_util {

jfieldID GetStaticFieldId(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  if (clazz == nullptr || name == nullptr || signature == nullptr) return nullptr;
  return CleanedUp(env, env->GetStaticFieldID(clazz, name, signature));
}

}  // namespace field_util

}  // namespace jni_common
