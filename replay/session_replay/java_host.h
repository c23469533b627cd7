#ifndef REPLAY_SESSION_REPLAY_JAVA_HOST_H_
#define REPLAY_SESSION_REPLAY_JAVA_HOST_H_

// The Java side a session is created from, in this process's embedded VM: the project's
// stand-ins of the application context, the calibration resolver and the platform's build.
//
//   jobject context = nullptr;
//   util::Status s = replay::PrepareJavaHost(env, profile_bytes, fingerprint, &context);
//   ... KxSession_createImplementation(env, context, nullptr, "1.0", &session) ...
//   replay::ReleaseJavaHost(env, context);
//
// The resolver returns a copy of `profile_bytes` to every read; `android.os.Build.FINGERPRINT`
// and the property "ro.build.fingerprint" both become `fingerprint`. The context is a global
// reference.

#include <jni.h>

#include <string>

#include "util/task/status.h"

namespace replay {

// The build fingerprint the replay tool's device reports: no known device type, so the
// calibration is used as the folder gives it.
extern const char kReplayFingerprint[];

util::Status PrepareJavaHost(JNIEnv* env, const std::string& profile_bytes,
                             const std::string& fingerprint, jobject* context);
void ReleaseJavaHost(JNIEnv* env, jobject context);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_JAVA_HOST_H_
