/*
 * Exercises the report queue through the process-wide logger: concurrent pushes, the limit on kept
 * reports, and the fatal null check. The queue outlives each test, so the tests that inspect it
 * drain it first.
 */
#include "platform/service/vio_reset_logger.h"

#include <set>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace quarlo_analytics {
namespace {

// The value identifies a report in the checks; kind and time are the same for all.
Logger::Report MakeReport(int32_t reason, double value) {
  return std::make_shared<const Logger::VioResetEventData>(
      Logger::VioResetEventData{0, 1.5, value, reason});
}

void Drain() {
  Logger::Report report;
  while (Logger::Get()->PopOldestReport(&report)) {
  }
}

TEST(VioResetLogger, ReportsFromSeveralThreadsAreQueuedOnce) {
  Drain();
  constexpr int kThreads = 4, kPerThread = 100;
  // Holds the threads until all have been created, so that their pushes overlap.
  absl::Notification start;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.WaitForNotification();
      // Gives each report its own value from 0 to 399. The total of 400 stays under the queue
      // limit, so none is dropped.
      for (int i = 0; i < kPerThread; ++i) Logger::LogVioReset(MakeReport(1, t * kPerThread + i));
    });
  }
  start.Notify();
  for (auto& thread : threads) thread.join();
  std::multiset<double> values;
  Logger::Report report;
  while (Logger::Get()->PopOldestReport(&report)) values.insert(report->value);
  ASSERT_EQ(values.size(), kThreads * kPerThread);
  for (int v = 0; v < kThreads * kPerThread; ++v) EXPECT_EQ(values.count(v), 1u) << v;
}

TEST(VioResetLogger, KeepsTheNewestReports) {
  Drain();
  const Logger::Report first = MakeReport(2, -1.0);
  Logger::LogVioReset(first);
  EXPECT_EQ(first.use_count(), 2);  // the queue owns it too
  // With the first report, 1011 are pushed and the oldest 11 are dropped: the first one and values
  // 0 to 9. That leaves 10 as the oldest value.
  for (size_t i = 0; i < Logger::kMaxQueuedReports + 10; ++i) Logger::LogVioReset(MakeReport(3, i));
  EXPECT_EQ(Logger::Get()->NumQueuedReports(), Logger::kMaxQueuedReports);
  // The drop released the queue's share, leaving the local pointer as the only owner.
  EXPECT_EQ(first.use_count(), 1);
  Logger::Report oldest;
  ASSERT_TRUE(Logger::Get()->PopOldestReport(&oldest));
  EXPECT_EQ(oldest->value, 10.0);
  EXPECT_EQ(oldest->reason, 3);
  Drain();
}

using VioResetLoggerDeathTest = ::testing::Test;

TEST(VioResetLoggerDeathTest, NullReportIsFatal) {
  EXPECT_DEATH(Logger::LogVioReset(nullptr), "Check failed: event_data ");
}

}  // namespace
}  // namespace quarlo_analytics
