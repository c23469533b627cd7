/*
 * Exercises the JNI port against an embedded JVM, partly through the loader's
 * nativeSetApplicationState entry point. The fixture registers the VM before each of its tests,
 * and the port's state is process-wide, so a loader or context set by one test can still be
 * registered in the next. The helpers create Java objects as local references of the thread
 * running the test, and these are made global where another thread uses them.
 */
#include "surface_jni/vok/port/jni_port.h"

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "surface_jni/vok/jni/native_library_loader.h"
#include "testing/embedded_jvm.h"

namespace vok {
namespace jni {
namespace {

// Runs first in this executable: nothing has registered a VM yet.
TEST(JniPort, NoEnvironmentOrContextBeforeRegistration) {
  std::thread([] { EXPECT_EQ(AttachCurrentThread(), nullptr); }).join();
  EXPECT_EQ(AttachCurrentThread(), nullptr);
  EXPECT_EQ(GetApplicationContext(), nullptr);
}

class JniPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing_jvm::Env();
    // Repeated for each test: the VM and version are simply stored again, while the thread slot is
    // set up by the first call only.
    SetJavaVm(testing_jvm::Vm(), JNI_VERSION_1_6);
  }

  // `signature` selects the constructor and also tells how the variadic arguments are read, so the
  // values passed must match it in number and type.
  jobject NewObject(const char* class_name, const char* signature, ...) {
    jclass clazz = env_->FindClass(class_name);
    jmethodID init = env_->GetMethodID(clazz, "<init>", signature);
    va_list args;
    va_start(args, signature);
    jobject obj = env_->NewObjectV(clazz, init, args);
    va_end(args);
    env_->DeleteLocalRef(clazz);
    return obj;
  }

  jobject NewContext() { return NewObject("android/content/Context", "()V"); }

