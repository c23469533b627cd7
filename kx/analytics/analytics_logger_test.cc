/*
 * Runs the logger and the client factory against a Java client in an embedded VM. The tests script
 * the client's answers, hold its sends and later open them, and read back the bytes it received.
 * That control over the sender thread makes queue lengths and stop times exact, and a recording
 * pause replaces the real one, so retries take no time. A table of replaced JNI functions stands
 * in for a VM that refuses to attach threads, and death tests cover the fatal checks.
 */
#include "kx/analytics/analytics_logger.h"

#include <EGL/egl.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/egl.h"
#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/analytics/platform_checks.h"
#include "testing/embedded_jvm.h"

namespace kx {
namespace analytics {
namespace {

using logs::proto::vr::veltro::VeltroLog;

constexpr char kClientClass[] = "com/zentor/kx/core/services/AnalyticsClient";
constexpr char kSessionId[] = "01234567-89ab-cdef-0123-456789abcdef";
// Android's log priorities for info and, below, error.
constexpr int kInfo = 4;
constexpr int kError = 6;
constexpr char kRetryLine[] =
    "The AnalyticsClient.sendAnalyticsMessage() method returned false. Will retry...";
constexpr char kDropLine[] = "Could not send event. Event will be dropped.";

// A latch that is set once and stays set, so a Notify that comes before Wait is not lost and a
// second one does no harm. The logger can report its stop twice, so both properties are needed.
class Notification {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_ = true;
    // Called with the mutex held: a waiter cannot return, and perhaps destroy the latch, while the
    // condition variable is still being notified.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return notified_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Matches by substring, because a captured entry holds more than the message itself.
int CountLines(android_stand_in::ScopedLogCapture& capture, int priority, const std::string& text) {
  int n = 0;
  for (const auto& e : capture.Entries()) {
    if (e.priority == priority && e.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

class AnalyticsLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The VM runs threads in this process, and a plain fork would copy only the calling one. This
    // style starts the test binary afresh for the death test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env_ = testing_jvm::Env();
    client_class_ = env_->FindClass(kClientClass);
    // The client is scripted and read through static methods, so one test's script and messages
    // would otherwise reach the next.
    CallStatic("reset", "()V");
    jclass context_class = env_->FindClass("android/content/Context");
    context_ = env_->NewObject(context_class, env_->GetMethodID(context_class, "<init>", "()V"));
  }

  // The arguments pass through varargs unchecked, so they must match the JNI signature exactly. A
  // failed assertion here returns from this helper only; the test itself goes on.
  void CallStatic(const char* name, const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    env_->CallStaticVoidMethodV(client_class_,
                                env_->GetStaticMethodID(client_class_, name, signature), args);
    va_end(args);
    ASSERT_FALSE(env_->ExceptionCheck());
  }

  // The next sends' results in order, then `then` for every later one.
  void Script(const std::vector<std::string>& next, const char* then) {
    jobjectArray results =
        env_->NewObjectArray(static_cast<jsize>(next.size()), env_->FindClass("java/lang/String"),
                             nullptr);
    for (size_t i = 0; i < next.size(); ++i) {
      env_->SetObjectArrayElement(results, static_cast<jsize>(i), env_->NewStringUTF(next[i].c_str()));
    }
    CallStatic("script", "([Ljava/lang/String;Ljava/lang/String;)V", results,
               env_->NewStringUTF(then));
  }

  // Counts attempts that have reached the client, also one that is still held there: the tests
  // call this before they open the client.
  void AwaitSends(int count) { CallStatic("awaitSends", "(I)V", count); }

  // Returns one message per attempt, in order of arrival, so a message that was refused and
  // retried appears several times.
  std::vector<VeltroLog> Received() {
    auto all = static_cast<jobjectArray>(env_->CallStaticObjectMethod(
        client_class_, env_->GetStaticMethodID(client_class_, "received", "()[[B")));
    std::vector<VeltroLog> result;
    for (jsize i = 0; i < env_->GetArrayLength(all); ++i) {
      auto bytes = static_cast<jbyteArray>(env_->GetObjectArrayElement(all, i));
      std::string data(static_cast<size_t>(env_->GetArrayLength(bytes)), '\0');
      env_->GetByteArrayRegion(bytes, 0, static_cast<jsize>(data.size()),
                               reinterpret_cast<jbyte*>(&data[0]));
      result.emplace_back();
      EXPECT_TRUE(result.back().ParseFromString(data));
      // Frees the array at once; with about two hundred attempts to read, the references would
      // otherwise pile up until the test returns.
      env_->DeleteLocalRef(bytes);
    }
    return result;
  }

  jobject NewClient() {
    jobject client = env_->NewObject(
        client_class_, env_->GetMethodID(client_class_, "<init>", "(Landroid/content/Context;)V"),
        context_);
    EXPECT_NE(client, nullptr);
    return client;
  }

  // Replaces any pause the caller set with one that records the duration and returns at once. The
  // lock is there because the sender thread does the recording. Tests read pauses_ without it, but
  // only after destroying the logger, whose join puts the sender's writes before the read.
  std::unique_ptr<AnalyticsLogger> NewLogger(AnalyticsLogger::Options options = {}) {
    if (!options.stopped) options.stopped = [] {};
    options.pause = [this](std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(pauses_mutex_);
      pauses_.push_back(d);
    };
    return std::make_unique<AnalyticsLogger>(env_, context_, NewClient(), kSessionId,
                                             std::move(options));
  }

  // A message told apart from the others by its cohort_day.
  static VeltroLog Tagged(int tag) {
    VeltroLog message;
    message.set_cohort_day(std::to_string(tag));
    return message;
  }

  JNIEnv* env_ = nullptr;
  jclass client_class_ = nullptr;
  jobject context_ = nullptr;
  std::mutex pauses_mutex_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

TEST_F(AnalyticsLoggerTest, RefusedMessageIsRetriedAfterAPauseAndDroppedAfterTenAttempts) {
  // `script` lists the first answers and `then` the answer to all later attempts. With "false" and
  // then "true" the second attempt succeeds: 2 attempts, 1 pause, nothing dropped.
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* then;
    int attempts;
    bool dropped;
  } cases[] = {
      {"false, then true", {"false"}, "true", 2, false},
      {"an exception, then true", {"throw"}, "true", 2, false},
      {"always false", {}, "false", 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallStatic("reset", "()V");
    pauses_.clear();
    Script(c.script, c.then);
    android_stand_in::ScopedLogCapture capture;
    auto logger = NewLogger();
    logger->Log(Tagged(1));
    // Without this wait the destruction below could stop the queue before the sender had taken the
    // message, and nothing would be sent.
    AwaitSends(c.attempts);
    logger.reset();  // lets the sender finish the message in hand

    EXPECT_EQ(Received().size(), static_cast<size_t>(c.attempts));
    // The logger pauses and writes the retry line after the last refusal as well: ten refusals
    // give ten of each, while an accepted second attempt gives one.
    const int retries = c.dropped ? c.attempts : c.attempts - 1;
    EXPECT_EQ(pauses_, std::vector<std::chrono::nanoseconds>(retries, std::chrono::seconds(1)));
    EXPECT_EQ(CountLines(capture, kInfo, kRetryLine), retries);
    EXPECT_EQ(CountLines(capture, kError, kDropLine), c.dropped ? 1 : 0);
  }
}

TEST_F(AnalyticsLoggerTest, WithMoreThan149WaitingARefusedMessageIsNotRetried) {
  // Messages 0 to 50 are refused with 200 down to 150 waiting behind them; message 51, refused
  // with 149 waiting, is retried and accepted; the rest are accepted at once.
  Script(std::vector<std::string>(52, "false"), "true");
  CallStatic("hold", "()V");
  android_stand_in::ScopedLogCapture capture;
  auto logger = NewLogger();
  logger->Log(Tagged(0));
  // Message 0 must have left the queue and be held in the client before the others are logged;
  // only then do exactly 200 wait behind it.
  AwaitSends(1);
  for (int i = 1; i <= 200; ++i) logger->Log(Tagged(i));
  CallStatic("open", "()V");
  AwaitSends(201);
  logger.reset();

  std::vector<int> attempts(201, 0);
  // The tag is the message's index, so attempts[i] counts the sends of message i, refused ones
  // included.
  for (const VeltroLog& m : Received()) ++attempts[std::stoi(m.cohort_day())];
  for (int i = 0; i <= 200; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attempts[i], i == 51 ? 2 : 1);
  }
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(CountLines(capture, kInfo, kRetryLine), 1);
  // Messages 0 to 50 are dropped at their first refusal, which makes 51 lines.
  EXPECT_EQ(CountLines(capture, kError, kDropLine), 51);
}

TEST_F(AnalyticsLoggerTest, MessagesArriveInLogOrderStampedAtLog) {
  // With sends held until all three messages are logged, a timestamp taken at sending would fall
  // after the windows of the later messages.
  CallStatic("hold", "()V");
  auto logger = NewLogger();
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  auto now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = now();
    logger->Log(Tagged(i));
    // The clock is read on both sides of Log, so the stamp must lie between the two values, ends
    // included.
    windows.emplace_back(before, now());
  }
  CallStatic("open", "()V");
  AwaitSends(3);
  logger.reset();

  const std::vector<VeltroLog> received = Received();
  ASSERT_EQ(received.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].cohort_day(), std::to_string(i));
    EXPECT_EQ(received[i].session_id(), kSessionId);
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(received[i].session_id().size(), 36u);
    EXPECT_GE(received[i].timestamp(), windows[i].first);
    EXPECT_LE(received[i].timestamp(), windows[i].second);
  }
}

TEST_F(AnalyticsLoggerTest, DestructionDeliversAtMostTheMessageInHand) {
  CallStatic("hold", "()V");
  // Declared before the logger, whose callback refers to it, so that it is destroyed after it.
  Notification stopped;
  AnalyticsLogger::Options options;
  options.stopped = [&stopped] { stopped.Notify(); };
  auto logger = NewLogger(std::move(options));
  for (int i = 0; i < 3; ++i) logger->Log(Tagged(i));
  // Makes sure message 0 is in the sender's hands, with 1 and 2 still queued.
  AwaitSends(1);
  // Needs a thread of its own: the destructor joins the sender, which stays blocked in the client
  // until the test opens it.
  std::thread destroyer([&logger] { logger.reset(); });
  // The client may open only after the queue has stopped; otherwise the sender could finish
  // message 0 and take message 1.
  stopped.Wait();
  CallStatic("open", "()V");
  destroyer.join();

  const std::vector<VeltroLog> received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cohort_day(), "0");
}

// An environment and a VM whose calls go to the embedded VM, except that the VM refuses to attach
// new threads. HotSpot finds the thread from the real env pointer, so calls are forwarded with it.
struct RefusingVm {
  // The env and vm members point to the tables in the same object, so once set up it must not be
  // copied or moved.
  JNINativeInterface_ env_table;
  JNIEnv_ env;
  JNIInvokeInterface_ vm_table;
  JavaVM_ vm;
};
// JNI table entries are plain function pointers that cannot capture anything, so the functions
// below find their state in globals.
RefusingVm* g_refusing = nullptr;
JNIEnv* g_real_env = nullptr;

// Gives the logger the refusing VM to keep, which its sender thread later tries to attach to.
jint RefusingGetJavaVm(JNIEnv*, JavaVM** vm) {
  *vm = &g_refusing->vm;
  return JNI_OK;
}
// The entries not replaced still come from the real table but would be handed the false env
// pointer. A JNI function newly used while a logger is constructed therefore needs a forwarder
// here and an assignment in the test.
jobject ForwardNewGlobalRef(JNIEnv*, jobject o) { return g_real_env->NewGlobalRef(o); }
jclass ForwardGetObjectClass(JNIEnv*, jobject o) { return g_real_env->GetObjectClass(o); }
jmethodID ForwardGetMethodId(JNIEnv*, jclass c, const char* n, const char* s) {
  return g_real_env->GetMethodID(c, n, s);
}
jboolean ForwardExceptionCheck(JNIEnv*) { return g_real_env->ExceptionCheck(); }
void ForwardExceptionDescribe(JNIEnv*) { g_real_env->ExceptionDescribe(); }
void ForwardExceptionClear(JNIEnv*) { g_real_env->ExceptionClear(); }
void ForwardDeleteLocalRef(JNIEnv*, jobject o) { g_real_env->DeleteLocalRef(o); }
// Reports the thread as not attached, so the caller has to try to attach, which RefuseAttach then
// denies.
jint DetachedGetEnv(JavaVM*, void** penv, jint) {
  *penv = nullptr;
  return JNI_EDETACHED;
}
jint RefuseAttach(JavaVM*, void** penv, void*) {
  *penv = nullptr;
  return JNI_ERR;
}

TEST_F(AnalyticsLoggerTest, SenderThatCannotAttachStopsAndLaterMessagesAreDropped) {
  // Static, so that the tables outlive the logger and its sender thread, which keep pointers into
  // them.
  static RefusingVm refusing;
  g_refusing = &refusing;
  g_real_env = env_;
  // Copies the whole table first and then overrides entries; the other way round the copy would
  // undo the overrides.
  refusing.env_table = *env_->functions;
  refusing.env_table.GetJavaVM = RefusingGetJavaVm;
  refusing.env_table.NewGlobalRef = ForwardNewGlobalRef;
  refusing.env_table.GetObjectClass = ForwardGetObjectClass;
  refusing.env_table.GetMethodID = ForwardGetMethodId;
  refusing.env_table.ExceptionCheck = ForwardExceptionCheck;
  refusing.env_table.ExceptionDescribe = ForwardExceptionDescribe;
  refusing.env_table.ExceptionClear = ForwardExceptionClear;
  refusing.env_table.DeleteLocalRef = ForwardDeleteLocalRef;
  refusing.env.functions = &refusing.env_table;
  refusing.vm_table = *testing_jvm::Vm()->functions;
  refusing.vm_table.GetEnv = DetachedGetEnv;
  refusing.vm_table.AttachCurrentThread = RefuseAttach;
  refusing.vm.functions = &refusing.vm_table;

  android_stand_in::ScopedLogCapture capture;
  // The callback runs a second time when the logger is destroyed at the end of the test, so this
  // must be declared before the logger.
  Notification stopped;
  AnalyticsLogger::Options options;
  options.stopped = [&stopped] { stopped.Notify(); };
  options.pause = [](std::chrono::nanoseconds) {};
  AnalyticsLogger logger(&refusing.env, context_, NewClient(), kSessionId, std::move(options));
  // The callback comes after the queue has stopped, so the five messages below are certain to be
  // turned away by Log and none is queued.
  stopped.Wait();
  for (int i = 0; i < 5; ++i) logger.Log(Tagged(i));
  EXPECT_EQ(logger.QueuedMessages(), 0u);
  EXPECT_TRUE(capture.Contains(kError, "JniHelper: couldn't attach current thread."));
}

TEST_F(AnalyticsLoggerTest, ConstructionWithoutAClientIsFatal) {
  // The pattern covers both parts of the fatal message: the checked expression and the text of the
  // status. The environment and context are valid, so the client is the first argument to fail.
  EXPECT_DEATH(
      {
        AnalyticsLogger logger(testing_jvm::Env(), context_, nullptr, kSessionId);
      },
      "Check failed: ::util::OkStatus\\(\\) == \\(InitJniObjects\\(env, app_context, "
      "analytics_client\\)\\).*The analytics client was null!");
}

class CreateAnalyticsClientTest : public AnalyticsLoggerTest {
 protected:
  // With the system loader as parent, the new loader finds the client class by delegation. Without
  // a parent it cannot reach that class, which gives the failure case.
  jobject NewLoader(bool with_parent) {
    jclass loader_class = env_->FindClass("java/lang/ClassLoader");
    jobject parent =
        with_parent ? env_->CallStaticObjectMethod(
                          loader_class, env_->GetStaticMethodID(loader_class, "getSystemClassLoader",
                                                                "()Ljava/lang/ClassLoader;"))
                    : nullptr;
    jclass path_loader = env_->FindClass("dalvik/system/PathClassLoader");
    return env_->NewObject(
        path_loader,
        env_->GetMethodID(path_loader, "<init>", "(Ljava/lang/String;Ljava/lang/ClassLoader;)V"),
        env_->NewStringUTF("."), parent);
  }
};

TEST_F(CreateAnalyticsClientTest, CreatesTheClientAndReadsTheName) {
  // A null loader takes the factory's default lookup, the other one the lookup through a class
  // loader. The explicit jobject type lets the list mix a null with a reference.
  for (jobject loader : {jobject{nullptr}, NewLoader(true)}) {
    jobject client = nullptr;
    std::string name;
    ASSERT_TRUE(CreateAnalyticsClient(env_, context_, loader, &client, &name).ok());
    // Classes of the same name from different loaders are different types, so this also shows that
    // the loader delegated to its parent.
    EXPECT_TRUE(env_->IsInstanceOf(client, client_class_));
    EXPECT_EQ(name, "com.example.app");
  }
}

TEST_F(CreateAnalyticsClientTest, FailuresSetNoOutput) {
  jfieldID throw_in_constructor =
      env_->GetStaticFieldID(client_class_, "throwInConstructor", "Z");
  jfieldID application_name =
      env_->GetStaticFieldID(client_class_, "applicationName", "Ljava/lang/String;");
  // Each case breaks a single step, in the order in which the factory reaches them: loading the
  // class, constructing the client, reading the name.
  struct Case {
    const char* name;
    bool loader_lacks_class;
    bool throwing_constructor;
    bool null_name;
    const char* message;
  } cases[] = {
      {"loader without the class", true, false, false,
       "The AnalyticsClient class could not be found!"},
      {"throwing constructor", false, true, false,
       "The AnalyticsClient object could not be created!"},
      {"null name", false, false, true, "The app_name string could not be obtained!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switches set below are static fields, so a previous case's setting must be undone first.
    CallStatic("reset", "()V");
    env_->SetStaticBooleanField(client_class_, throw_in_constructor, c.throwing_constructor);
    if (c.null_name) env_->SetStaticObjectField(client_class_, application_name, nullptr);
    jobject client = context_;  // a value the call must leave alone
    std::string name = "untouched";
    const util::Status status = CreateAnalyticsClient(
        env_, context_, c.loader_lacks_class ? NewLoader(false) : nullptr, &client, &name);
    EXPECT_EQ(status.CanonicalCode(), util::error::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(client, context_);
    EXPECT_EQ(name, "untouched");
    // The Java exception of the throwing constructor must have been cleared, or the caller's next
    // JNI call would be invalid.
    EXPECT_FALSE(env_->ExceptionCheck());
  }
}

TEST_F(CreateAnalyticsClientTest, MissingArgumentsAreFatal) {
  jobject client = nullptr;
  std::string name;
  // Each call leaves out one argument and runs in a process of its own. The expected text names
  // the argument whose check failed, so a failure of another check does not pass.
  EXPECT_DEATH(CreateAnalyticsClient(nullptr, context_, nullptr, &client, &name),
               "Check failed: env ");
  EXPECT_DEATH(CreateAnalyticsClient(env_, nullptr, nullptr, &client, &name),
               "Check failed: app_context ");
  EXPECT_DEATH(CreateAnalyticsClient(env_, context_, nullptr, nullptr, &name),
               "Check failed: out_client ");
  EXPECT_DEATH(CreateAnalyticsClient(env_, context_, nullptr, &client, nullptr),
               "Check failed: out_app_name ");
}

TEST(AndroidPlatformChecks, FollowsTheCallingThreadsEglContext) {
  core::AndroidPlatformChecks checks;
  EXPECT_FALSE(checks.HasGlContext());
  // Serves only as a non-null address: the check compares the context with EGL_NO_CONTEXT and does
  // not look inside it.
  int context_object = 0;
  android_stand_in::SetCurrentEglContext(&context_object);
  EXPECT_TRUE(checks.HasGlContext());
  // The context was set on the test's thread only, so another thread must not see one.
  std::thread([&checks] { EXPECT_FALSE(checks.HasGlContext()); }).join();
  // Unbinds the address of the local variable before it goes out of scope and before other tests
  // run on this thread.
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
  EXPECT_FALSE(checks.HasGlContext());
}

}  // namespace
}  // namespace analytics
}  // namespace kx
