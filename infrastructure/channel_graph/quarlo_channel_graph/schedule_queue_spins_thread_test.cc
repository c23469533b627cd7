/*
 * Checks a queue that drains itself on its own thread, first attached to a scheduler and then
 * alone. Messages go from the pushing thread to the callback on the queue's thread, which records
 * them in an EventLog. The second test uses two notifications to hold the callback in the middle
 * of a message while Stop begins.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue_spins_thread.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/testing/scheduler_test_util.h"

namespace quarlo_channel_graph {
namespace {

using testing_util::EventLog;
using testing_util::TestChannel;
using testing_util::ThreadName;
using Strings = std::vector<std::string>;

TEST(ScheduleQueueSpinsThreadTest, DrainsOnItsOwnNamedThreadAndTheSchedulerWaitsForIt) {
  SchedulerExclusive scheduler(1);
  EventLog log;
  // Atomic because the queue's thread writes it and the test thread reads it.
  std::atomic<int32_t> callback_thread{0};
  auto queue = std::make_shared<ScheduleQueueSpinsThread<int>>(
      "quarlo_com_pub", ScheduleQueueOptions("COMGraph/PublishMapsSignal"), [&](const int& m) {
        callback_thread = CurrentKernelThreadId();
        log.Add(std::to_string(m));
      });
  EXPECT_FALSE(queue->managed_by_scheduler());
  ASSERT_NE(queue->thread_id(), 0);
  EXPECT_EQ(ThreadName(queue->thread_id()), "quarlo_com_pub");
  scheduler.AddSubscriber<TestChannel<0>>(queue, "COMGraph/PublishMapsSignal");
  auto publisher = scheduler.channel_registry()->GetPublisher<TestChannel<0>>("p");
  for (int m : {1, 2, 3}) publisher->Publish(m);
  scheduler.WaitForIdle();
  EXPECT_FALSE(queue->HasPendingWork());
  EXPECT_EQ(log.events(), Strings({"1", "2", "3"}));
  EXPECT_EQ(callback_thread.load(), queue->thread_id());
  scheduler.Quit();  // Stops the queue too.
  EXPECT_EQ(queue->thread_id(), 0);
}

TEST(ScheduleQueueSpinsThreadTest, StopFinishesTheRunningMessageAndDiscardsTheRest) {
  android_stand_in::ScopedLogCapture capture;
  absl::Notification entered;
  absl::Notification release;
  EventLog log;
  // Declared after the notifications and the log, so it is destroyed first and its thread is
  // joined while the objects the callback uses still exist.
  ScheduleQueueSpinsThread<int> queue("quarlo_com_proc", ScheduleQueueOptions("mapping"),
                                      [&](const int& m) {
                                        // A Notification may be notified only once, so this
                                        // callback must not run for a second message.
                                        entered.Notify();
                                        release.WaitForNotification();
                                        log.Add(std::to_string(m));
                                      });
  queue.Push(0);
  // Message 0 has left the queue by now, so the next five pushes leave exactly five waiting.
  entered.WaitForNotification();
  for (int m = 1; m <= 5; ++m) queue.Push(m);
  // Stop blocks in join until the callback returns, so it needs a thread of its own; called here,
  // it would never reach the release below.
  std::thread stopper([&] { queue.Stop(); });
  while (queue.running()) std::this_thread::yield();
  // Released only once running() is false, so the drain loop ends after message 0 instead of
  // taking message 1.
  release.Notify();
  stopper.join();
  EXPECT_EQ(log.events(), Strings({"0"}));
  EXPECT_EQ(queue.thread_id(), 0);
  EXPECT_TRUE(
      capture.Contains(4, "Schedule queue mapping exiting with unprocessed data length 5."));
  EXPECT_FALSE(queue.HasPendingWork());
  queue.Push(6);  // Refused after Stop.
  EXPECT_FALSE(queue.HasPendingWork());
  // A repeated Stop finds no joinable thread and returns; the destructor calls it once more.
  queue.Stop();
}

}  // namespace
}  // namespace quarlo_channel_graph
