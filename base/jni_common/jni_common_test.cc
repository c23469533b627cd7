/*
 * Tests the JNI helpers in two ways. The JniHelperTest fixture copies the embedded VM's function
 * tables, replaces a few entries with functions that script results and count calls, and hands the
 * helpers the fake pointers; the other tests use the embedded VM directly or pass null. The
 * replacement functions reach the fixture's state through g_fake, which SetUp sets and TearDown
 * clears. Log lines are checked through ScopedLogCapture, and printed Java exceptions through
 * captured standard error.
 */
#include "base/jni_common/jni_common.h"

#include <functional>
#include <string>
#include <thread>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "testing/embedded_jvm.h"

namespace jni_common {
namespace {

// Android priority of an ERROR line: severity 2 maps to index 3 - 2 = 1 of {7, 6, 5, 4, 3, 2},
// which is 6.
constexpr int kError = 6;

// A VM and an environment whose every call goes to the embedded VM, except the few that a test
// scripts or counts. HotSpot finds the thread from the real env pointer, so calls are forwarded
// with the real pointers.
struct Fake {
  // vm and env point at the tables inside the same object once SetUp has run, so a wired Fake must
  // stay where it is; a copy would still use the old tables.
  JNIInvokeInterface_ vm_table;
  JavaVM_ vm;
  JNINativeInterface_ env_table;
  JNIEnv_ env;
  JavaVM* real_vm = nullptr;
  // Rewritten by each forwarded GetEnv call, so that the push and pop functions use the pointer
  // the real VM last gave.
  JNIEnv* real_env = nullptr;

  jint get_env_result = JNI_OK;  // scripted, unless forwarded
  bool forward_get_env = true;
  jint attach_result = JNI_OK;
  jint detach_result = JNI_OK;
  jint push_result = JNI_OK;
  // Takes the place of the VM's own pending state: the three exception functions are replaced, so
  // a real Java exception does not show here.
  bool exception_pending = false;
  int attaches = 0, detaches = 0, pushes = 0, pops = 0, describes = 0, clears = 0;
};

// Not owned. Non-null between SetUp and TearDown of a JniHelperTest, and the Fake functions
// dereference it unchecked.
Fake* g_fake = nullptr;

jint FakeGetEnv(JavaVM*, void** penv, jint version) {
  if (g_fake->forward_get_env) {
    // The real pointer is kept in real_env while the caller receives the fake one, so that the
    // helper's later calls go through env_table.
    jint r = g_fake->real_vm->GetEnv(reinterpret_cast<void**>(&g_fake->real_env), version);
    *penv = r == JNI_OK ? &g_fake->env : nullptr;
    return r;
  }
  *penv = g_fake->get_env_result == JNI_OK ? &g_fake->env : nullptr;
  return g_fake->get_env_result;
}
// Scripted without touching the real VM: the test's thread stays as it was, and the helper merely
// believes it attached.
jint FakeAttach(JavaVM*, void** penv, void*) {
  ++g_fake->attaches;
  *penv = g_fake->attach_result == JNI_OK ? &g_fake->env : nullptr;
  return g_fake->attach_result;
}
// Not forwarded, because a real detach would act on the test's own thread.
jint FakeDetach(JavaVM*) {
  ++g_fake->detaches;
  return g_fake->detach_result;
}
jint FakePush(JNIEnv*, jint capacity) {
  ++g_fake->pushes;
  // A scripted failure pushes no real frame, so a pop after it would unbalance the embedded VM's
  // frames.
  if (g_fake->push_result != JNI_OK) return g_fake->push_result;
  return g_fake->real_env->PushLocalFrame(capacity);
}
jobject FakePop(JNIEnv*, jobject result) {
  ++g_fake->pops;
  // The real pop matches the real push, keeping the frame stack as it was before the test.
  return g_fake->real_env->PopLocalFrame(result);
}
jboolean FakeExceptionCheck(JNIEnv*) { return g_fake->exception_pending; }
void FakeDescribe(JNIEnv*) { ++g_fake->describes; }
void FakeClear(JNIEnv*) {
  ++g_fake->clears;
  g_fake->exception_pending = false;
}
// Follows the JNI contract for a failed allocation: a null return together with a pending
// exception.
jbyteArray FakeNewByteArrayOutOfMemory(JNIEnv*, jsize) {
  g_fake->exception_pending = true;
  return nullptr;
}
// Reaching this means the null check after NewByteArray was skipped, so the call itself fails the
// test.
void FakeSetByteArrayRegion(JNIEnv*, jbyteArray, jsize, jsize, const jbyte*) {
  ADD_FAILURE() << "copied into a missing array";
}

// Wires a Fake to the embedded VM. Entries left unreplaced receive the fake pointer, from which
// HotSpot cannot find its thread, so a test that makes further calls through the fake env must
// replace those entries too, as the byte array test does.
class JniHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.real_vm = testing_jvm::Vm();
    fake_.real_env = testing_jvm::Env();
    // The whole table is copied before entries are replaced; patching the real table instead would
    // change the VM for other tests.
    fake_.vm_table = *fake_.real_vm->functions;
    fake_.vm_table.GetEnv = FakeGetEnv;
    fake_.vm_table.AttachCurrentThread = FakeAttach;
    fake_.vm_table.DetachCurrentThread = FakeDetach;
    fake_.vm.functions = &fake_.vm_table;
    fake_.env_table = *fake_.real_env->functions;
    fake_.env_table.PushLocalFrame = FakePush;
    fake_.env_table.PopLocalFrame = FakePop;
    fake_.env_table.ExceptionCheck = FakeExceptionCheck;
    fake_.env_table.ExceptionDescribe = FakeDescribe;
    fake_.env_table.ExceptionClear = FakeClear;
    fake_.env.functions = &fake_.env_table;
    g_fake = &fake_;
  }
  // Clears the pointer before fake_ is destroyed with the fixture.
  void TearDown() override { g_fake = nullptr; }

