/*
 * Brings the embedded VM to the state that external surface tests start from. The JNI port gets
 * the VM first, then the manager's native methods are bound, its Java state is reset and a new
 * Context is handed over as application state. The class returned is a local reference, for use on
 * the calling thread only.
 */
#include "surface_jni/vok/testing/external_surface_testing.h"

#include "surface_jni/vok/jni/external_surface.h"
#include "surface_jni/vok/jni/native_library_loader.h"
#include "surface_jni/vok/port/jni_port.h"
#include "testing/embedded_jvm.h"

namespace vok {
namespace testing {

jclass PrepareExternalSurfaces(JNIEnv* env) {
  jni::SetJavaVm(testing_jvm::Vm(), JNI_VERSION_1_6);
  jclass manager_class = env->FindClass("com/zentor/vr/fibrel/ExternalSurfaceManager");
  if (manager_class == nullptr) return nullptr;
  // Names and signatures must match the Java declarations, or RegisterNatives fails; "(JIIJ[F)V"
  // takes a long, two ints, a long and a float array.
  JNINativeMethod natives[] = {
      {const_cast<char*>("nativeUpdateSurface"), const_cast<char*>("(JIIJ[F)V"),
       reinterpret_cast<void*>(
           Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeUpdateSurface)},
      {const_cast<char*>("nativeCallback"), const_cast<char*>("(J)V"),
       reinterpret_cast<void*>(Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeCallback)},
  };
  if (env->RegisterNatives(manager_class, natives, 2) != JNI_OK) return nullptr;
  env->CallStaticVoidMethod(manager_class, env->GetStaticMethodID(manager_class, "reset", "()V"));
  jclass context_class = env->FindClass("android/content/Context");
  jobject context = env->NewObject(context_class, env->GetMethodID(context_class, "<init>", "()V"));
  // Called directly as a C++ function, without going through Java.
  Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(env, nullptr, nullptr,
                                                                          context);
  // Printed and cleared here, so the caller gets null with no exception pending.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return nullptr;
  }
  return manager_class;
}

}  // namespace testing
}  // namespace vok
