#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/testing/scheduler_test_util.h"
#include "infrastructure/channel_graph/scheduler_statistics/proto/scheduler_statistics/SchedulerStatistics.pb.h"

namespace quarlo_channel_graph {
namespace {

using testing_util::AddQueue;
using testing_util::Blocker;
using testing_util::EventLog;
using testing_util::ThreadName;
using Strings = std::vector<std::string>;

constexpr bool kLow = true;
constexpr bool kHigh = false;

TEST(SchedulerPriorityTest, WorkersAreNamedAndGroupedByPool) {
  SchedulerPriority scheduler(/*low=*/2, /*high=*/3);
  EXPECT_EQ(scheduler.num_threads(), 5);
  ASSERT_EQ(scheduler.thread_ids().size(), 2u);
  ASSERT_EQ(scheduler.second_group_thread_ids().size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ThreadName(scheduler.thread_ids()[i]), "quarlo_lp_" + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ThreadName(scheduler.second_group_thread_ids()[i]), "quarlo_hp_" + std::to_string(i));
  }
}

// One publish hands all of a channel's queues over together, more of them than one hand-over
// takes, to both pools, with a synchronous subscriber between them, and starting from sleeping
// workers: every queue gets every message once, in order, on a worker of its own pool.
TEST(SchedulerPriorityTest, EveryQueueOfAFanOutGetsEveryMessageInOrderOnItsPool) {
  constexpr int kQueues = 40;
  constexpr int kMessages = 200;
  SchedulerPriority scheduler(/*low=*/2, /*high=*/2);
  const std::vector<int32_t> low_threads = scheduler.thread_ids();
  std::vector<std::vector<int>> seen(kQueues);
  std::vector<int> wrong_pool(kQueues, 0);
  std::vector<int> seen_synchronously;
  for (int q = 0; q < kQueues; ++q) {
    const bool low_priority = q % 3 == 0;
    if (q == kQueues / 2) {
      scheduler.channel_registry()->Subscribe<testing_util::TestChannel<5>>(
          [&](const int& m) { seen_synchronously.push_back(m); }, "sync");
    }
    scheduler.AddSubscriber<testing_util::TestChannel<5>>(
        std::make_shared<ScheduleQueue<int>>(
            ScheduleQueueOptions("q" + std::to_string(q), nullptr, true, low_priority),
            [&, q, low_priority](const int& m) {
              const bool on_low = std::count(low_threads.begin(), low_threads.end(),
                                             CurrentKernelThreadId()) != 0;
              if (on_low != low_priority) ++wrong_pool[q];
              seen[q].push_back(m);
            }),
        "q" + std::to_string(q));
  }
  auto publisher = scheduler.channel_registry()->GetPublisher<testing_util::TestChannel<5>>("p");
  std::vector<int> expected;
  for (int m = 0; m < kMessages; ++m) {
    publisher->Publish(m);
    expected.push_back(m);
    // Now and then long enough for the workers to go to sleep.
    if (m % 50 == 0) scheduler.WaitForIdle();
  }
  scheduler.WaitForIdle();
  EXPECT_EQ(seen_synchronously, expected);
  for (int q = 0; q < kQueues; ++q) {
    EXPECT_EQ(seen[q], expected) << "queue " << q;
    EXPECT_EQ(wrong_pool[q], 0) << "queue " << q;
  }
}

TEST(SchedulerPriorityTest, LowPriorityQueueNeverRunsOnAHighPriorityWorker) {
  SchedulerPriority scheduler(/*low=*/1, /*high=*/1);
  Blocker blocker;
  EventLog log;
  absl::Notification high_ran;
  std::atomic<int32_t> low_thread{0};
  auto block = AddQueue<0>(&scheduler, kLow, [&](const int& m) { blocker(m); });
  auto low = AddQueue<1>(&scheduler, kLow, [&](const int&) {
    low_thread = CurrentKernelThreadId();
    log.Add("low");
  });
  auto high = AddQueue<2>(&scheduler, kHigh, [&](const int&) {
    log.Add("high");
    high_ran.Notify();
  });
  block(0);
  blocker.entered.WaitForNotification();
  low(1);
  high(1);  // Scheduled after the low message, yet runs first: its pool has an idle worker.
  high_ran.WaitForNotification();
  EXPECT_EQ(log.events(), Strings({"high"}));
  blocker.release.Notify();
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings({"high", "low"}));
  EXPECT_EQ(low_thread.load(), scheduler.thread_ids()[0]);
}

