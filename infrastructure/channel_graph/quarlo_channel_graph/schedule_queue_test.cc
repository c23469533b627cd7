/*
 * Exercises schedule queues on their own, without a scheduler: the tests push messages and call
 * ProcessNext themselves, so they decide when each callback runs. They fix the option defaults,
 * which messages a size limit drops, what counts as pending work, what a processed message
 * records, and how queues share an exclusion token. Only the pending-work test needs a second
 * thread, because it looks at the queue while a callback is still running.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"

#include <chrono>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace quarlo_channel_graph {
namespace {

using scheduler_statistics::ScheduleQueueTaskDataHolder;

TEST(ScheduleQueueTest, OptionsDefaults) {
  const ScheduleQueueOptions by_name("n");
  EXPECT_EQ(by_name.exclusion_token, nullptr);
  EXPECT_TRUE(by_name.use_queue);
  EXPECT_TRUE(by_name.low_priority);
  // The third argument has no effect on low_priority; it stays true until the fourth argument
  // turns it off.
  EXPECT_TRUE(ScheduleQueueOptions("n", nullptr, false).low_priority);
  EXPECT_FALSE(ScheduleQueueOptions("n", nullptr, true, false).low_priority);
}

TEST(ScheduleQueueTest, SizeLimitedQueueKeepsTheNewest) {
  // A limit of 0 gives the same result as 1: of 1, 2, 3 only the newest message survives.
  for (int32_t limit : {0, 1}) {
    std::vector<int> seen;
    ScheduleQueueSizeLimited<int> queue(
        ScheduleQueueOptions("n"), [&](const int& m) { seen.push_back(m); }, limit);
    queue.Push(1);
    queue.Push(2);
    queue.Push(3);
    // There are more calls than messages left, so the surplus calls also show that an empty queue
    // delivers nothing.
    for (int i = 0; i < 3; ++i) queue.ProcessNext();
    EXPECT_EQ(seen, std::vector<int>({3})) << "limit " << limit;
  }
  std::vector<int> seen;
  ScheduleQueueSizeLimited<int> queue(
      ScheduleQueueOptions("n"), [&](const int& m) { seen.push_back(m); }, 2);
  // With room for two, pushing 3 drops the oldest message, 1, and the rest keep their order.
  for (int m : {1, 2, 3}) queue.Push(m);
  for (int i = 0; i < 3; ++i) queue.ProcessNext();
  EXPECT_EQ(seen, std::vector<int>({2, 3}));
}

TEST(ScheduleQueueTest, PendingWorkIncludesTheMessageBeingProcessed) {
  absl::Notification entered;
  absl::Notification release;
  // The callback parks between the two notifications, which gives the test a stable moment with
  // the message taken but not finished.
  ScheduleQueue<int> queue(ScheduleQueueOptions("n"), [&](const int&) {
    entered.Notify();
    release.WaitForNotification();
  });
  EXPECT_FALSE(queue.HasPendingWork());
  queue.Push(1);
  EXPECT_TRUE(queue.HasPendingWork());
  std::thread worker([&] { queue.ProcessNext(); });
  entered.WaitForNotification();
  // The message has left the queue, so the count is 0, yet the work is not done.
  // SchedulerBase::WaitForSelfThreadedQueues polls HasPendingWork and would return too early if it
  // went by the count.
  EXPECT_EQ(queue.NumPendingMessages(), 0u);
  EXPECT_TRUE(queue.HasPendingWork());
  release.Notify();
  worker.join();
  EXPECT_FALSE(queue.HasPendingWork());
}

TEST(ScheduleQueueTest, DataPointPerProcessedMessage) {
  ScheduleQueue<int> queue(ScheduleQueueOptions("n"), [](const int&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ScheduleQueueTaskDataHolder point;
  queue.ProcessNext();  // Empty: no data point.
  // A result of 1 means there is no data point to return; 0 means `point` was filled.
  EXPECT_EQ(queue.statistics()->GetLatest(&point), 1);

  for (int m : {1, 2, 3}) queue.Push(m);
  // All three messages age for at least 5 ms here, hence the lower bound of 5000 us on the latency
  // of the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  queue.ProcessNext();
  ASSERT_EQ(queue.statistics()->GetLatest(&point), 0);
  EXPECT_GE(point.enqueued_latency_us, 5000);
  // Three were pushed and one was taken, so the length at execution leaves out the message being
  // run.
  EXPECT_EQ(point.queue_length_at_execution, 2);
  EXPECT_GE(point.data_processing_duration_us, 2000);
}

// A queue that runs for long at a high rate keeps a fixed ring of data points, not all of the
// last minute's.
TEST(ScheduleQueueTest, StatisticsKeepAtMostTheirLimitOfDataPoints) {
  ScheduleQueue<int> queue(ScheduleQueueOptions("n"), [](const int&) {});
  const int limit = static_cast<int>(kScheduleQueueStatisticsMaxPoints);
  // The bound is inclusive, so limit + 1 messages are processed, one more than the statistics
  // keep.
  for (int m = 0; m <= limit; ++m) {
    queue.Push(m);
    queue.ProcessNext();
  }
  ScheduleQueueTaskDataHolder point;
  EXPECT_EQ(queue.statistics()->GetAverageOfLast(limit, &point), 0);
  EXPECT_EQ(queue.statistics()->GetAverageOfLast(limit + 1, &point), 1);
}

TEST(ScheduleQueueTest, ExclusionToken) {
  auto token = std::make_shared<std::atomic<bool>>(false);
  ScheduleQueue<int> a(ScheduleQueueOptions("a", token, true), [](const int&) {});
  ScheduleQueue<int> b(ScheduleQueueOptions("b", token, true), [](const int&) {});
  // Without a token there is nothing to hold, so acquiring succeeds repeatedly with no release in
  // between.
  ScheduleQueue<int> free(ScheduleQueueOptions("c"), [](const int&) {});
  EXPECT_TRUE(a.TryAcquireExclusion());
  EXPECT_FALSE(b.TryAcquireExclusion());
  EXPECT_TRUE(free.TryAcquireExclusion());
  EXPECT_TRUE(free.TryAcquireExclusion());
  a.ReleaseExclusion();
  EXPECT_TRUE(b.TryAcquireExclusion());
}

}  // namespace
}  // namespace quarlo_channel_graph
