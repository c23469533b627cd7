#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"

#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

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

void SchedulerPriority::Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) {
  generic::MutexLock lock(&mutex_);
  if (queue->options().low_priority) {
    MarkTaskPending();
    low_priority_queues_.push_back(queue);
    low_priority_condition_.notify_one();
  } else {
    CHECK(have_high_priority_threads_)
        << "High priority task arrived, but no high priority threads";
    MarkTaskPending();
    high_priority_queues_.push_back(queue);
    high_priority_condition_.notify_one();
  }
}

bool SchedulerPriority::CanBecomeIdle() {
  return high_priority_queues_.empty() && low_priority_queues_.empty();
}

void SchedulerPriority::ClearScheduledQueues() {
  // Every waiting message must keep an entry, or its queue would stay that many messages behind
  // from now on. Surplus entries (of messages dropped by a size-limited queue, or taken by a
  // worker meanwhile) only cost an empty ProcessNext.
  std::unordered_set<std::shared_ptr<ScheduleQueueBase>> queues(high_priority_queues_.begin(),
                                                                high_priority_queues_.end());
  queues.insert(low_priority_queues_.begin(), low_priority_queues_.end());
  high_priority_queues_.clear();
  low_priority_queues_.clear();
  for (const std::shared_ptr<ScheduleQueueBase>& queue : queues) {
    auto& ready = queue->options().low_priority ? low_priority_queues_ : high_priority_queues_;
    ready.insert(ready.end(), queue->NumPendingMessages(), queue);
  }
  reset_requested_ = false;
  if (!high_priority_queues_.empty()) high_priority_condition_.notify_all();
  if (!low_priority_queues_.empty()) low_priority_condition_.notify_all();
  // With nothing left to take, a pending state would keep the scheduler from ever becoming idle.
  if (CanBecomeIdle() && scheduler_state_ == SchedulerState::kTaskPending) {
    scheduler_state_ = SchedulerState::kRunning;
  }
}

void SchedulerPriority::HighPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise) {
  WorkerLoop(thread_id_promise, &high_priority_queues_, &high_priority_condition_);
}

void SchedulerPriority::LowPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise) {
  WorkerLoop(thread_id_promise, &low_priority_queues_, &low_priority_condition_);
}

void SchedulerPriority::WorkerLoop(std::promise<int32_t>* thread_id_promise,
                                   std::deque<std::shared_ptr<ScheduleQueueBase>>* ready,
                                   std::condition_variable_any* condition) {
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
    std::unique_lock<generic::Mutex> lock(mutex_);
    if (ready->empty()) {
      MarkThreadIdle();
      if (quit_.load(std::memory_order_acquire)) {
        marked_idle = true;
      } else {
        while (!quit_.load(std::memory_order_acquire) && !reset_requested_ && ready->empty()) {
          condition->wait(lock);
        }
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
    std::shared_ptr<ScheduleQueueBase> queue = std::move(ready->front());
    ready->pop_front();
    CHECK(scheduler_state_ != SchedulerState::kIdle);
    scheduler_state_ = SchedulerState::kRunning;
    lock.unlock();
    queue->ProcessNext();
  }
}

void SchedulerPriority::ResetScheduledQueues() {
  generic::MutexLock lock(&mutex_);
  reset_requested_ = true;
  low_priority_condition_.notify_all();
  high_priority_condition_.notify_all();
}

void SchedulerPriority::WakeAllThreads() {
  high_priority_condition_.notify_all();
  low_priority_condition_.notify_all();
}

void SchedulerPriority::FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) {
  metadata->set_scheduler_type(scheduler_statistics::SchedulerMetadata::PRIORITY);
}

}  // namespace quarlo_channel_graph