TEST(SchedulerPriorityTest, OneQueueRunsItsMessagesOneAtATimeInOrder) {
  SchedulerPriority scheduler(/*low=*/1, /*high=*/3);
  std::vector<int> seen;  // Written only inside the queue's serialised callback.
  std::atomic<int> in_callback{0};
  std::atomic<int> max_in_callback{0};
  auto publish = AddQueue<0>(&scheduler, kHigh, [&](const int& m) {
    const int now = ++in_callback;
    max_in_callback = std::max(max_in_callback.load(), now);
    seen.push_back(m);
    --in_callback;
  });
  std::vector<int> expected;
  for (int m = 0; m < 200; ++m) {
    publish(m);
    expected.push_back(m);
  }
  scheduler.WaitForIdle();
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(max_in_callback.load(), 1);
}

// One worker, held while three queues get two messages each: the queues take turns, one message
// per turn, in the order they were scheduled. The exclusive scheduler keeps one place per queue,
// so it takes them in turn whatever the order of the messages; the priority scheduler keeps one
// turn per message.
TEST(SchedulerTurnOrderTest, OneMessagePerTurnInTheOrderScheduled) {
  struct Case {
    bool exclusive;
    const char* published;
    Strings expected;
  };
  const Case cases[] = {
      {true, "ABCABC", {"A1", "B1", "C1", "A2", "B2", "C2"}},
      {true, "AABBCC", {"A1", "B1", "C1", "A2", "B2", "C2"}},
      {false, "ABCABC", {"A1", "B1", "C1", "A2", "B2", "C2"}},
      {false, "AABBCC", {"A1", "A2", "B1", "B2", "C1", "C2"}},
      {false, "ABBACC", {"A1", "B1", "B2", "A2", "C1", "C2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exclusive ? "exclusive " : "priority ") + c.published);
    std::unique_ptr<SchedulerBase> scheduler;
    if (c.exclusive) {
      scheduler = std::make_unique<SchedulerExclusive>(1);
    } else {
      scheduler = std::make_unique<SchedulerPriority>(/*low=*/0, /*high=*/1);
    }
    Blocker blocker;
    EventLog log;
    auto logger = [&log](const char* name) {
      return [&log, name](const int& m) { log.Add(name + std::to_string(m)); };
    };
    auto block = AddQueue<0>(scheduler.get(), kHigh, [&](const int& m) { blocker(m); });
    std::function<void(const int&)> publish[] = {AddQueue<1>(scheduler.get(), kHigh, logger("A")),
                                                 AddQueue<2>(scheduler.get(), kHigh, logger("B")),
                                                 AddQueue<3>(scheduler.get(), kHigh, logger("C"))};
    block(0);
    blocker.entered.WaitForNotification();
    int sent[3] = {0, 0, 0};
    for (const char* q = c.published; *q != '\0'; ++q) publish[*q - 'A'](++sent[*q - 'A']);
    blocker.release.Notify();
    scheduler->WaitForIdle();
    EXPECT_EQ(log.events(), c.expected);
    scheduler->Quit();
  }
}

// One worker, held by the queue that then gets more turns: its later turns keep their places
// among the other queues' turns.
TEST(SchedulerPriorityTest, TurnsOfTheRunningQueueKeepTheirPlaces) {
  struct Case {
    const char* published;
    Strings expected;
  };
  const Case cases[] = {
      {"BA", {"A0", "B1", "A1"}},
      {"AB", {"A0", "A1", "B1"}},
      {"ABA", {"A0", "A1", "B1", "A2"}},
      {"BAB", {"A0", "B1", "A1", "B2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.published);
    SchedulerPriority scheduler(/*low=*/0, /*high=*/1);
    Blocker blocker;
    EventLog log;
    std::function<void(const int&)> publish[] = {
        AddQueue<1>(&scheduler, kHigh,
                    [&](const int& m) {
                      if (m == 0) blocker(m);
                      log.Add("A" + std::to_string(m));
                    }),
        AddQueue<2>(&scheduler, kHigh, [&](const int& m) { log.Add("B" + std::to_string(m)); })};
    publish[0](0);
    blocker.entered.WaitForNotification();
    int sent[2] = {0, 0};
    for (const char* q = c.published; *q != '\0'; ++q) publish[*q - 'A'](++sent[*q - 'A']);
    blocker.release.Notify();
    scheduler.WaitForIdle();
    EXPECT_EQ(log.events(), c.expected);
  }
}

// Both pools held, one worker each, with the messages of their queues published alternately: each
// pool takes its own turns in the order they were scheduled, on its own worker.
TEST(SchedulerPriorityTest, EachPoolTakesItsTurnsInOrderOnItsOwnWorker) {
  SchedulerPriority scheduler(/*low=*/1, /*high=*/1);
  const int32_t low_thread = scheduler.thread_ids()[0];
  const int32_t high_thread = scheduler.second_group_thread_ids()[0];
  Blocker low_blocker, high_blocker;
  EventLog low_log, high_log;
  auto logger = [](EventLog* log, const char* name, int32_t thread) {
    return [log, name, thread](const int& m) {
      log->Add(name + std::to_string(m) + (CurrentKernelThreadId() == thread ? "" : " elsewhere"));
    };
  };
  auto block_low = AddQueue<0>(&scheduler, kLow, [&](const int& m) { low_blocker(m); });
  auto block_high = AddQueue<1>(&scheduler, kHigh, [&](const int& m) { high_blocker(m); });
  std::function<void(const int&)> publish[] = {
      AddQueue<2>(&scheduler, kHigh, logger(&high_log, "A", high_thread)),
      AddQueue<3>(&scheduler, kLow, logger(&low_log, "D", low_thread)),
      AddQueue<4>(&scheduler, kHigh, logger(&high_log, "B", high_thread)),
      AddQueue<5>(&scheduler, kLow, logger(&low_log, "E", low_thread)),
      AddQueue<6>(&scheduler, kHigh, logger(&high_log, "C", high_thread)),
      AddQueue<7>(&scheduler, kLow, logger(&low_log, "F", low_thread))};
  block_low(0);
  block_high(0);
  low_blocker.entered.WaitForNotification();
  high_blocker.entered.WaitForNotification();
  for (int m = 1; m <= 2; ++m) {
    for (auto& each : publish) each(m);
  }
  low_blocker.release.Notify();
  high_blocker.release.Notify();
  scheduler.WaitForIdle();
  EXPECT_EQ(high_log.events(), Strings({"A1", "B1", "C1", "A2", "B2", "C2"}));
  EXPECT_EQ(low_log.events(), Strings({"D1", "E1", "F1", "D2", "E2", "F2"}));
}

// A worker that takes a turn of a queue another worker is running does not wait for that worker:
// it hands the turn over and runs the next queue's turn, while the first queue's messages still
// run one after another in order.
TEST(SchedulerPriorityTest, TurnOfARunningQueueDoesNotHoldASecondWorker) {
  SchedulerPriority scheduler(/*low=*/0, /*high=*/2);
  Blocker blocker;
  EventLog log;
  absl::Notification other_ran;
  auto busy = AddQueue<0>(&scheduler, kHigh, [&](const int& m) {
    if (m == 0) blocker(m);
    log.Add(std::to_string(m));
  });
  auto other = AddQueue<1>(&scheduler, kHigh, [&](const int&) {
    log.Add("other");
    other_ran.Notify();
  });
  busy(0);
  blocker.entered.WaitForNotification();
  busy(1);
  other(0);
  // The bound only turns a hang into a failure.
  EXPECT_TRUE(other_ran.WaitForNotificationWithTimeout(absl::Seconds(60)));
  blocker.release.Notify();
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings({"other", "0", "1"}));
}

// A reset must not leave a queue behind the messages it holds: every message that waited at the
// reset still runs, without needing later pushes to carry it.
TEST(SchedulerPriorityTest, ResetKeepsEveryWaitingMessageScheduled) {
  SchedulerPriority scheduler(/*low=*/1, /*high=*/1);
  Blocker blocker;
  EventLog log;
  auto publish = AddQueue<0>(&scheduler, kHigh, [&](const int& m) {
    if (m == 0) blocker(m);
    log.Add(std::to_string(m));
  });
  publish(0);
  blocker.entered.WaitForNotification();
  publish(1);
  publish(2);
  scheduler.ResetScheduledQueues();
  blocker.release.Notify();
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings({"0", "1", "2"}));
  publish(3);
  scheduler.WaitForIdle();
  EXPECT_EQ(log.events(), Strings({"0", "1", "2", "3"}));
}

// An entry whose message is gone (dropped by a size-limited queue, or taken by an earlier entry)
// is pending work only until a reset forgets it; the scheduler must still become idle.
TEST(SchedulerPriorityTest, ResetOfEntriesWithoutMessagesStillBecomesIdle) {
  absl::Notification idle;  // Outlives the scheduler, whose workers go idle once more in Quit.
  SchedulerPriority scheduler(/*low=*/0, /*high=*/1);
  Blocker blocker;
  auto block = AddQueue<0>(&scheduler, kHigh, [&](const int& m) { blocker(m); });
  auto empty = std::make_shared<ScheduleQueue<int>>(ScheduleQueueOptions("empty", nullptr, true,
                                                                         /*low_priority=*/false),
                                                    [](const int&) {});
  block(0);
  blocker.entered.WaitForNotification();
  scheduler.Schedule(empty);
  scheduler.ResetScheduledQueues();
  scheduler.AddIdleCallback([&] {
    if (!idle.HasBeenNotified()) idle.Notify();
  });
  blocker.release.Notify();
  // The bound only turns a hang into a failure.
  EXPECT_TRUE(idle.WaitForNotificationWithTimeout(absl::Seconds(60)));
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kIdle);
}

TEST(SchedulerPriorityTest, QuitRunsEveryWaitingEntry) {
  SchedulerPriority scheduler(/*low=*/1, /*high=*/1);
  Blocker blocker;
  EventLog log;
  auto block = AddQueue<0>(&scheduler, kLow, [&](const int& m) { blocker(m); });
  auto low = AddQueue<1>(&scheduler, kLow, [&](const int& m) { log.Add(std::to_string(m)); });
  block(0);
  blocker.entered.WaitForNotification();
  low(1);
  low(2);
  std::thread quitter([&] { scheduler.Quit(); });
  blocker.release.Notify();
  quitter.join();
  EXPECT_EQ(log.events(), Strings({"1", "2"}));
}

// Publishers on several threads hand entries over without the scheduler's lock while workers
// keep going idle and back: no message may be lost, run twice or out of order, and the scheduler
// must still become idle after each round.
TEST(SchedulerPriorityTest, EveryMessageRunsOnceInOrderWhileWorkersComeAndGo) {
  SchedulerPriority scheduler(/*low=*/1, /*high=*/2);
  constexpr int kPublishers = 4;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 50;
  // Each queue's messages are written only inside its own serialised callback.
  std::vector<int> seen[3];
  std::function<void(const int&)> publish[3] = {
      AddQueue<0>(&scheduler, kHigh, [&](const int& m) { seen[0].push_back(m); }),
      AddQueue<1>(&scheduler, kHigh, [&](const int& m) { seen[1].push_back(m); }),
      AddQueue<2>(&scheduler, kLow, [&](const int& m) { seen[2].push_back(m); })};
  // Publisher p sends p * kPerRound + i, in order, to every queue.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 0; i < kPerRound; ++i) {
          for (auto& each : publish) each(p * kPerRound + i);
        }
      });
    }
    for (std::thread& publisher : publishers) publisher.join();
    scheduler.WaitForIdle();
    EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kIdle);
  }
  for (const std::vector<int>& messages : seen) {
    ASSERT_EQ(messages.size(), static_cast<size_t>(kRounds * kPublishers * kPerRound));
    // Per publisher: every message once per round, in the order sent.
    std::vector<int> next(kPublishers, 0);
    for (int m : messages) {
      const int p = m / kPerRound;
      EXPECT_EQ(m % kPerRound, next[p] % kPerRound);
      ++next[p];
    }
    for (int count : next) EXPECT_EQ(count, kRounds * kPerRound);
  }
}

