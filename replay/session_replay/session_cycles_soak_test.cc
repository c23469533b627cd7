// Sessions created and destroyed one after the other through the C API, each resumed on a few
// replayed frames with an anchor and a hit test: nothing may pile up. Long (label soak): run it in
// the sanitizer build, where leaks are checked at exit and the live heap is measured.

#include <EGL/egl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/egl.h"
#include "android_stand_in/sensor_device.h"
#include "replay/session_replay/c_api.h"
#include "replay/session_replay/java_host.h"
#include "replay/session_replay/profile_bytes.h"
#include "replay/session_replay/testing/test_support.h"
#include "testing/embedded_jvm.h"
#include "testing/feeder/feeder.h"
#include "testing/sequence/sequence.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace replay {
namespace {

const bool kVmOptions = (testing_jvm::AddVmOption("-XX:-UseDynamicNumberOfGCThreads"), true);

int Cycles() {
  const char* text = std::getenv("VELTRO_SOAK_CYCLES");
  return text != nullptr ? std::atoi(text) : 1000;
}

// The built-in sequence's first 60 frames (2 s: tracking starts after about 1.1 s) and their IMU
// samples.
Sequence ShortSequence() {
  util::StatusOr<Sequence> read = ReadSequence(VELTRO_DEFAULT_SEQUENCE);
  EXPECT_TRUE(read.ok()) << read.status();
  Sequence s = std::move(read).ValueOrDie();
  s.frames.resize(60);
  while (!s.imu_samples.empty() && s.imu_samples.back().t_ns > s.frames.back().t_ns) {
    s.imu_samples.pop_back();
    s.imu.pop_back();
  }
  return s;
}

class Cycle {
 public:
  Cycle(const CApi& api, const Sequence& sequence, JNIEnv* env, jobject context,
        jobject class_loader)
      : api_(api), sequence_(sequence), env_(env), context_(context), loader_(class_loader) {}

  // One session from creation to destruction; the number of anchors it made (0 or 1).
  int Run() {
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    ConfigureStandInDevice(sequence_);
    KxSession* session = nullptr;
    EXPECT_EQ(api_.KxSession_createImplementation(env_, context_, loader_, "soak", &session),
              KX_SUCCESS);
    if (session == nullptr) return 0;
    KxConfig* config = nullptr;
    api_.KxConfig_create(session, &config);
    EXPECT_EQ(api_.KxSession_configure(session, config), KX_SUCCESS);
    api_.KxConfig_destroy(config);
    api_.KxSession_setCameraTextureName(session, 1);
    api_.KxSession_setDisplayGeometry(session, 0, 320, 240);
    EXPECT_EQ(api_.KxSession_resume(session), KX_SUCCESS);

    std::atomic<bool> fed{false};
    std::thread feeder([&] {
      while (android_stand_in::RepeatingRequestTemplate("0") == 0 ||
             !android_stand_in::GetSensorRecord("Accelerometer").enabled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // In real time: fed as fast as taken, a sanitizer build drops most frames and never
      // starts tracking, and no anchor would be made.
      FeedOptions feed;
      feed.real_time = true;
      EXPECT_TRUE(FeedSequence(sequence_, feed).ok());
      fed = true;
    });
    KxFrame* frame = nullptr;
    KxHitResultList* hits = nullptr;
    KxPose* pose = nullptr;
    KxAnchor* anchor = nullptr;
    api_.KxFrame_create(session, &frame);
    api_.KxHitResultList_create(session, &hits);
    api_.KxPose_create(session, nullptr, &pose);
    int idle = 0;
    int64_t last = 0;
    while (idle < 5) {
      EXPECT_EQ(api_.KxSession_update(session, frame), KX_SUCCESS);
      int64_t ts = 0;
      api_.KxFrame_getTimestamp(session, frame, &ts);
      if (ts == last || ts == 0) {
        idle += fed ? 1 : 0;
        continue;
      }
      last = ts;
      if (anchor == nullptr) api_.KxSession_acquireNewAnchor(session, pose, &anchor);
      api_.KxFrame_hitTest(session, frame, 160.0f, 120.0f, hits);
      if (ts == sequence_.frames.back().t_ns) break;
    }
    feeder.join();
    EXPECT_EQ(api_.KxSession_pause(session), KX_SUCCESS);
    const int anchors = anchor != nullptr ? 1 : 0;
    api_.KxAnchor_release(anchor);
    api_.KxPose_destroy(pose);
    api_.KxHitResultList_destroy(hits);
    api_.KxFrame_destroy(frame);
    api_.KxSession_destroy(session);
    return anchors;
  }

 private:
  const CApi& api_;
  const Sequence& sequence_;
  JNIEnv* env_;
  jobject context_;
  jobject loader_;
};

TEST(SessionCyclesSoakTest, CyclesLeaveNoThreadNoLeakNoGrowth) {
  const Sequence sequence = ShortSequence();
  std::string bytes;
  ASSERT_TRUE(DeviceProfileBytes(sequence.profile_text, "device_profile.proto", VELTRO_SOURCE_DIR,
                                 &bytes).ok());
  CApi api;
  ASSERT_TRUE(LoadCApi(VELTRO_C_LIBRARY, &api).ok());
  JNIEnv* env = testing_jvm::Env();
  jobject context = nullptr, loader = nullptr;
  ASSERT_TRUE(PrepareJavaHost(env, bytes, kReplayFingerprint, &context).ok());
  ASSERT_TRUE(StartApplication(env, VELTRO_C_LIBRARY, context, &loader).ok());
  android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
  Cycle cycle(api, sequence, env, context, loader);

  cycle.Run();  // the first session starts what the process keeps (the VM's, the library's)
  const int tasks = ThreadCount();
  const std::vector<std::string> names = ThreadNames();
  const int cycles = Cycles();
  size_t heap_at_100 = 0;
  int anchors = 0;
  for (int i = 1; i <= cycles; ++i) {
    anchors += cycle.Run();
    if (ThreadCount() != tasks) {
      // Which thread came or went tells the VM's own (compiler, collector) from the runtime's.
      const std::vector<std::string> now = ThreadNames();
      std::vector<std::string> came, went;
      std::set_difference(now.begin(), now.end(), names.begin(), names.end(),
                          std::back_inserter(came));
      std::set_difference(names.begin(), names.end(), now.begin(), now.end(),
                          std::back_inserter(went));
      std::string text;
      for (const std::string& n : came) text += " +'" + n + "'";
      for (const std::string& n : went) text += " -'" + n + "'";
      FAIL() << "after cycle " << i << ": " << ThreadCount() << " threads, " << tasks
             << " after the first session:" << text;
    }
    if (i == 100 && __sanitizer_get_current_allocated_bytes != nullptr) {
      heap_at_100 = __sanitizer_get_current_allocated_bytes();
    }
  }
  std::printf("%d cycles, %d with an anchor\n", cycles, anchors);
  // Most sessions track before their frames run out, so their updates carry an anchor.
  EXPECT_GT(anchors, cycles / 2);
  if (heap_at_100 > 0) {
    const size_t heap = __sanitizer_get_current_allocated_bytes();
    std::printf("live heap after cycle 100: %zu bytes, after cycle %d: %zu bytes\n", heap_at_100,
                cycles, heap);
    EXPECT_LE(heap, heap_at_100 + 2 * 1024 * 1024);
  }
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
}

}  // namespace
}  // namespace replay