  Fake fake_;
};

TEST(JniHelperOnVm, NativeThreadIsAttachedForTheBlockOnly) {
  JavaVM* vm = testing_jvm::Vm();
  bool had_env = false, usable = false;
  jint after = JNI_OK;
  // A new std::thread starts unattached, so this takes the real attach path. Results go into
  // locals and are checked after the join.
  std::thread worker([&] {
    {
      JniHelper jni(vm, JNI_VERSION_1_6, __LINE__);
      had_env = jni.env() != nullptr;
      if (had_env) usable = jni.env()->FindClass("java/lang/String") != nullptr;
    }
    JNIEnv* env = nullptr;
    // Runs after the inner block has destroyed the helper; JNI_EDETACHED shows that the destructor
    // detached the thread.
    after = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  });
  worker.join();
  EXPECT_TRUE(had_env);
  EXPECT_TRUE(usable);
  EXPECT_EQ(after, JNI_EDETACHED);
}

TEST_F(JniHelperTest, AttachedThreadGetsALocalFrameWithoutAttach) {
  {
    JniHelper jni(&fake_.vm, JNI_VERSION_1_6, __LINE__);
    ASSERT_EQ(jni.env(), &fake_.env);
    // One push and no pop while the helper lives; the pop is counted after the block ends.
    EXPECT_EQ(fake_.pushes, 1);
    EXPECT_EQ(fake_.pops, 0);
  }
  EXPECT_EQ(fake_.pops, 1);
  EXPECT_EQ(fake_.attaches, 0);
  EXPECT_EQ(fake_.detaches, 0);
  JNIEnv* env = nullptr;
  // Asks the real VM, since the fake counters alone would not show that the thread is still
  // attached.
  EXPECT_EQ(fake_.real_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6), JNI_OK);
}

TEST_F(JniHelperTest, FailuresGiveNullEnvAndTheirLine) {
  // One row for each way the constructor can fail. The first three results are scripted into
  // GetEnv, AttachCurrentThread and PushLocalFrame; expected is searched for as a substring,
  // because the logged line begins with file and line.
  struct Case {
    const char* name;
    jint get_env, attach, push;
    bool pending;
    std::string expected;
  } cases[] = {
      {"get env", JNI_EVERSION, JNI_OK, JNI_OK, false,
       "JniHelper: couldn't get env. (Called from line 77.)"},
      {"attach", JNI_EDETACHED, JNI_ERR, JNI_OK, false,
       "JniHelper: couldn't attach current thread. (Called from line 77.)"},
      {"push", JNI_OK, JNI_OK, JNI_ENOMEM, true, "JniHelper: failed to push local frame."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, GetEnv would ask the real VM and succeed, and the scripted result would be
    // ignored.
    fake_.forward_get_env = false;
    fake_.get_env_result = c.get_env;
    fake_.attach_result = c.attach;
    fake_.push_result = c.push;
    fake_.exception_pending = c.pending;
    // The fixture is shared by the rows, so counts from one row must not leak into the next.
    fake_.pops = fake_.detaches = fake_.describes = fake_.clears = 0;
    android_stand_in::ScopedLogCapture capture;
    {
      // The 77 reappears in the first two expected texts; the push message carries no caller line.
      JniHelper jni(&fake_.vm, JNI_VERSION_1_6, 77);
      EXPECT_EQ(jni.env(), nullptr);
    }
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].priority, kError);
    EXPECT_NE(capture.Entries()[0].text.find(c.expected), std::string::npos)
        << capture.Entries()[0].text;
    // After a failed constructor env_ is null and attached_ is false, so the destructor must undo
    // nothing.
    EXPECT_EQ(fake_.pops, 0);
    EXPECT_EQ(fake_.detaches, 0);
    // Only the push row starts with an exception pending, and there it is printed once and cleared
    // once.
    EXPECT_EQ(fake_.describes, c.pending ? 1 : 0);
    EXPECT_EQ(fake_.clears, c.pending ? 1 : 0);
    EXPECT_FALSE(fake_.exception_pending);
  }
}

