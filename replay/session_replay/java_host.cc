/*
 * Sets up, through JNI, the Java state that a session reads when it is created, then has Java load
 * the runtime library. PrepareJavaHost comes first, because the context it hands out is an
 * argument of StartApplication. Failures on the Java side come back as a status with the exception
 * cleared, so the caller can go on using `env`. Both functions keep process-wide global references
 * in unguarded statics.
 */
#include "replay/session_replay/java_host.h"

#include "android_stand_in/properties.h"

namespace replay {
namespace {

// The pending exception, if any, becomes the error.
util::Status JavaError(JNIEnv* env, const std::string& what) {
  // Few JNI calls are allowed while an exception is pending, so it is cleared here. The status
  // carries only `what`, not the exception's own text.
  if (env->ExceptionCheck()) env->ExceptionClear();
  return util::FailedPreconditionError("java: " + what);
}

}  // namespace

const char kReplayFingerprint[] = "veltro/replay/replay:8.1.0/REPLAY/1:user/release-keys";

// The profile and the fingerprint are set anew on every call, while the context is made once. An
// error returns at once: earlier steps stay in effect and `*context` is not written.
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
  // Local references may be deleted with an exception pending, so both go before the check and
  // neither outcome leaks them.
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

  // Stays null when making the context fails, so a later call tries again.
  static jobject application_context = nullptr;
  if (application_context == nullptr) {
    jclass context_class = env->FindClass("android/content/Context");
    if (context_class == nullptr) return JavaError(env, "no android.content.Context");
    jmethodID constructor = env->GetMethodID(context_class, "<init>", "()V");
    jobject local = constructor == nullptr ? nullptr : env->NewObject(context_class, constructor);
    env->DeleteLocalRef(context_class);
    if (local == nullptr) return JavaError(env, "cannot make a Context");
    application_context = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
  }
  *context = application_context;
  return util::OkStatus();
}

util::Status StartApplication(JNIEnv* env, const std::string& library_path, jobject context,
                              jobject* class_loader) {
  // Null until the first attempt ends. A failure is kept as well: later calls return the same
  // error without trying again, whatever path or context they pass.
  static util::Status* started = nullptr;
  static jobject loader = nullptr;
  if (started == nullptr) {
    util::Status s;
    jclass application = env->FindClass("com/zentor/kx/replay/ReplayApplication");
    jmethodID start =
        application == nullptr
            ? nullptr
            : env->GetStaticMethodID(application, "start",
                                     "(Ljava/lang/String;Landroid/content/Context;)"
                                     "Ljava/lang/ClassLoader;");
    // Also covers a class that was not found, since `start` is then null.
    if (start == nullptr) {
      s = JavaError(env, "no ReplayApplication.start");
    } else {
      jstring path = env->NewStringUTF(library_path.c_str());
      jobject local = env->CallStaticObjectMethod(application, start, path, context);
      env->DeleteLocalRef(path);
      if (env->ExceptionCheck() || local == nullptr) {
        s = JavaError(env, "cannot load " + library_path);
      } else {
        loader = env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
      }
    }
    if (application != nullptr) env->DeleteLocalRef(application);
    started = new util::Status(s);
  }
  *class_loader = loader;
  return *started;
}

}  // namespace replay
