/*
 * Drives Cameras, with its default surfaces, against a simulated camera device and an embedded
 * Java VM. Each test attaches a surface to camera "0", binds it to a GL texture, starts the
 * camera, and then pushes frames one at a time with a flush after each. Results are checked from
 * the listener calls, the texture updates and the calls logged by the Java manager.
 */
#include "kx/infrastructure/platform_external_surfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "kx/infrastructure/cameras.h"
#include "surface_jni/vok/testing/external_surface_testing.h"
#include "testing/embedded_jvm.h"

namespace kx {
namespace infrastructure {
namespace {

class PlatformSurfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    android_stand_in::ResetCameraDevice();
    env_ = testing_jvm::Env();
    manager_class_ = vok::testing::PrepareExternalSurfaces(env_);
    // A fatal failure here makes gtest skip the test body, so JavaCalls never runs with a null
    // class.
    ASSERT_NE(manager_class_, nullptr);
  }

  // Asks the Java class for its last instance rather than going through Cameras, so the log can
  // still be read after DetachAll. A manager must have been made first.
  std::vector<std::string> JavaCalls() {
    jobject manager = env_->CallStaticObjectMethod(
        manager_class_, env_->GetStaticMethodID(manager_class_, "lastInstance",
                                                "()Lcom/zentor/vr/fibrel/ExternalSurfaceManager;"));
    auto calls = static_cast<jobjectArray>(env_->CallObjectMethod(
        manager, env_->GetMethodID(manager_class_, "calls", "()[Ljava/lang/String;")));
    return testing_jvm::ToStrings(env_, calls);
  }

  JNIEnv* env_ = nullptr;
  jclass manager_class_ = nullptr;
};

// A camera frame reaches the Java surface, its frame listener calls back, and the texture update
// reports its timestamp once; DetachAll gives the window back and shuts the Java manager down.
// The stand-in's observer hears of the frame before the listener does (replays count an update's
// time from it).
TEST_F(PlatformSurfacesTest, CameraFramesReachTheTextureThroughJava) {
  Cameras cameras;
  ASSERT_TRUE(cameras.Initialize().ok());
  // Atomic because the listener counts on the camera's callback thread while the test thread
  // reads.
  std::atomic<int> frames{0};
  std::vector<std::pair<int64_t, int>> observed;  // timestamp, listener calls by then
  android_stand_in::SetSurfaceFrameObserver(
      [&](int64_t timestamp_ns) { observed.emplace_back(timestamp_ns, frames.load()); });
  auto surface = cameras.AttachSurfaceTexture("0", {640, 480, 0, 0}, [&] { ++frames; });
  ASSERT_TRUE(surface.ok());
  const int32_t id = surface.ValueOrDie();
  ASSERT_TRUE(cameras.GlAttachTexture(id, 7).ok());
  ASSERT_TRUE(cameras.StartCamera("0").ok());

  android_stand_in::SimFrame frame;
  frame.timestamp_ns = 5000;
  android_stand_in::PushFrame("0", frame);
  android_stand_in::FlushCameraDevice();
  EXPECT_EQ(frames, 1);
  // The 0 beside 5000 is the listener count when the observer ran: had the listener come first,
  // the pair would be {5000, 1}.
  EXPECT_EQ(observed, (std::vector<std::pair<int64_t, int>>{{5000, 0}}));
  EXPECT_EQ(cameras.UpdateTexImage(id).ValueOrDie(), 5000);
  // No frame was pushed since the last update, so this one fails; the message carries the 7 given
  // to GlAttachTexture.
  auto again = cameras.UpdateTexImage(id);
  EXPECT_EQ(again.status().error_message(), "Failed to receive an update for texture. surface_id=" +
                                                std::to_string(id) + " texture_id=7");

  EXPECT_TRUE(cameras.StopCamera("0").ok());
  cameras.DetachAll();
  EXPECT_EQ(android_stand_in::WindowReferences(), 0);
  const std::vector<std::string> calls = JavaCalls();
  ASSERT_FALSE(calls.empty());
  // Only the two ends of the log are fixed, so calls in between may change without breaking the
  // test.
  EXPECT_EQ(calls.front(), "<init>");
  EXPECT_EQ(calls.back(), "shutdown");
}

// The frame listener of every frame runs on the camera's callback thread as one and the same
// Java thread: no thread is made, attached or detached per frame.
TEST_F(PlatformSurfacesTest, FrameListenerRunsOnOneJavaThreadForEveryFrame) {
  Cameras cameras;
  ASSERT_TRUE(cameras.Initialize().ok());
  std::vector<std::thread::id> threads;
  std::vector<jobject> java_threads;
  auto surface = cameras.AttachSurfaceTexture("0", {640, 480, 0, 0}, [&] {
    threads.push_back(std::this_thread::get_id());
    JNIEnv* env = nullptr;
    // GetEnv does not attach the thread, so a listener running outside Java shows up as a null
    // entry instead of being hidden by an attach.
    if (testing_jvm::Vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
      java_threads.push_back(nullptr);
      return;
    }
    jclass thread_class = env->FindClass("java/lang/Thread");
    jobject current = env->CallStaticObjectMethod(
        thread_class,
        env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;"));
    // A local reference is valid only on the thread that made it; the comparison below happens on
    // the test thread and needs a global one.
    java_threads.push_back(env->NewGlobalRef(current));
    env->DeleteLocalRef(current);
    env->DeleteLocalRef(thread_class);
  });
  ASSERT_TRUE(surface.ok());
  ASSERT_TRUE(cameras.GlAttachTexture(surface.ValueOrDie(), 7).ok());
  ASSERT_TRUE(cameras.StartCamera("0").ok());
  for (int64_t timestamp_ns : {1000, 2000, 3000}) {
    android_stand_in::SimFrame frame;
    frame.timestamp_ns = timestamp_ns;
    android_stand_in::PushFrame("0", frame);
    android_stand_in::FlushCameraDevice();
  }
  EXPECT_TRUE(cameras.StopCamera("0").ok());
  cameras.DetachAll();

  ASSERT_EQ(threads.size(), 3u);
  ASSERT_EQ(java_threads.size(), 3u);
  // Each frame is compared with frame 0, both as a native thread and as a Java thread.
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_NE(threads[i], std::this_thread::get_id());
    EXPECT_EQ(threads[i], threads[0]) << "frame " << i;
    ASSERT_NE(java_threads[i], nullptr) << "frame " << i << " ran outside Java";
    // Two references to one Java object can have different values, so comparing the pointers would
    // prove nothing.
    EXPECT_TRUE(env_->IsSameObject(java_threads[i], java_threads[0])) << "frame " << i;
  }
  for (jobject java_thread : java_threads) env_->DeleteGlobalRef(java_thread);
}

}  // namespace
}  // namespace infrastructure
}  // namespace kx
