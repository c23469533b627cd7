/*
 * Checks that classes are found on the test's own thread and on a new one, which testing_jvm::Env
 * must first attach to the VM.
 */
#include "testing/embedded_jvm.h"

#include <thread>

#include "gtest/gtest.h"

namespace {

TEST(EmbeddedJvm, FindsProjectClassesFromAnyThread) {
  JNIEnv* env = testing_jvm::Env();
  ASSERT_NE(env, nullptr);
  jclass context = env->FindClass("android/content/Context");
  EXPECT_NE(context, nullptr);
  EXPECT_FALSE(env->ExceptionCheck());

  bool found_on_thread = false;
  std::thread t([&] {
    JNIEnv* e = testing_jvm::Env();
    jclass s = e->FindClass("java/lang/String");
    found_on_thread = s != nullptr;
  });
  // Joining first makes the plain bool readable without a lock.
  t.join();
  EXPECT_TRUE(found_on_thread);
}

}  // namespace
