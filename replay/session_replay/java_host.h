#ifndef REPLAY_SESSION_REPLAY_JAVA_HOST_H_
#define REPLAY_SESSION_REPLAY_JAVA_HOST_H_

// The Java side a session is created from, in this process's embedded VM: the project's
// stand-ins of the application context, the calibration resolver and the platform's build.
//
//   jobject context = nullptr;
//   util::Status s = replay::PrepareJavaHost(env, profile_bytes, fingerprint, &context);
//   jobject class_loader = nullptr;
//   s = replay::StartApplication(env, "build/libveltro_c.so", context, &class_loader);
//   ... KxSession_createImplementation(env, context, nullptr, "1.0", &session) ...
//
// The resolver returns a copy of `profile_bytes` to every read; `android.os.Build.FINGERPRINT`
// and the property "ro.build.fingerprint" both become `fingerprint`. The context is the
// process's one application context (a global reference, made by the first call), as an
// application has one.

#include <jni.h>

#include <string>

#include "util/task/status.h"

namespace replay {

// The build fingerprint the replay tool's device reports: no known device type, so the
// calibration is used as the folder gives it.
extern const char kReplayFingerprint[];

util::Status PrepareJavaHost(JNIEnv* env, const std::string& profile_bytes,
                             const std::string& fingerprint, jobject* context);

// Loads the runtime library through the VM, as an application does (its Java natives then
// resolve), and calls NativeLibraryLoader.nativeSetApplicationState with the context and the
// application's class loader (the platform's PathClassLoader stand-in), which `class_loader`
// receives (a global reference). Once per process; later calls give the first one's results.
util::Status StartApplication(JNIEnv* env, const std::string& library_path, jobject context,
                              jobject* class_loader);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_JAVA_HOST_H_
