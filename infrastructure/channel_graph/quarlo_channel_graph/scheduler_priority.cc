#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/generic/mutex.h"
#include "base/logging/logging.h"
#include "infrastructure/channel_graph/scheduler_statistics/proto/scheduler_statistics/SchedulerStatistics.pb.h"

namespace quarlo_channel_graph {

SchedulerPriority::SchedulerPriority(int32_t num_low_priority_threads,
                                     int32_t num_high_priority_threads)
    : SchedulerBase(num_low_priority_threads + num_high_priority_threads),
      have_high_priority_threads_(num_high_priority_threads > 0) {
  thread_id_promises_.resize(num_low_priority_threads);
  second_group_thread_id_promises_.resize(num_high_priority_threads);
  for (int32_t i = 0; i < num_high_priority_threads; ++i) {
    threads_.emplace_back(&SchedulerPriority::HighPriorityWorkerLoop, this,
                          &second_group_thread_id_promises_[i]);
    NameThread(&threads_.back(), "quarlo_hp_" + std::to_string(i));
  }
  for (int32_t i = 0; i < num_low_priority_threads; ++i) {
    threads_.emplace_back(&SchedulerPriority::LowPriorityWorkerLoop, this, &thread_id_promises_[i]);
    NameThread(&threads_.back(), "quarlo_lp_" + std::to_string(i));
  }
  GetThreadIds(&thread_id_promises_, &thread_ids_);
  GetThreadIds(&second_group_thread_id_promises_, &second_group_thread_ids_);
}

SchedulerPriority::~SchedulerPriority() { Quit(); }

namespace {

// How long a worker that ran out of work polls before it sleeps: long enough to catch a message
// that follows the last one closely, short enough that an idle pool soon costs no processor time.
constexpr std::chrono::microseconds kPollBeforeSleep(50);

// How long a worker may keep running one queue's turns while other queues of its pool wait. One
// turn always runs; a queue of short callbacks runs several per slice, which saves the scheduler's
// lock for each, while the others wait at most a slice and a callback longer.
constexpr std::chrono::microseconds kTimeSlice(50);

// Polls until `events` differs from `seen`, `entries` is not zero or `end` has passed.
void PollForEvent(const std::atomic<uint32_t>& events, uint32_t seen,
                  const std::atomic<size_t>& entries, std::chrono::steady_clock::time_point end) {
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (events.load(std::memory_order_relaxed) != seen ||
          entries.load(std::memory_order_relaxed) != 0) {
        return;
      }
      PauseProcessor();
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

}  // namespace

void SchedulerPriority::Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) {
  if (!queue->options().low_priority) {
    CHECK(have_high_priority_threads_)
        << "High priority task arrived, but no high priority threads";
  }
  if (!queue->AddScheduledTurn()) return;
  BriefSpinMutexLock lock(&mutex_);
  AppendEntry(queue);
}

void SchedulerPriority::AppendEntry(const std::shared_ptr<ScheduleQueueBase>& queue) {
  const bool low_priority = queue->options().low_priority != 0;
  Ready& ready = low_priority ? low_priority_queues_ : high_priority_queues_;
  Waiters& waiters = low_priority ? low_priority_waiters_ : high_priority_waiters_;
  MarkTaskPending();
  ready.push_back(queue);
  waiters.entries.store(ready.size(), std::memory_order_relaxed);
  waiters.events.fetch_add(1, std::memory_order_relaxed);
  if (waiters.sleeping > 0 && ready.size() > static_cast<size_t>(waiters.polling)) {
    (low_priority ? low_priority_condition_ : high_priority_condition_).notify_one();
  }
}

std::shared_ptr<ScheduleQueueBase> SchedulerPriority::TakeEntry(Ready* ready, Waiters* waiters) {
  std::shared_ptr<ScheduleQueueBase> queue = std::move(ready->front());
  ready->pop_front();
  waiters->entries.store(ready->size(), std::memory_order_relaxed);
  CHECK(scheduler_state_ != SchedulerState::kIdle);
  scheduler_state_ = SchedulerState::kRunning;
  return queue;
}

bool SchedulerPriority::CanBecomeIdle() {
  return high_priority_queues_.empty() && low_priority_queues_.empty();
}

void SchedulerPriority::ClearScheduledQueues() {
  reset_requested_ = false;
  if (!high_priority_queues_.empty()) high_priority_condition_.notify_all();
  if (!low_priority_queues_.empty()) low_priority_condition_.notify_all();
  // With nothing left to take, a pending state would keep the scheduler from ever becoming idle.
  if (CanBecomeIdle() && scheduler_state_ == SchedulerState::kTaskPending) {
    scheduler_state_ = SchedulerState::kRunning;
  }
}

void SchedulerPriority::HighPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise) {
  WorkerLoop(thread_id_promise, &high_priority_queues_, &high_priority_condition_,
             &high_priority_waiters_);
}