TEST_F(JniHelperTest, FailedDetachIsLogged) {
  fake_.forward_get_env = false;
  fake_.get_env_result = JNI_EDETACHED;
  fake_.detach_result = JNI_ERR;
  android_stand_in::ScopedLogCapture capture;
  {
    JniHelper jni(&fake_.vm, JNI_VERSION_1_6, 12);
    EXPECT_NE(jni.env(), nullptr);
  }
  EXPECT_EQ(fake_.attaches, 1);
  EXPECT_EQ(fake_.detaches, 1);
  EXPECT_TRUE(capture.Contains(kError, "~JniHelper: couldn't detach thread. (Called from line 12.)"));
}

TEST_F(JniHelperTest, ByteArrayOutOfJavaMemoryIsNullWithTheErrorPending) {
  fake_.env_table.NewByteArray = FakeNewByteArrayOutOfMemory;
  fake_.env_table.SetByteArrayRegion = FakeSetByteArrayRegion;
  EXPECT_EQ(bytes_util::ToJavaByteArray(&fake_.env, "abc"), nullptr);
  // Unlike the lookups, ToJavaByteArray leaves the exception for its caller.
  EXPECT_TRUE(fake_.exception_pending);
}

TEST(JniHelperDeathTest, NullVm) {
  // CHECK_NOTNULL sits in the constructor's initializer list, so the process dies before GetEnv is
  // called on the null VM.
  EXPECT_DEATH({ JniHelper jni(nullptr, JNI_VERSION_1_6, 1); }, "'vm' Must be non NULL");
}

TEST(JniUtil, ClearPendingJavaExceptionClearsOnlyWhatIsPending) {
  JNIEnv* env = testing_jvm::Env();
  EXPECT_FALSE(ClearPendingJavaException(env));
  // ThrowNew returns 0 once the exception is pending. The calls before and after it cover the case
  // with nothing to clear.
  ASSERT_EQ(env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "pending"), 0);
  EXPECT_TRUE(ClearPendingJavaException(env));
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_FALSE(ClearPendingJavaException(env));
}

TEST(JniUtil, LoadClassOfAMissingClass) {
  JNIEnv* env = testing_jvm::Env();
  android_stand_in::ScopedLogCapture capture;
  EXPECT_EQ(class_util::LoadClass(env, "no/Such"), nullptr);
  EXPECT_FALSE(env->ExceptionCheck());
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_TRUE(capture.Contains(kError, "Failed to load Java class no/Such"));

  // A null name returns before FindClass and logs nothing, so the entry count stays at 1.
  EXPECT_EQ(class_util::LoadClass(env, nullptr), nullptr);
  EXPECT_EQ(capture.Entries().size(), 1u);
  jclass found = class_util::LoadClass(env, "android/content/Context");
  EXPECT_NE(found, nullptr);
  env->DeleteLocalRef(found);
}

TEST(JniUtil, LoadClassWithClassLoader) {
  JNIEnv* env = testing_jvm::Env();
  jclass loader_class = env->FindClass("dalvik/system/PathClassLoader");
  ASSERT_NE(loader_class, nullptr);
  jmethodID init = env->GetMethodID(loader_class, "<init>",
                                    "(Ljava/lang/String;Ljava/lang/ClassLoader;)V");
  jmethodID get_loader =
      env->GetMethodID(env->FindClass("java/lang/Class"), "getClassLoader",
                       "()Ljava/lang/ClassLoader;");
  // Called on the PathClassLoader class object itself, so the parent is the loader that defined
  // that class.
  jobject parent = env->CallObjectMethod(loader_class, get_loader);
  jobject loader = env->NewObject(loader_class, init, env->NewStringUTF(""), parent);
  ASSERT_NE(loader, nullptr);

  android_stand_in::ScopedLogCapture capture;
  jclass context = class_util::LoadClassWithClassLoader(env, "android/content/Context", loader);
  ASSERT_NE(context, nullptr);
  // Both routes must give the same class, not merely one of the same name.
  EXPECT_TRUE(env->IsSameObject(context, env->FindClass("android/content/Context")));

  EXPECT_EQ(class_util::LoadClassWithClassLoader(env, "android/content/Context", nullptr), nullptr);
  EXPECT_EQ(class_util::LoadClassWithClassLoader(env, nullptr, loader), nullptr);
  // Still empty after one successful load and two null arguments: none of these logs.
  EXPECT_TRUE(capture.Entries().empty());

  EXPECT_EQ(class_util::LoadClassWithClassLoader(env, "no/Such", loader), nullptr);
  EXPECT_FALSE(env->ExceptionCheck());
  // A single entry shows that finding ClassLoader and its findClass method succeeded and that only
  // the last step failed.
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_TRUE(
      capture.Contains(kError, "Failed to find class no/Such using custom class loader."));
}

