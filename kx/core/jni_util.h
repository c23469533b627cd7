#ifndef KX_CORE_JNI_UTIL_H_
#define KX_CORE_JNI_UTIL_H_

// JNI utilities of the session layer.
//
//   env->CallStaticObjectMethod(...);
//   if (kx::core::ClearPendingJavaException(env)) return nullptr;   // printed and cleared

#include <jni.h>

namespace kx {
namespace core {

// When a Java exception is pending on `env`, prints it (JNI describe) and clears it, returning
// true; otherwise returns false and does nothing.
bool ClearPendingJavaException(JNIEnv* env);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_JNI_UTIL_H_
