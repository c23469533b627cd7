/*
 * Carries messages from the threads that log them to a Java client, through a queue and one sender
 * thread. Construction resolves the Java objects and then starts the sender, which attaches to the
 * VM, pops one message at a time, serialises it and offers it to the client until it is accepted
 * or dropped. Stopping the queue ends that loop and turns later messages away at Log. A separate
 * factory creates the Java client and reads the application name.
 */
#include "kx/analytics/analytics_logger.h"

#include <EGL/egl.h>

#include <system_error>
#include <utility>

#include "base/jni_common/jni_common.h"
#include "base/logging/logging.h"
#include "kx/analytics/platform_checks.h"

namespace kx {
namespace analytics {
namespace {

constexpr char kAnalyticsClientClass[] = "com/zentor/kx/core/services/AnalyticsClient";

util::Status Failure(const char* message) {
  return util::Status(util::error::FAILED_PRECONDITION, message);
}

}  // namespace

AnalyticsLogger::AnalyticsLogger(JNIEnv* env, jobject app_context, jobject analytics_client,
                                 std::string session_id)
    : AnalyticsLogger(env, app_context, analytics_client, std::move(session_id), Options()) {}

AnalyticsLogger::AnalyticsLogger(JNIEnv* env, jobject app_context, jobject analytics_client,
                                 std::string session_id, Options options)
    : session_id_(std::move(session_id)), options_(std::move(options)) {
  // Must come before the thread starts: the sender reads the VM, the client and the method ID
  // without a lock, so they may not change afterwards.
  CHECK_OK(InitJniObjects(env, app_context, analytics_client));
  try {
    sender_thread_ = std::thread(&AnalyticsLogger::SendLoop, this);
  } catch (const std::system_error&) {
    LOG(FATAL) << "thread constructor failed";
  }
}

// The order matters: the stop lets the sender leave its loop, the join waits until it no longer
// uses the client, and only then is the global reference released. JniHelper supplies an
// environment for the destroying thread, which need not be the one that constructed the logger.
// Never destroy the logger from the stopped callback, which can run on the sender thread: a thread
// cannot join itself.
AnalyticsLogger::~AnalyticsLogger() {
  Stop();
  sender_thread_.join();
  jni_common::JniHelper jni(java_vm_, JNI_VERSION_1_6, __LINE__);
  if (jni.env() != nullptr) jni.env()->DeleteGlobalRef(analytics_client_);
}

util::Status AnalyticsLogger::InitJniObjects(JNIEnv* env, jobject app_context,
                                             jobject analytics_client) {
  if (env == nullptr) return Failure("The JNIEnv was null!");
  if (app_context == nullptr) return Failure("The application context was null!");
  if (analytics_client == nullptr) return Failure("The analytics client was null!");
  if (env->GetJavaVM(&java_vm_) != JNI_OK || java_vm_ == nullptr) {
    return Failure("The Java VM could not be obtained!");
  }
  // The caller's reference may be local, valid only in its own thread and JNI frame, while the
  // sender uses the client from another thread.
  analytics_client_ = env->NewGlobalRef(analytics_client);
  if (analytics_client_ == nullptr) {
    return Failure("Could not create a global reference to the AnalyticsClient.");
  }
  jclass client_class = env->GetObjectClass(analytics_client_);
  if (client_class == nullptr) return Failure("The AnalyticsClient class could not be found!");
  send_analytics_message_method_ =
      jni_common::method_util::GetMethodId(env, client_class, "sendAnalyticsMessage", "([B)Z");
  send_counter_value_method_ = jni_common::method_util::GetMethodId(
      env, client_class, "sendCounterValue", "(Ljava/lang/String;J)Z");
  // Released before the method IDs are checked, so the failure returns below have nothing to clean
  // up.
  env->DeleteLocalRef(client_class);
  if (send_analytics_message_method_ == nullptr) {
    return Failure("The sendAnalyticsMessage methodID could not be obtained!");
  }
  if (send_counter_value_method_ == nullptr) {
    return Failure("The sendCounterValue methodID could not be obtained!");
  }
  return util::OkStatus();
}

void AnalyticsLogger::Log(logs::proto::vr::veltro::VeltroLog message) {
  // Nothing will send it: keeping it would only grow the queue.
  if (queue_.IsStopped()) return;
  // Stamped here and not at sending, so time spent in the queue or on retries does not shift the
  // timestamp.
  message.set_session_id(session_id_);
  message.set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));
  queue_.Push(std::move(message));
}

// Can run twice, first on a sender that cannot attach and then in the destructor, so the stopped
// callback must tolerate a second call and either thread.
void AnalyticsLogger::Stop() {
  queue_.Stop();
  if (options_.stopped) options_.stopped();
}