  // A counting class loader over the system one.
  jobject NewLoader() {
    jclass loader_class = env_->FindClass("java/lang/ClassLoader");
    jobject system = env_->CallStaticObjectMethod(
        loader_class,
        env_->GetStaticMethodID(loader_class, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
    jstring path = env_->NewStringUTF(".");
    return NewObject("dalvik/system/PathClassLoader",
                     "(Ljava/lang/String;Ljava/lang/ClassLoader;)V", path, system);
  }

  // The names this loader was asked for, in order, as its Java requests() method reports them.
  std::vector<std::string> Requests(jobject loader) {
    jclass clazz = env_->GetObjectClass(loader);
    auto names = static_cast<jobjectArray>(env_->CallObjectMethod(
        loader, env_->GetMethodID(clazz, "requests", "()[Ljava/lang/String;")));
    return testing_jvm::ToStrings(env_, names);
  }

  JNIEnv* env_ = nullptr;
};

// The result is a global reference because the thread's local ones end when it detaches; the
// caller deletes it.
jobject CurrentJavaThread(JNIEnv* env) {
  jclass thread_class = env->FindClass("java/lang/Thread");
  jobject thread = env->CallStaticObjectMethod(
      thread_class, env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;"));
  return env->NewGlobalRef(thread);
}

bool IsAlive(JNIEnv* env, jobject thread) {
  jclass thread_class = env->FindClass("java/lang/Thread");
  return env->CallBooleanMethod(thread, env->GetMethodID(thread_class, "isAlive", "()Z"));
}

TEST_F(JniPortTest, RegistrationHandsTheVmToTheLoggingPort) {
  EXPECT_EQ(port::GetJavaVm(), testing_jvm::Vm());
}

// Thread.isAlive on the Java side shows, after the native thread has ended, whether it was
// detached.
TEST_F(JniPortTest, DetachesAtExitOnlyTheThreadsItAttached) {
  jobject attached_here = nullptr;
  std::thread([&] {
    JNIEnv* env = AttachCurrentThread();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(AttachCurrentThread(), env);
    attached_here = CurrentJavaThread(env);
  }).join();
  ASSERT_NE(attached_here, nullptr);
  // join returns only after the thread's slot destructor has run, so the detach is already
  // visible.
  EXPECT_FALSE(IsAlive(env_, attached_here));

  jobject attached_before = nullptr;
  std::thread([&] {
    JNIEnv* own = nullptr;
    // Attaching outside the port means GetEnv succeeds in the call below and the slot stays empty,
    // so nothing detaches this thread and its Java object still counts as alive.
    ASSERT_EQ(testing_jvm::Vm()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&own),
                                                             nullptr),
              JNI_OK);
    EXPECT_EQ(AttachCurrentThread(), own);
    attached_before = CurrentJavaThread(own);
  }).join();
  ASSERT_NE(attached_before, nullptr);
  EXPECT_TRUE(IsAlive(env_, attached_before));
  env_->DeleteGlobalRef(attached_here);
  env_->DeleteGlobalRef(attached_before);
}

TEST_F(JniPortTest, ClassLookupOrderWithARegisteredLoader) {
  jobject loader = NewLoader();
  Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(env_, nullptr, loader,
                                                                          NewContext());
  android_stand_in::ScopedLogCapture capture;

  EXPECT_TRUE(FindJavaClass(env_, "java/lang/Integer"));
  EXPECT_TRUE(FindJavaClass(env_, "android/content/Context"));
  // FindClass found both names, so the loader was not asked.
  EXPECT_TRUE(Requests(loader).empty());

  EXPECT_TRUE(FindJavaClass(env_, "com/zentor/vr/fibrel/ExternalSurfaceManager"));
  EXPECT_EQ(Requests(loader),
            std::vector<std::string>{"com/zentor/vr/fibrel/ExternalSurfaceManager"});

  // Misses: each path is tried, and no exception is left behind.
  EXPECT_FALSE(FindJavaClass(env_, "com/zentor/Missing"));
  EXPECT_FALSE(env_->ExceptionCheck());
  EXPECT_FALSE(FindJavaClass(env_, "java/lang/Missing"));
  EXPECT_FALSE(env_->ExceptionCheck());
  EXPECT_EQ(Requests(loader),
            (std::vector<std::string>{"com/zentor/vr/fibrel/ExternalSurfaceManager",
                                      "com/zentor/Missing", "java/lang/Missing"}));
  EXPECT_TRUE(capture.Contains(6, "Could not find class com/zentor/Missing using custom class "
                                  "loader."));
  EXPECT_TRUE(capture.Contains(6, "Could not find class java/lang/Missing using custom class "
                                  "loader."));
}

TEST_F(JniPortTest, SameContextKeepsItsReferenceAnotherReplacesIt) {
  jobject loader = NewLoader();
  jobject first = NewContext();
  Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(env_, nullptr, loader,
                                                                          first);
  // Compared by pointer below: an unchanged handle shows that the second call did not make a new
  // weak reference.
  const jobject kept = GetApplicationContext();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(env_->GetObjectRefType(kept), JNIWeakGlobalRefType);
  Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(env_, nullptr, loader,
                                                                          first);
  EXPECT_EQ(GetApplicationContext(), kept);

  jobject second = NewContext();
  Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(env_, nullptr, loader,
                                                                          second);
  ASSERT_NE(GetApplicationContext(), nullptr);
  // IsSameObject is needed here, as a weak and a local reference to one object are different
  // handles.
  EXPECT_TRUE(env_->IsSameObject(GetApplicationContext(), second));
  EXPECT_FALSE(env_->IsSameObject(GetApplicationContext(), first));

  // Null differs from the live context, so the old reference is dropped and nothing takes its
  // place.
  Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(env_, nullptr, loader,
                                                                          nullptr);
  EXPECT_EQ(GetApplicationContext(), nullptr);
}

// The loader is replaced while other threads look classes up through it: each lookup must see
// either loader, never a deleted reference.
TEST_F(JniPortTest, LoaderReplacedWhileClassesAreLookedUp) {
  constexpr int kRounds = 300;
  std::vector<jobject> loaders;
  // Local references are valid only on their own thread, so the loaders and the context are made
  // global for the replacer.
  for (int i = 0; i < 2; ++i) loaders.push_back(env_->NewGlobalRef(NewLoader()));
  jobject context = env_->NewGlobalRef(NewContext());
  std::mutex mutex;
  std::condition_variable cv;
  int ready = 0;
  // A start gate for two threads: the first waits with ready at 1, the second raises it to 2 and
  // wakes it, so neither loop starts before both threads are attached.
  auto start_together = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++ready;
    cv.notify_all();
    cv.wait(lock, [&] { return ready == 2; });
  };
  std::thread replacer([&] {
    JNIEnv* env = AttachCurrentThread();
    start_together();
    for (int i = 0; i < kRounds; ++i) {
      // i % 2 swaps the loader in every round (0, 1, 0, 1), while after the first round the
      // unchanged context takes the early return in SetApplicationState.
      Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(
          env, nullptr, loaders[i % 2], context);
    }
  });
  // Written only by the finder and read after join, so it needs no lock.
  int found = 0;
  std::thread finder([&] {
    JNIEnv* env = AttachCurrentThread();
    start_together();
    for (int i = 0; i < kRounds; ++i) {
      // The temporary reference is deleted at the end of the statement, so local references do not
      // pile up over the 300 rounds.
      if (FindJavaClass(env, "com/zentor/vr/fibrel/ExternalSurfaceManager")) ++found;
    }
  });
  replacer.join();
  finder.join();
  EXPECT_EQ(found, kRounds);
  for (jobject loader : loaders) env_->DeleteGlobalRef(loader);
  env_->DeleteGlobalRef(context);
}

TEST_F(JniPortTest, JniExceptionIsDescribedLoggedAndCleared) {
  android_stand_in::ScopedLogCapture capture;
  CheckForJniException(env_);
  EXPECT_TRUE(capture.Entries().empty());
  env_->ThrowNew(env_->FindClass("java/lang/IllegalStateException"), "boom");
  CheckForJniException(env_);
  EXPECT_FALSE(env_->ExceptionCheck());
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_NE(capture.Entries()[0].text.find("] JNI Exception"), std::string::npos);
}

TEST_F(JniPortTest, AdoptionFollowsTheReferenceType) {
  jobject local = NewContext();
  jobject global = env_->NewGlobalRef(local);
  jobject weak = env_->NewWeakGlobalRef(local);
  {
    // Adopt consumes what it is given, so a, b and c get fresh references. `local` must survive
    // for the comparisons below, while `weak` and `global` are given away for good.
    auto a = ScopedJavaLocalRef<jobject>::Adopt(env_, env_->NewLocalRef(local));
    auto b = ScopedJavaLocalRef<jobject>::Adopt(env_, env_->NewGlobalRef(local));
    auto c = ScopedJavaGlobalRef<jobject>::Adopt(env_, env_->NewLocalRef(local));
    auto d = ScopedJavaGlobalRef<jobject>::Adopt(env_, weak);
    auto e = ScopedJavaGlobalRef<jobject>::Adopt(env_, global);
    EXPECT_EQ(env_->GetObjectRefType(a.get()), JNILocalRefType);
    EXPECT_EQ(env_->GetObjectRefType(b.get()), JNILocalRefType);
    EXPECT_EQ(env_->GetObjectRefType(c.get()), JNIGlobalRefType);
    EXPECT_EQ(env_->GetObjectRefType(d.get()), JNIGlobalRefType);
    // A global reference is taken over without a copy, so even the handle is unchanged.
    EXPECT_EQ(e.get(), global);
    for (jobject o : {a.get(), b.get(), c.get(), d.get(), e.get()}) {
      EXPECT_TRUE(env_->IsSameObject(o, local));
    }
  }
  EXPECT_FALSE(ScopedJavaLocalRef<jobject>::Adopt(env_, nullptr));
}

TEST_F(JniPortTest, LocalReferenceDeletedOnAnotherThreadDies) {
  // The threadsafe style runs the death test in a re-executed process, since forking one that
  // already has JVM threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reset on the new thread attaches it and gets a different environment, so the check fails
  // before DeleteLocalRef is reached.
  EXPECT_DEATH(
      {
        android_stand_in::EchoLogTo(stderr);
        SetJavaVm(testing_jvm::Vm(), JNI_VERSION_1_6);
        auto* ref = new ScopedJavaLocalRef<jobject>(testing_jvm::Env(), NewContext());
        std::thread([ref] { ref->Reset(); }).join();
      },
      "CHECK failed: expression='\\(env_\\) == \\(env\\)' Deleting local reference from a "
      "thread different from the one used to acquire it.");
}

}  // namespace
}  // namespace jni
}  // namespace vok
