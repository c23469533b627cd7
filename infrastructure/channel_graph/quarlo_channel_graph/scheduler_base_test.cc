/*
 * Drives the state machine of the scheduler base by hand, so that each transition happens at a
 * known point and its callbacks can be counted. A fake subclass starts no threads and exposes the
 * worker reports as plain calls, made in the order a real worker would make them. The zero-worker
 * case uses the real exclusive scheduler instead. The death tests break the idle count and the
 * shutdown rule on purpose and match the fatal messages.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

#include <limits>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"

namespace quarlo_channel_graph {
namespace {

// A scheduler whose "workers" are driven by the test: no threads, the base's bookkeeping only.
class FakeScheduler : public SchedulerBase {
 public:
  explicit FakeScheduler(int32_t num_threads, bool quit_on_destruction = true)
      : SchedulerBase(num_threads), quit_on_destruction_(quit_on_destruction) {}
  // Sets the flag directly instead of calling Quit, which would wait for an idle state that no
  // thread is there to bring about. Passing false leaves the base destructor's check to fail.
  ~FakeScheduler() override {
    if (quit_on_destruction_) quit_.store(true);
  }

  void ResetScheduledQueues() override {}
  void WakeAllThreads() override {}
  // Ignores the queue and only records that work is pending, which is why the tests can pass
  // nullptr.
  void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) override {
    generic::MutexLock lock(&mutex_);
    MarkTaskPending();
  }
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) override {}

  void WorkerIdle() {
    generic::MutexLock lock(&mutex_);
    MarkThreadIdle();
  }
  void WorkerActive() {
    generic::MutexLock lock(&mutex_);
    MarkThreadActive();
  }
  // Does the state change a worker makes on taking a queue. It leaves the idle count alone, so a
  // worker that was idle must call WorkerActive first.
  void WorkerTakesQueue() {
    generic::MutexLock lock(&mutex_);
    scheduler_state_ = SchedulerState::kRunning;
  }

 private:
  const bool quit_on_destruction_;
};

TEST(SchedulerBaseTest, CallbackIdsCountAcrossBothKinds) {
  FakeScheduler scheduler(1);
  EXPECT_EQ(scheduler.AddIdleCallback([] {}), 0);
  EXPECT_EQ(scheduler.AddActiveCallback([] {}), 1);
  EXPECT_EQ(scheduler.AddIdleCallback([] {}), 2);
  // Removing an id does not free it for reuse: the next registration gets 3, not 2.
  scheduler.RemoveIdleCallback(2);
  scheduler.RemoveIdleCallback(42);  // Unknown ids are ignored.
  EXPECT_EQ(scheduler.AddActiveCallback([] {}), 3);
}

TEST(SchedulerBaseTest, ZeroThreadSchedulerIsIdleFromConstruction) {
  SchedulerExclusive scheduler(0);
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kIdle);
  int idle_calls = 0;
  int active_calls = 0;
  scheduler.AddIdleCallback([&] { ++idle_calls; });
  scheduler.AddActiveCallback([&] { ++active_calls; });
  // The scheduler is idle from the start, so the idle callback runs during registration and the
  // active one does not.
  EXPECT_EQ(idle_calls, 1);
  EXPECT_EQ(active_calls, 0);
  scheduler.WaitForIdle();
  // WaitForIdle takes its early return for zero workers, so the end time is never written.
  EXPECT_EQ(scheduler.end_time_us(), std::numeric_limits<int64_t>::min());
  scheduler.Quit();
  // The second call finds quit_ set and returns.
  scheduler.Quit();
}

TEST(SchedulerBaseTest, StateTransitionsAndTheirCallbacks) {
  FakeScheduler scheduler(2);
  int idle_calls = 0;
  int active_calls = 0;
  scheduler.AddIdleCallback([&] { ++idle_calls; });
  // kInitial is not idle: the active callback runs during registration.
  scheduler.AddActiveCallback([&] { ++active_calls; });
  EXPECT_EQ(active_calls, 1);

  scheduler.WorkerIdle();
  // One of two workers is idle, which is not enough to leave kInitial.
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kInitial);
  scheduler.WorkerIdle();
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kIdle);
  EXPECT_EQ(idle_calls, 1);

  scheduler.Schedule(nullptr);
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kTaskPending);
  // The count goes from 1 to 2 because the state leaves kIdle; the first call came from
  // registration.
  EXPECT_EQ(active_calls, 2);
  scheduler.Schedule(nullptr);  // Already pending: no callback.
  EXPECT_EQ(active_calls, 2);

  // The idle count drops from 2 to 1 here, and the next WorkerIdle brings it back to 2.
  scheduler.WorkerActive();
  scheduler.WorkerTakesQueue();
  scheduler.Schedule(nullptr);  // From kRunning: no callback either.
  EXPECT_EQ(active_calls, 2);
  // The last worker goes idle while work is pending: the state stays and no idle callback runs.
  scheduler.WorkerIdle();
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kTaskPending);
  EXPECT_EQ(idle_calls, 1);

  scheduler.WorkerActive();
  // Taking the queue replaces kTaskPending with kRunning, and only then can the last idle report
  // reach kIdle.
  scheduler.WorkerTakesQueue();
  scheduler.WorkerIdle();
  EXPECT_EQ(scheduler.scheduler_state(), SchedulerState::kIdle);
  EXPECT_EQ(idle_calls, 2);
  // Already idle: a second wait returns at once.
  scheduler.WaitForManagedScheduleQueueIdle();
}

using SchedulerBaseDeathTest = ::testing::Test;

TEST(SchedulerBaseDeathTest, BrokenInvariantsAreFatal) {
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH({ FakeScheduler scheduler(1, /*quit_on_destruction=*/false); },
               "Check failed: quit_ Must call quit before SchedulerBase destructs");
  EXPECT_DEATH(
      {
        FakeScheduler scheduler(1);
        scheduler.WorkerIdle();
        scheduler.WorkerIdle();
      },
      "Check failed: num_idle_threads_ <= num_threads_ \\(2 vs. 1\\) At least one thread has "
      "marked itself idle twice without first going active");
  EXPECT_DEATH(
      {
        FakeScheduler scheduler(1);
        scheduler.WorkerActive();
      },
      "At least one thread marked itself active twice or an active thread re-marked itself as "
      "active.");
}

}  // namespace
}  // namespace quarlo_channel_graph
