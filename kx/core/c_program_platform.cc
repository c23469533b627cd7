// The platform under c_program.c: what Android does for an app on a phone, here on the stand-in.
// It starts the Java VM and loads the library, makes a GL context current on the render thread,
// and once the session has resumed (the camera opened) replays the built-in sequence into the
// stand-in camera and sensors in real time while it calls the app's frame callback. Exits 0 only
// when the app anchored on the floor and every frame and IMU sample went out.

#include <jni.h>

#include <cstdint>
#include <cstdio>

#include "kx/core/testing/c_program_support.h"

extern "C" {
int AppStart(JNIEnv* env, jobject context, jobject class_loader, int32_t display_width,
             int32_t display_height);
int AppDrawFrame(void);
int AppStop(void);
}

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
// Frames drawn after the feed's end, so the last frames are processed (each update waits up to
// 66 ms for an image).
constexpr int kDrawsAfterTheEnd = 30;

}  // namespace

int main() {
  JNIEnv* env = KxTestJvm();
  jobject context = KxTestNewContext(env), class_loader = KxTestNewClassLoader(env);
  if (KxTestRegisterLibrary(env, class_loader, context) != 0) return 1;  // System.loadLibrary
  if (KxTestPrepareReplay(env, nullptr) != 0) return 1;
  KxTestSetEglContextCurrent(1);
  if (AppStart(env, context, class_loader, kWidth, kHeight) != 0) return 1;
  KxTestStartReplay();

  int drawn = 0, after_the_end = 0;
  while ((drawn = AppDrawFrame()) == 0) {
    if (KxTestReplayEnded() && ++after_the_end > kDrawsAfterTheEnd) break;
  }
  const int fed = KxTestFinishReplay();
  const int stopped = AppStop();
  KxTestSetEglContextCurrent(0);
  if (drawn == 0) std::fprintf(stderr, "FAILED: the centre hit test never met the floor\n");
  if (fed != 0) std::fprintf(stderr, "FAILED: the replay\n");
  return drawn == 1 && fed == 0 && stopped == 0 ? 0 : 1;
}
