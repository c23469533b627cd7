/*
 * Prints a pending Java exception before clearing it, since clearing discards it.
 */
#include "kx/core/jni_util.h"

namespace kx {
namespace core {

bool ClearPendingJavaException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

}  // namespace core
}  // namespace kx
