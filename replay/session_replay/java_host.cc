#include "replay/session_replay/java_host.h"

#include "android_stand_in/properties.h"

namespace replay {
namespace {

// The pending exception, if any, becomes the error.
util::Status JavaError(JNIEnv* env, const std::string& what) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  return util::FailedPreconditionError("java: " + what);
}

}  // namespace

const char kReplayFingerprint[] = "veltro/replay/replay:8.1.0/REPLAY/1:user/release-keys";

util::Status PrepareJavaHost(JNIEnv* env, const std::string& profile_bytes,
                             const std::string& fingerprint, jobject* context) {
  jclass resolver = env->FindClass("com/zentor/kx/core/services/CalibrationContentResolver");
  if (resolver == nullptr) return JavaError(env, "no CalibrationContentResolver");
  jmethodID script = env->GetStaticMethodID(resolver, "scriptBytes", "([B)V");
  if (script == nullptr) {
    env->DeleteLocalRef(resolver);
    return JavaError(env, "no CalibrationContentResolver.scriptBytes");
  }
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(profile_bytes.size()));
  if (bytes == nullptr) {
    env->DeleteLocalRef(resolver);
    return JavaError(env, "cannot allocate the profile bytes");
  }
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(profile_bytes.size()),
                          reinterpret_cast<const jbyte*>(profile_bytes.data()));
  env->CallStaticVoidMethod(resolver, script, bytes);
  env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(resolver);
  if (env->ExceptionCheck()) return JavaError(env, "scriptBytes threw");

  jclass build = env->FindClass("android/os/Build");
  if (build == nullptr) return JavaError(env, "no android.os.Build");
  jfieldID field = env->GetStaticFieldID(build, "FINGERPRINT", "Ljava/lang/String;");
  if (field == nullptr) {
    env->DeleteLocalRef(build);
    return JavaError(env, "no android.os.Build.FINGERPRINT");
  }
  jstring text = env->NewStringUTF(fingerprint.c_str());
  env->SetStaticObjectField(build, field, text);
  env->DeleteLocalRef(text);
  env->DeleteLocalRef(build);
  android_stand_in::SetSystemProperty("ro.build.fingerprint", fingerprint);

  jclass context_class = env->FindClass("android/content/Context");
  if (context_class == nullptr) return JavaError(env, "no android.content.Context");
  jmethodID constructor = env->GetMethodID(context_class, "<init>", "()V");
  jobject local = constructor == nullptr ? nullptr : env->NewObject(context_class, constructor);
  env->DeleteLocalRef(context_class);
  if (local == nullptr) return JavaError(env, "cannot make a Context");
  *context = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  return util::OkStatus();
}

void ReleaseJavaHost(JNIEnv* env, jobject context) {
  if (context != nullptr) env->DeleteGlobalRef(context);
}

}  // namespace replay