void AnalyticsLogger::SendLoop() {
  jni_common::JniHelper jni(java_vm_, JNI_VERSION_1_6, __LINE__);
  JNIEnv* env = jni.env();
  if (env == nullptr) {
    Stop();
    return;
  }
  logs::proto::vr::veltro::VeltroLog message;
  // Tested before each pop, so a stop that arrives during a send takes effect after that message
  // and leaves the queued ones unsent.
  while (!queue_.IsStopped()) {
    if (!queue_.WaitAndPop(&message)) break;
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
      LOG(ERROR) << "The analytics message could not be serialized! Message will be dropped.";
      continue;
    }
    jbyteArray array = jni_common::bytes_util::ToJavaByteArray(env, bytes);
    // A failed conversion skips the send and is logged as a dropped message like a refused one.
    const bool sent = array != nullptr && Send(env, array);
    // An exception left pending, for instance by the conversion, would make the next message's JNI
    // calls invalid.
    jni_common::ClearPendingJavaException(env);
    if (!sent) LOG(ERROR) << "Could not send event. Event will be dropped.";
    // This thread does not return to Java between messages, so local references would pile up for
    // as long as it runs.
    if (array != nullptr) env->DeleteLocalRef(array);
  }
}

bool AnalyticsLogger::Send(JNIEnv* env, jbyteArray bytes) {
  for (int attempt = 0; attempt < kAttemptsPerMessage; ++attempt) {
    // The result means nothing while an exception is pending, so the test below clears and checks
    // the exception before it looks at the result.
    const jboolean accepted =
        env->CallBooleanMethod(analytics_client_, send_analytics_message_method_, bytes);
    // A Java exception counts as a refusal.
    if (!jni_common::ClearPendingJavaException(env) && accepted) return true;
    // The message in hand is already out of the queue and not counted: with 150 others waiting it
    // is dropped, with 149 it is tried again.
    if (queue_.Size() > kMaxWaitingForRetry) return false;
    LOG(INFO) << "The AnalyticsClient.sendAnalyticsMessage() method returned false. Will retry...";
    // Also runs after the tenth refusal, so a message refused throughout costs ten pauses, about
    // 10 s by default. The loop does not look at the stop flag, so destruction can wait that long.
    options_.pause(kPauseBetweenAttempts);
  }
  return false;
}

util::Status CreateAnalyticsClient(JNIEnv* env, jobject app_context, jobject class_loader,
                                   jobject* out_client, std::string* out_app_name) {
  CHECK(env);
  CHECK(app_context);
  CHECK(out_client);
  CHECK(out_app_name);
  jclass client_class =
      class_loader != nullptr
          ? jni_common::class_util::LoadClassWithClassLoader(env, kAnalyticsClientClass,
                                                             class_loader)
          : jni_common::class_util::LoadClass(env, kAnalyticsClientClass);
  if (client_class == nullptr) return Failure("The AnalyticsClient class could not be found!");
  util::Status status;
  jobject client = nullptr;
  jstring app_name = nullptr;
  jmethodID constructor = jni_common::method_util::GetMethodId(env, client_class, "<init>",
                                                               "(Landroid/content/Context;)V");
  jmethodID get_application_name = jni_common::method_util::GetMethodId(
      env, client_class, "getApplicationName", "()Ljava/lang/String;");
  // Each step runs only when the ones before it succeeded. The comma operator makes the Java call
  // inside the condition; the exception is then cleared before the null test, so that no failure
  // leaves it pending for the caller.
  if (constructor == nullptr) {
    status = Failure("The AnalyticsClient constructor could not be found!");
  } else if ((client = env->NewObject(client_class, constructor, app_context)),
             jni_common::ClearPendingJavaException(env) || client == nullptr) {
    status = Failure("The AnalyticsClient object could not be created!");
  } else if (get_application_name == nullptr) {
    status = Failure("The getApplicationName methodID could not be found!");
  } else if ((app_name = static_cast<jstring>(env->CallObjectMethod(client, get_application_name))),
             jni_common::ClearPendingJavaException(env) || app_name == nullptr) {
    status = Failure("The app_name string could not be obtained!");
  }
  env->DeleteLocalRef(client_class);
  if (!status.ok()) {
    // The outputs are still untouched here; only the locals created so far need releasing.
    if (client != nullptr) env->DeleteLocalRef(client);
    if (app_name != nullptr) env->DeleteLocalRef(app_name);
    return status;
  }
  *out_app_name = jni_common::jstring_util::ToStdString(env, app_name);
  env->DeleteLocalRef(app_name);
  *out_client = client;
  return util::OkStatus();
}

}  // namespace analytics

namespace core {

// EGL binds a context per thread, so the answer holds for the calling thread alone.
bool AndroidPlatformChecks::HasGlContext() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

}  // namespace core
}  // namespace kx