// A scheduler's workers start in its constructor and go idle at once, while a subclass of it is
// still being constructed: under ThreadSanitizer, a virtual call of theirs then shows as a race
// with the construction.
template <typename Scheduler>
class Subclassed : public Scheduler {
 public:
  template <typename... Threads>
  explicit Subclassed(Threads... threads) : Scheduler(threads...) {}
  ~Subclassed() override { this->Quit(); }
};

TEST(SchedulerConstructionTest, WorkersGoIdleWhileASubclassIsConstructed) {
  std::vector<std::unique_ptr<SchedulerBase>> schedulers;
  schedulers.push_back(std::make_unique<Subclassed<SchedulerPriority>>(2, 2));
  schedulers.push_back(std::make_unique<Subclassed<SchedulerExclusive>>(2));
  for (const std::unique_ptr<SchedulerBase>& scheduler : schedulers) {
    scheduler->WaitForManagedScheduleQueueIdle();
    EXPECT_EQ(scheduler->scheduler_state(), SchedulerState::kIdle);
  }
}

TEST(SchedulerMetadataTest, EachSchedulerSetsOnlyItsType) {
  scheduler_statistics::SchedulerMetadata metadata;
  SchedulerPriority(1, 1).FillSchedulerMetadata(&metadata);
  EXPECT_EQ(metadata.scheduler_type(), 4);
  EXPECT_FALSE(metadata.has_num_threads());
  EXPECT_EQ(metadata.SerializeAsString(), std::string("\x08\x04", 2));
  SchedulerExclusive(0).FillSchedulerMetadata(&metadata);
  EXPECT_EQ(metadata.scheduler_type(), scheduler_statistics::SchedulerMetadata::EXCLUSIVE);
}

TEST(SchedulerPriorityDeathTest, HighPriorityWorkWithoutHighPriorityWorkersIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SchedulerPriority scheduler(/*low=*/1, /*high=*/0);
        auto publish = AddQueue<0>(&scheduler, kHigh, [](const int&) {});
        publish(1);
      },
      "Check failed: have_high_priority_threads_ High priority task arrived, but no high "
      "priority threads");
}

}  // namespace
}  // namespace quarlo_channel_graph
