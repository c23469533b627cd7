/*
 * Runs ready queues on a group of equal workers, one message per turn. Schedule puts a queue into
 * the deque unless it is waiting or running already; a worker takes the first one whose exclusion
 * it can get, processes a message with the lock released, and puts the queue back at the end if
 * work remains. The deque, both sets and the reset flag are guarded by mutex_. Workers with
 * nothing to take count themselves idle and sleep on the condition until new work, a reset or
 * shutdown.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"

#include <mutex>
#include <thread>

#include "base/generic/mutex.h"
#include "base/logging/logging.h"
#include "infrastructure/channel_graph/scheduler_statistics/proto/scheduler_statistics/SchedulerStatistics.pb.h"

namespace quarlo_channel_graph {

SchedulerExclusive::SchedulerExclusive(int32_t num_threads) : SchedulerBase(num_threads) {
  // Sized before any thread starts, because each worker keeps a pointer to its element and growing
  // the vector later would move them.
  thread_id_promises_.resize(num_threads);
  for (int32_t i = 0; i < num_threads; ++i) {
    threads_.emplace_back(&SchedulerExclusive::WorkerLoop, this, &thread_id_promises_[i]);
  }
  GetThreadIds(&thread_id_promises_, &thread_ids_);
}

// The workers use members of this class, so they must be joined before those members are
// destroyed.
SchedulerExclusive::~SchedulerExclusive() { Quit(); }

void SchedulerExclusive::Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) {
  {
    generic::MutexLock lock(&mutex_);
    // A message for a running queue is not lost by returning here: the worker checks
    // HasPendingWork under this same mutex after its current message and puts the queue back.
    if (scheduled_queues_.count(queue) != 0 || running_queues_.count(queue) != 0) return;
    MarkTaskPending();
    ready_queues_.push_back(queue);
    scheduled_queues_.insert(queue);
  }
  // After the unlock: a worker woken under the lock would only block on it again, and the
  // publisher would wake it a second time to hand the lock over.
  wake_condition_.notify_one();
}

// With Q's token taken, a deque of Q, R yields R and leaves Q in front. The returned queue holds
// its exclusion, so the caller must release it whether or not it runs the queue.
std::shared_ptr<ScheduleQueueBase> SchedulerExclusive::GetNextQueue() {
  for (auto it = ready_queues_.begin(); it != ready_queues_.end(); ++it) {
    if ((*it)->TryAcquireExclusion()) {
      std::shared_ptr<ScheduleQueueBase> queue = *it;
      ready_queues_.erase(it);
      return queue;
    }
  }
  return nullptr;
}

void SchedulerExclusive::StartRunning(const std::shared_ptr<ScheduleQueueBase>& queue) {
  scheduled_queues_.erase(queue);
  running_queues_.insert(queue);
  // A queue can only be ready after MarkTaskPending has moved the state away from kIdle.
  CHECK(scheduler_state_ != SchedulerState::kIdle);
  scheduler_state_ = SchedulerState::kRunning;
}

void SchedulerExclusive::ClearScheduledQueues() {
  running_queues_.clear();
  scheduled_queues_.clear();
  ready_queues_.clear();
  // Cleared under the lock, so one worker serves the request and the others woken by it go back to
  // waiting.
  reset_requested_ = false;
  // The forgotten queues are no longer pending work; a pending state would keep the scheduler
  // from ever becoming idle. The calling worker is active, so the state is kRunning.
  if (scheduler_state_ == SchedulerState::kTaskPending) scheduler_state_ = SchedulerState::kRunning;
}

void SchedulerExclusive::WorkerLoop(std::promise<int32_t>* thread_id_promise) {
  CHECK_NOTNULL(thread_id_promise);
  thread_id_promise->set_value(CurrentKernelThreadId());
  bool marked_idle = false;
  while (true) {
    if (quit_.load(std::memory_order_acquire)) {
      // A worker that marked itself idle just before seeing quit_ must not be counted twice.
      if (!marked_idle) {
        generic::MutexLock lock(&mutex_);
        MarkThreadIdle(SchedulerBase::CanBecomeIdle());
      }
      return;
    }
    std::unique_lock<generic::Mutex> lock(mutex_);
    std::shared_ptr<ScheduleQueueBase> queue = GetNextQueue();
    if (!queue) {
      MarkThreadIdle(SchedulerBase::CanBecomeIdle());
      if (quit_.load(std::memory_order_acquire)) {
        marked_idle = true;
      } else {
        do {
          // Waiting first is fine, as GetNextQueue has just failed under this same lock. The wait
          // releases the lock, so the deque has to be searched again after each wake-up.
          wake_condition_.wait(lock);
          queue = GetNextQueue();
        } while (!quit_.load(std::memory_order_acquire) && !reset_requested_ && !queue);
        MarkThreadActive();
        marked_idle = false;
      }
    }
    if (reset_requested_) {
      // The queue was taken but will not run, so its token has to be given back or its sharers
      // would stay blocked.
      if (queue) queue->ReleaseExclusion();
      ClearScheduledQueues();
      continue;
    }
    if (!queue) continue;
    StartRunning(queue);
    lock.unlock();

    while (queue) {
      queue->ProcessNext();
      lock.lock();
      // Released before the next search, so that this worker can pick a queue sharing the same
      // token.
      queue->ReleaseExclusion();
      if (reset_requested_) {
        ClearScheduledQueues();
        queue = nullptr;
        lock.unlock();
        break;
      }
      running_queues_.erase(queue);
      // The queue leaves the running set and rejoins the deque within one lock hold, so Schedule
      // never sees a state in between and cannot add it twice.
      if (queue->HasPendingWork()) {
        scheduled_queues_.insert(queue);
        ready_queues_.push_back(queue);
      }
      queue = GetNextQueue();
      if (queue) {
        StartRunning(queue);
        // Returning a queue to the deque or freeing a token sends no signal of its own, so
        // sleeping workers are told here that more can be taken.
        if (!ready_queues_.empty()) wake_condition_.notify_all();
      }
      lock.unlock();
    }
  }
}

void SchedulerExclusive::ResetScheduledQueues() {
  generic::MutexLock lock(&mutex_);
  reset_requested_ = true;
  wake_condition_.notify_all();
}

void SchedulerExclusive::WakeAllThreads() { wake_condition_.notify_all(); }

void SchedulerExclusive::FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) {
  metadata->set_scheduler_type(scheduler_statistics::SchedulerMetadata::EXCLUSIVE);
}

}  // namespace quarlo_channel_graph
