/*
 * Calls the loader's JNI entry points directly, with a test JVM's environment and a null class
 * argument, which they ignore. Open and Close wrap those calls, and the tests check failed opens,
 * counted reopens and refused handles.
 */
#include "surface_jni/vok/jni/native_library_loader.h"

#include <dlfcn.h>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "testing/embedded_jvm.h"

namespace {

jlong Open(JNIEnv* env, const char* path) {
  jstring text = path == nullptr ? nullptr : env->NewStringUTF(path);
  const jlong handle = Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeDlopen(env, nullptr, text);
  if (text != nullptr) env->DeleteLocalRef(text);
  return handle;
}

bool Close(JNIEnv* env, jlong handle) {
  return Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeDlclose(env, nullptr, handle);
}

TEST(NativeLibraryLoader, MissingLibraryGivesNoHandle) {
  EXPECT_EQ(Open(testing_jvm::Env(), "libveltro_missing_for_test.so"), 0);
}

TEST(NativeLibraryLoader, OpenGivesTheSameHandleAndEachOpenClosesOnce) {
  JNIEnv* env = testing_jvm::Env();
  const jlong first = Open(env, "libm.so.6");
  ASSERT_NE(first, 0);
  // The library is already open, so this raises the handle's count to 2 and both closes below
  // succeed; the third finds no entry.
  EXPECT_EQ(Open(env, "libm.so.6"), first);
  EXPECT_NE(dlsym(reinterpret_cast<void*>(first), "cos"), nullptr);
  EXPECT_TRUE(Close(env, first));
  EXPECT_TRUE(Close(env, first));
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(Close(env, first));
  EXPECT_TRUE(capture.Contains(6, "is not an open library handle."));
}

// dlclose would crash on these; the loader must refuse them.
TEST(NativeLibraryLoader, CloseRefusesValuesItDidNotGiveOut) {
  JNIEnv* env = testing_jvm::Env();
  // A live handle, but opened around the loader, so it is absent from the loader's table and must
  // be refused like the made-up values.
  void* not_ours = dlopen("libdl.so.2", RTLD_NOW);
  ASSERT_NE(not_ours, nullptr);
  for (jlong bogus : {jlong{0}, jlong{0x1234}, jlong{-1},
                      static_cast<jlong>(reinterpret_cast<intptr_t>(not_ours))}) {
    SCOPED_TRACE(bogus);
    EXPECT_FALSE(Close(env, bogus));
  }
  dlclose(not_ours);
}

}  // namespace
