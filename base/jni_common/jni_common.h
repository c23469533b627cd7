#ifndef BASE_JNI_COMMON_JNI_COMMON_H_
#define BASE_JNI_COMMON_JNI_COMMON_H_

// The JNI steps that native code repeats when it calls into Java.
//
//   jni_common::JniHelper jni(vm, JNI_VERSION_1_6, __LINE__);
//   JNIEnv* env = jni.env();
//   if (env == nullptr) return;                      // already logged
//   jclass c = jni_common::class_util::LoadClass(env, "com/example/Foo");
//
// Every helper reports failure by a null or empty result (with an ERROR line where one is
// useful); none throws, and the lookups never leave a Java exception pending.

#include <jni.h>

#include <string>

namespace jni_common {

// A usable JNIEnv for the calling thread for the lifetime of this object. A thread that is not
// attached is attached here and detached by the destructor; on an attached thread a local
// reference frame is pushed here and popped (freeing every local reference made meanwhile) by the
// destructor. Construct and destroy on the same thread.
class JniHelper {
 public:
  // `line` is the caller's source line, quoted in error messages.
  JniHelper(JavaVM* vm, jint version, int line);
  ~JniHelper();
  JniHelper(const JniHelper&) = delete;
  JniHelper& operator=(const JniHelper&) = delete;

  // Null when no environment could be obtained.
  JNIEnv* env() const { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
  std::string context_;
};

// When a Java exception is pending on `env`, prints it (JNI describe) and clears it, returning
// true; otherwise returns false and does nothing.
bool ClearPendingJavaException(JNIEnv* env);

namespace jstring_util {
// The string's modified UTF-8 bytes; a null `text` (or unobtainable characters) gives "".
std::string ToStdString(JNIEnv* env, jstring text);
}  // namespace jstring_util

namespace bytes_util {
// A new Java byte array (local reference) holding all of `bytes`; null, with the Java exception
// pending, when the array cannot be created.
jbyteArray ToJavaByteArray(JNIEnv* env, const std::string& bytes);
}  // namespace bytes_util

namespace class_util {
// Finds a class (slash-separated name) with the environment's default loader; null when missing.
jclass LoadClass(JNIEnv* env, const char* class_name);
// Finds a class through `class_loader.findClass`; null when either argument is null or the class
// is missing.
jclass LoadClassWithClassLoader(JNIEnv* env, const char* class_name, jobject class_loader);
}  // namespace class_util

// Identifier lookups: null (without calling Java) when an argument is null, or when the member is
// missing, in which case the Java exception is printed and cleared.
namespace method_util {
jmethodID GetMethodId(JNIEnv* env, jclass clazz, const char* name, const char* signature);
jmethodID GetStaticMethodId(JNIEnv* env, jclass clazz, const char* name, const char* signature);
}  // namespace method_util

namespace field_util {
jfieldID GetStaticFieldId(JNIEnv* env, jclass clazz, const char* name, const char* signature);
}  // namespace field_util

}  // namespace jni_common

#endif  // BASE_JNI_COMMON_JNI_COMMON_H_
