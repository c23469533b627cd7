#include "kx/core/frame_sync.h"

#include <chrono>
#include <future>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace kx {
namespace core {
namespace {

TEST(FrameSync, FlagIsConsumedByTheWait) {
  FrameSync sync(0);
  EXPECT_FALSE(sync.WaitForFrame());
  sync.NotifyFrameAvailable();
  EXPECT_TRUE(sync.WaitForFrame());
  EXPECT_FALSE(sync.WaitForFrame());
  // Several notifications are one frame.
  sync.NotifyFrameAvailable();
  sync.NotifyFrameAvailable();
  sync.NotifyFrameAvailable();
  EXPECT_TRUE(sync.WaitForFrame());
  EXPECT_FALSE(sync.WaitForFrame());
}

TEST(FrameSync, NotificationEndsALongWait) {
  // An hour: the test ends only because the notification wakes the wait.
  FrameSync sync(3600 * 1000);
  absl::Notification waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.Notify();
    return sync.WaitForFrame();
  });
  waiting.WaitForNotification();
  // Whether the notification lands before or during the wait, the wait returns true.
  sync.NotifyFrameAvailable();
  EXPECT_TRUE(waiter.get());
  sync.SetTimeout(0);
  EXPECT_FALSE(sync.WaitForFrame());
}

TEST(FrameSync, TimeoutElapsesWithoutNotification) {
  FrameSync sync(20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sync.WaitForFrame());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

using FrameSyncDeathTest = ::testing::Test;

TEST(FrameSyncDeathTest, NegativeTimeoutIsFatal) {
  EXPECT_DEATH(FrameSync(-1), "Check failed: timeout_duration_ms >= 0 \\(-1 vs. 0\\)");
  FrameSync sync(0);
  EXPECT_DEATH(sync.SetTimeout(-1), "Check failed: timeout_duration_ms >= 0 \\(-1 vs. 0\\)");
}

}  // namespace
}  // namespace core
}  // namespace kx
