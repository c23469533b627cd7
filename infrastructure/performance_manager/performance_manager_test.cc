/*
 * Runs the manager against a fake cpu directory and a pin entry that records its arguments. A
 * request passed on and a request answered early both return true, so the recorded calls are what
 * tells them apart. One test covers a failing probe, the other a two-cluster topology with and
 * without device type 11.
 */
#include "infrastructure/performance_manager/performance_manager.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "infrastructure/performance_manager/testing/fake_cpu_tree.h"
#include "testing/log_lines.h"

namespace performance_manager {
namespace {

// Android's log priorities: 4 is info and 5 is warning.
constexpr int kAndroidLogInfo = 4;
constexpr int kAndroidLogWarn = 5;
constexpr int kL = 1800000, kB = 2400000;

struct PinCall {
  int32_t thread_id;
  int32_t thread_class;
  bool operator==(const PinCall& o) const {
    return thread_id == o.thread_id && thread_class == o.thread_class;
  }
};

// A platform over a fake cpu directory whose pin entry records what reaches it.
PerformanceManager::Platform RecordingPlatform(const std::string& cpu_root, unsigned processors,
                                               bool device_type_11,
                                               std::vector<PinCall>* calls) {
  PerformanceManager::Platform platform;
  // Copies the directory path, because the probe is called after this function has returned.
  platform.probe = [cpu_root, processors](ProcessorInfo* info) {
    return GetProcessorInfo(info, cpu_root, processors);
  };
  // Keeps the caller's pointer, so the vector must outlive the manager that holds this platform.
  platform.pin = [calls](int32_t tid, int32_t thread_class, const ProcessorInfo&) {
    calls->push_back({tid, thread_class});
    return true;
  };
  platform.is_device_type_11 = [device_type_11] { return device_type_11; };
  return platform;
}

int CountAt(android_stand_in::ScopedLogCapture* capture, int priority) {
  int n = 0;
  for (const auto& entry : capture->Entries()) n += entry.priority == priority;
  return n;
}

TEST(PerformanceManagerTest, FailedProbeWarnsOnceAndPinsNothing) {
  FakeCpuTree tree({-1, kL, kL, kL});  // the first core asleep
  std::vector<PinCall> calls;
  // Must exist before the manager, which writes its log line in the constructor.
  android_stand_in::ScopedLogCapture capture;
  ::testing::internal::CaptureStderr();
  PerformanceManager manager(RecordingPlatform(tree.root(), 4, false, &calls));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(manager.pinning_enabled());
  EXPECT_TRUE(testing::LoggedExactly(&capture, kAndroidLogWarn,
                                     "Cannot get processor data.  Will not pin threads"));
  EXPECT_EQ(CountAt(&capture, kAndroidLogWarn), 1);
  EXPECT_EQ(CountAt(&capture, kAndroidLogInfo), 0);
  // Requests succeed even with pinning off, so only the empty call list below shows that none was
  // passed on.
  for (int32_t thread_class : {0, 1, 2}) EXPECT_TRUE(manager.PinThread(100 + thread_class, thread_class));
  EXPECT_TRUE(calls.empty());
}

TEST(PerformanceManagerTest, ProbedTopologyIsLoggedAndRequestsReachThePinEntry) {
  // Cores 0 and 1 run at the lower frequency, 2 and 3 at the higher, which the probe classifies as
  // two clusters.
  FakeCpuTree tree({kL, kL, kB, kB});
  struct Case {
    bool device_type_11;
    std::vector<PinCall> reached;
  };
  const Case cases[] = {
      {false, {{10, 0}, {11, 1}, {12, 2}}},
      {true, {{10, 0}, {11, 1}}},  // mapping threads are left alone on type 11
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_type_11);
    std::vector<PinCall> calls;
    android_stand_in::ScopedLogCapture capture;
    PerformanceManager manager(RecordingPlatform(tree.root(), 4, c.device_type_11, &calls));
    ASSERT_TRUE(manager.pinning_enabled());
    std::ostringstream topology;
    // Printing the stored topology again gives the logged text, since the record does not change
    // after construction.
    PrintProcessorInfo(manager.processor_topology(), topology);
    EXPECT_TRUE(capture.Contains(kAndroidLogInfo, "Processor data: " + topology.str()));
    EXPECT_NE(topology.str().find("LittleBig"), std::string::npos);
    EXPECT_EQ(CountAt(&capture, kAndroidLogWarn), 0);

    for (int32_t thread_class : {0, 1, 2}) {
      // Ids 10, 11 and 12 carry classes 0, 1 and 2, so a recorded pair also shows that the two
      // arguments kept their places.
      EXPECT_TRUE(manager.PinThread(10 + thread_class, thread_class));
    }
    EXPECT_EQ(calls, c.reached);
  }
}

}  // namespace
}  // namespace performance_manager