TEST(JniUtil, MissingMembersArePrintedClearedAndNull) {
  JNIEnv* env = testing_jvm::Env();
  jclass string_class = env->FindClass("java/lang/String");
  ASSERT_NE(string_class, nullptr);
  // Members that do exist come first, so the nulls below can be put down to the missing names.
  EXPECT_NE(method_util::GetStaticMethodId(env, string_class, "valueOf", "(I)Ljava/lang/String;"),
            nullptr);
  EXPECT_NE(method_util::GetMethodId(env, string_class, "length", "()I"), nullptr);
  EXPECT_NE(field_util::GetStaticFieldId(env, string_class, "CASE_INSENSITIVE_ORDER",
                                         "Ljava/util/Comparator;"),
            nullptr);

  struct Case {
    const char* what;
    // Held as a function so that the lookup runs after the capture of standard error has begun.
    std::function<bool()> lookup_is_null;
    const char* error;
  } cases[] = {
      {"static method",
       [&] { return method_util::GetStaticMethodId(env, string_class, "noSuch", "()V") == nullptr; },
       "java.lang.NoSuchMethodError"},
      {"method",
       [&] { return method_util::GetMethodId(env, string_class, "noSuch", "()V") == nullptr; },
       "java.lang.NoSuchMethodError"},
      {"static field",
       [&] { return field_util::GetStaticFieldId(env, string_class, "noSuch", "I") == nullptr; },
       "java.lang.NoSuchFieldError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const bool is_null = c.lookup_is_null();
    // Capture ends before the expectations, so their own failure messages are not swallowed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_null);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // One null argument for each of the three lookups, a different one each time.
  EXPECT_EQ(method_util::GetStaticMethodId(env, nullptr, "valueOf", "(I)Ljava/lang/String;"),
            nullptr);
  EXPECT_EQ(method_util::GetMethodId(env, string_class, nullptr, "()I"), nullptr);
  EXPECT_EQ(field_util::GetStaticFieldId(env, string_class, "x", nullptr), nullptr);
}

TEST(JniUtil, StringsAndBytes) {
  JNIEnv* env = testing_jvm::Env();
  EXPECT_EQ(jstring_util::ToStdString(env, nullptr), "");
  // The accented letter is the two bytes c3 a9 in modified UTF-8 just as in standard UTF-8, so the
  // text returns unchanged.
  jstring text = env->NewStringUTF("caf\xc3\xa9 fingerprint");
  EXPECT_EQ(jstring_util::ToStdString(env, text), "caf\xc3\xa9 fingerprint");

  // The explicit length 5 keeps the embedded zero bytes; without it the string would end at the
  // first one and be empty.
  const std::string bytes("\x00\x01\xff\x00z", 5);
  jbyteArray array = bytes_util::ToJavaByteArray(env, bytes);
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(env->GetArrayLength(array), 5);
  std::string back(5, '?');
  env->GetByteArrayRegion(array, 0, 5, reinterpret_cast<jbyte*>(&back[0]));
  EXPECT_EQ(back, bytes);

  // An empty input gives an array of length 0, which callers can tell from the null of a failure.
  jbyteArray empty = bytes_util::ToJavaByteArray(env, "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(env->GetArrayLength(empty), 0);
}

TEST(JniUtilDeathTest, NullEnv) {
  // The text is null too, yet this dies: env is checked before the shortcut for null text.
  EXPECT_DEATH(jstring_util::ToStdString(nullptr, nullptr), "'env' Must be non NULL");
  EXPECT_DEATH(bytes_util::ToJavaByteArray(nullptr, "x"), "'env' Must be non NULL");
}

}  // namespace
}  // namespace jni_common
