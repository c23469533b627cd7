#ifndef KX_ANALYTICS_ANALYTICS_LOGGER_H_
#define KX_ANALYTICS_ANALYTICS_LOGGER_H_

// The analytics logger: hands analytics messages, produced on any thread, to the application's
// Java analytics client on a sender thread of its own.
//
//   jobject client;
//   std::string app_name;
//   util::Status status = kx::analytics::CreateAnalyticsClient(env, context, loader, &client,
//                                                              &app_name);
//   kx::analytics::AnalyticsLogger logger(env, context, client, session_id);
//   logger.Log(std::move(message));     // stamped with the session id and the time, queued
//
// The sender serialises each message and calls the client's sendAnalyticsMessage. A refusal (a
// false result or a Java exception) is retried after a pause of 1 s, up to 10 attempts, and
// then the message is dropped; with more than 149 messages waiting, a refused message is dropped
// at once. Destruction lets the sender finish the message in hand, joins it and drops the rest.
// When the sender cannot attach to the Java VM, it stops, and later messages are dropped at Log.

#include <jni.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/generic/threadsafe_queue.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"
#include "util/task/status.h"

namespace kx {
namespace analytics {

class AnalyticsLoggerInterface {
 public:
  virtual ~AnalyticsLoggerInterface() = default;
  virtual void Log(logs::proto::vr::veltro::VeltroLog message) = 0;
};

class AnalyticsLogger : public AnalyticsLoggerInterface {
 public:
  struct Options {
    // How the sender waits between two attempts at one message.
    std::function<void(std::chrono::nanoseconds)> pause = [](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(d);
    };
    // Runs right after the queue is stopped, by destruction or by a sender that cannot attach.
    std::function<void()> stopped;
  };

  static constexpr int kAttemptsPerMessage = 10;
  static constexpr std::chrono::seconds kPauseBetweenAttempts{1};
  // A refused message is not retried while more messages than this wait.
  static constexpr size_t kMaxWaitingForRetry = 149;

  // Dies ("::util::OkStatus() == (InitJniObjects(...))") when the client cannot be set up.
  AnalyticsLogger(JNIEnv* env, jobject app_context, jobject analytics_client,
                  std::string session_id);
  AnalyticsLogger(JNIEnv* env, jobject app_context, jobject analytics_client,
                  std::string session_id, Options options);
  ~AnalyticsLogger() override;
  AnalyticsLogger(const AnalyticsLogger&) = delete;
  AnalyticsLogger& operator=(const AnalyticsLogger&) = delete;

  // Sets the message's session_id and its timestamp (Unix time in nanoseconds) and queues it;
  // never waits for Java.
  void Log(logs::proto::vr::veltro::VeltroLog message) override;

  // Messages waiting for the sender.
  size_t QueuedMessages() const { return queue_.Size(); }

 private:
  util::Status InitJniObjects(JNIEnv* env, jobject app_context, jobject analytics_client);
  void SendLoop();
  // Sends one serialised message; true when the client accepted it.
  bool Send(JNIEnv* env, jbyteArray bytes);
  void Stop();

  std::string session_id_;
  generic::ThreadsafeQueue<logs::proto::vr::veltro::VeltroLog> queue_;
  Options options_;
  JavaVM* java_vm_ = nullptr;
  jobject analytics_client_ = nullptr;
  jmethodID send_analytics_message_method_ = nullptr;
  jmethodID send_counter_value_method_ = nullptr;
  std::thread sender_thread_;
};

// Creates the application's com.zentor.kx.core.services.AnalyticsClient (through `class_loader`
// when there is one) and reads its application name. On success *out_client is a local reference
// of the caller's JNI frame; on failure (FAILED_PRECONDITION) neither output is set. Null `env`,
// `app_context` or outputs are fatal.
util::Status CreateAnalyticsClient(JNIEnv* env, jobject app_context, jobject class_loader,
                                   jobject* out_client, std::string* out_app_name);

}  // namespace analytics
}  // namespace kx

#endif  // KX_ANALYTICS_ANALYTICS_LOGGER_H_
