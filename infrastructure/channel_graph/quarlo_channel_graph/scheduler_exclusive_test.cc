/*
 * Checks the order in which the exclusive scheduler runs queues, and what happens to waiting
 * queues on a reset or on Quit. Most tests first park a worker inside a callback, so that messages
 * pile up in a known order before anything else runs, then let it go and compare the event log
 * once the scheduler is idle. Notifications set the order of events, so no test relies on
 * sleeping.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/testing/scheduler_test_util.h"

namespace quarlo_channel_graph {
namespace {

using testing_util::AddQueue;
using testing_util::Blocker;
using testing_util::EventLog;
using Strings = std::vector<std::string>;

TEST(SchedulerExclusiveTest, QueuesTakeTurnsOneMessageEach) {
  SchedulerExclusive scheduler(1);
  Blocker blocker;
  EventLog log;
  auto block = AddQueue<0>(&scheduler, true, [&](const int& m) { blocker(m); });
  auto a = AddQueue<1>(&scheduler, true, [&](const int&) { log.Add("A"); });
  auto b = AddQueue<2>(&scheduler, true, [&](const int&) { log.Add("B"); });
  auto c = AddQueue<3>(&scheduler, true, [&](const int&) { log.Add("C"); });
  block(0);
  blocker.entered.WaitForNotification();
  // Each queue enters the deque once despite two messages, giving A, B, C. After its first message
  // A goes to the back, giving B, C, A, and so the turns alternate.
  for (auto* publish : {&a, &a, &b, &b, &c, &c}) (*publish)(1);
  blocker.release.Notify();
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings({"A", "B", "C", "A", "B", "C"}));
}

TEST(SchedulerExclusiveTest, QueueWhoseTokenIsTakenIsSkippedAndKeepsItsPlace) {
  // Two workers are needed: one sits in P holding the token while the other passes over Q and runs
  // R.
  SchedulerExclusive scheduler(2);
  auto token = std::make_shared<std::atomic<bool>>(false);
  Blocker holder;
  EventLog log;
  absl::Notification free_ran;
  auto bind = [&](const std::string& name, std::shared_ptr<std::atomic<bool>> t, auto callback) {
    auto queue =
        std::make_shared<ScheduleQueue<int>>(ScheduleQueueOptions(name, t, true), callback);
    return [&scheduler, queue](int m) {
      // The push has to come before Schedule, since a worker may take the queue as soon as it is
      // scheduled.
      queue->Push(m);
      scheduler.Schedule(queue);
    };
  };
  auto p = bind("P", token, [&](const int& m) { holder(m); });
  auto q = bind("Q", token, [&](const int&) { log.Add("Q"); });
  auto r = bind("R", nullptr, [&](const int&) {
    log.Add("R");
    free_ran.Notify();
  });
  p(0);
  holder.entered.WaitForNotification();
  // Q is scheduled ahead of R, so R can only run first because Q is skipped.
  q(0);
  r(0);
  free_ran.WaitForNotification();  // R ran while Q waited for the token.
  EXPECT_EQ(log.events(), Strings({"R"}));
  holder.release.Notify();
  scheduler.WaitForIdle();
  // Q was still in the deque and runs once P gives up the token, without being scheduled again.
  EXPECT_EQ(log.events(), Strings({"R", "Q"}));
}

TEST(SchedulerExclusiveTest, ResetWhileIdleRunsTheIdleCallbacksAgain) {
  // Both outlive the scheduler: its worker goes idle once more in Quit and calls the callback.
  int idle_calls = 0;  // Guarded by the scheduler: idle callbacks run under its mutex.
  absl::Notification idle_again;
  SchedulerExclusive scheduler(1);
  // Makes sure the scheduler is idle, so the callback added next runs at once and accounts for the
  // first call.
  scheduler.WaitForIdle();
  scheduler.AddIdleCallback([&] {
    if (++idle_calls == 2) idle_again.Notify();
  });
  EXPECT_EQ(idle_calls, 1);
  // The sleeping worker wakes, marks itself active, clears the ready structures and marks itself
  // idle again, which triggers the second call.
  scheduler.ResetScheduledQueues();
  idle_again.WaitForNotification();
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kIdle);
}

// A reset forgets the waiting queues (their messages stay and run with the queue's next push),
// and the scheduler still becomes idle afterwards.
TEST(SchedulerExclusiveTest, ResetForgetsWaitingQueuesAndStillBecomesIdle) {
  SchedulerExclusive scheduler(1);
  Blocker blocker;
  EventLog log;
  auto block = AddQueue<0>(&scheduler, true, [&](const int& m) { blocker(m); });
  auto a = AddQueue<1>(&scheduler, true, [&](const int& m) { log.Add("A" + std::to_string(m)); });
  block(0);
  blocker.entered.WaitForNotification();
  a(1);
  // The worker is still inside the blocker, so it sees the request only after that message, before
  // it could take A.
  scheduler.ResetScheduledQueues();
  blocker.release.Notify();
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings());
  // One push is enough for both messages: after A1 the queue still has work and goes back into the
  // deque for A2.
  a(2);
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings({"A1", "A2"}));
}

TEST(SchedulerExclusiveTest, QuitRunsEverythingReadyFirst) {
  SchedulerExclusive scheduler(1);
  Blocker blocker;
  EventLog log;
  auto block = AddQueue<0>(&scheduler, true, [&](const int& m) { blocker(m); });
  auto a = AddQueue<1>(&scheduler, true, [&](const int& m) { log.Add("A" + std::to_string(m)); });
  block(0);
  blocker.entered.WaitForNotification();
  a(1);
  a(2);
  // Quit blocks until the workers are idle, so it needs its own thread while this one releases the
  // blocker.
  std::thread quitter([&] { scheduler.Quit(); });
  blocker.release.Notify();
  quitter.join();
  EXPECT_EQ(log.events(), Strings({"A1", "A2"}));
  // The message is still pushed and the queue scheduled, but the only worker has been joined.
  a(3);  // After Quit nothing runs any more.
  EXPECT_EQ(log.events(), Strings({"A1", "A2"}));
}

}  // namespace
}  // namespace quarlo_channel_graph