void SchedulerPriority::LowPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise) {
  WorkerLoop(thread_id_promise, &low_priority_queues_, &low_priority_condition_,
             &low_priority_waiters_);
}

void SchedulerPriority::WaitForEntry(std::unique_lock<generic::Mutex>* lock, Ready* ready,
                                     std::condition_variable_any* condition, Waiters* waiters) {
  auto done = [&] {
    return quit_.load(std::memory_order_acquire) || reset_requested_ || !ready->empty();
  };
  // Polling goes without the lock until an entry or an event shows, so that polling workers do
  // not crowd publishers out of it.
  ++waiters->polling;
  const auto poll_end = std::chrono::steady_clock::now() + kPollBeforeSleep;
  while (!done() && std::chrono::steady_clock::now() < poll_end) {
    const uint32_t seen = waiters->events.load(std::memory_order_relaxed);
    lock->unlock();
    PollForEvent(waiters->events, seen, waiters->entries, poll_end);
    LockWithBriefSpin(&mutex_);
    *lock = std::unique_lock<generic::Mutex>(mutex_, std::adopt_lock);
  }
  --waiters->polling;
  while (!done()) {
    ++waiters->sleeping;
    condition->wait(*lock);
    --waiters->sleeping;
  }
}

void SchedulerPriority::WorkerLoop(std::promise<int32_t>* thread_id_promise, Ready* ready,
                                   std::condition_variable_any* condition, Waiters* waiters) {
  CHECK_NOTNULL(thread_id_promise);
  thread_id_promise->set_value(CurrentKernelThreadId());
  bool marked_idle = false;
  bool found_work = true;
  while (true) {
    if (!found_work && quit_.load(std::memory_order_acquire)) {
      if (!marked_idle) {
        generic::MutexLock lock(&mutex_);
        MarkThreadIdle();
      }
      return;
    }
    LockWithBriefSpin(&mutex_);
    std::unique_lock<generic::Mutex> lock(mutex_, std::adopt_lock);
    if (ready->empty()) {
      MarkThreadIdle();
      if (quit_.load(std::memory_order_acquire)) {
        marked_idle = true;
      } else {
        WaitForEntry(&lock, ready, condition, waiters);
        MarkThreadActive();
        marked_idle = false;
      }
    }
    if (reset_requested_) {
      ClearScheduledQueues();
      continue;
    }
    found_work = !ready->empty();
    if (!found_work) continue;
    std::shared_ptr<ScheduleQueueBase> queue = TakeEntry(ready, waiters);
    lock.unlock();
    auto slice_end = std::chrono::steady_clock::now() + kTimeSlice;
    while (true) {
      queue->ProcessNext();
      if (!queue->FinishScheduledTurn()) break;
      if (waiters->entries.load(std::memory_order_relaxed) == 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now < slice_end) continue;
      // Others wait: this queue, turns and all, goes behind them; the state stays kRunning.
      LockWithBriefSpin(&mutex_);
      ready->push_back(std::move(queue));
      queue = std::move(ready->front());
      ready->pop_front();
      mutex_.Unlock();
      slice_end = now + kTimeSlice;
    }
  }
}

void SchedulerPriority::ResetScheduledQueues() {
  generic::MutexLock lock(&mutex_);
  reset_requested_ = true;
  low_priority_waiters_.events.fetch_add(1, std::memory_order_relaxed);
  high_priority_waiters_.events.fetch_add(1, std::memory_order_relaxed);
  low_priority_condition_.notify_all();
  high_priority_condition_.notify_all();
}

void SchedulerPriority::WakeAllThreads() {
  high_priority_waiters_.events.fetch_add(1, std::memory_order_relaxed);
  low_priority_waiters_.events.fetch_add(1, std::memory_order_relaxed);
  high_priority_condition_.notify_all();
  low_priority_condition_.notify_all();
}

void SchedulerPriority::FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) {
  metadata->set_scheduler_type(scheduler_statistics::SchedulerMetadata::PRIORITY);
}

}  // namespace quarlo_channel_graph
