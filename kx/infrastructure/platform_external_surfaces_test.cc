#include "kx/infrastructure/platform_external_surfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "kx/infrastructure/cameras.h"
#include "surface_jni/vok/jni/external_surface_testing.h"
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
    ASSERT_NE(manager_class_, nullptr);
  }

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
TEST_F(PlatformSurfacesTest, CameraFramesReachTheTextureThroughJava) {
  Cameras cameras;
  ASSERT_TRUE(cameras.Initialize().ok());
  std::atomic<int> frames{0};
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
  EXPECT_EQ(cameras.UpdateTexImage(id).ValueOrDie(), 5000);
  auto again = cameras.UpdateTexImage(id);
  EXPECT_EQ(again.status().error_message(), "Failed to receive an update for texture. surface_id=" +
                                                std::to_string(id) + " texture_id=7");

  EXPECT_TRUE(cameras.StopCamera("0").ok());
  cameras.DetachAll();
  EXPECT_EQ(android_stand_in::WindowReferences(), 0);
  const std::vector<std::string> calls = JavaCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "<init>");
  EXPECT_EQ(calls.back(), "shutdown");
}

}  // namespace
}  // namespace infrastructure
}  // namespace kx
