#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"

#include <algorithm>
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
    threads_.emplace_back(&SchedulerPriority::WorkerLoop, this,
                          &second_group_thread_id_promises_[i], &high_priority_);
    NameThread(&threads_.back(), "quarlo_hp_" + std::to_string(i));
  }
  for (int32_t i = 0; i < num_low_priority_threads; ++i) {
    threads_.emplace_back(&SchedulerPriority::WorkerLoop, this, &thread_id_promises_[i],
                          &low_priority_);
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

// How long a worker that has run a queue's last owed turn keeps the queue, while nothing else of
// its pool waits, for the publisher's next message. A publisher sending a burst then only adds
// turns to a queue that stays on one worker, instead of handing it to the pool for each message.
constexpr std::chrono::microseconds kLingerForNextTurn(10);

// Spins until `done()` holds or `end` has passed.
template <typename Done>
void SpinUntil(const Done& done, std::chrono::steady_clock::time_point end) {
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return;
      PauseProcessor();
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

}  // namespace

void SchedulerPriority::Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) {
  if (!queue->AddScheduledTurn()) return;
  const std::shared_ptr<ScheduleQueueBase>* queues[] = {&queue};
  ScheduleEach(queues, 1);
}

void SchedulerPriority::ScheduleEach(const std::shared_ptr<ScheduleQueueBase>* const* queues,
                                     size_t count) {
  size_t low_priority = 0;
  for (size_t i = 0; i < count; ++i) {
    if ((*queues[i])->options().low_priority) {
      ++low_priority;
    } else {
      CHECK(have_high_priority_threads_)
          << "High priority task arrived, but no high priority threads";
    }
  }
  for (Pool* pool : {&high_priority_, &low_priority_}) {
    if ((pool == &low_priority_ ? low_priority : count - low_priority) == 0) continue;
    {
      std::lock_guard<SpinLock> lock(pool->ready_lock);
      for (size_t i = 0; i < count; ++i) {
        if (&PoolOf(**queues[i]) == pool) pool->ready.push_back(*queues[i]);
      }
      pool->entries.store(pool->ready.size(), std::memory_order_seq_cst);
    }
    EntriesPushed(pool);
  }
}

void SchedulerPriority::EntriesPushed(Pool* pool) {
  // Read after the push: a worker that starts going idle clears the flag before it looks at the
  // deques, so either it sees these entries or this publisher sees the flag cleared.
  if (pool->append_without_lock.load(std::memory_order_seq_cst)) return;
  int32_t wake;
  {
    BriefSpinMutexLock lock(&mutex_);
    wake = EntriesAppended(pool);
  }
  // Outside the lock: a sleeper woken while it is held would at once block on it again.
  for (int32_t i = 0; i < wake; ++i) pool->condition.notify_one();
}

std::shared_ptr<ScheduleQueueBase> SchedulerPriority::PopEntry(Pool* pool, bool wait_for_lock) {
  if (pool->entries.load(std::memory_order_seq_cst) == 0) return nullptr;
  std::unique_lock<SpinLock> lock(pool->ready_lock, std::defer_lock);
  if (wait_for_lock) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return nullptr;
  }
  if (pool->ready.empty()) return nullptr;
  std::shared_ptr<ScheduleQueueBase> queue = std::move(pool->ready.front());
  pool->ready.pop_front();
  pool->entries.store(pool->ready.size(), std::memory_order_seq_cst);
  return queue;
}

int32_t SchedulerPriority::EntriesAppended(Pool* pool) {
  const size_t entries = pool->entries.load(std::memory_order_seq_cst);
  int32_t wake = 0;
  // With none left, a worker has taken them already and has set the state itself.
  if (entries != 0) {
    MarkTaskPending();
    const size_t polling = static_cast<size_t>(pool->polling.load(std::memory_order_seq_cst));
    if (entries > polling) {
      wake = static_cast<int32_t>(
          std::min(entries - polling, static_cast<size_t>(pool->sleeping)));
    }
  }
  UpdateAppendWithoutLock();
  return wake;
}

void SchedulerPriority::UpdateAppendWithoutLock() {
  const bool busy = scheduler_state_ == SchedulerState::kRunning ||
                    scheduler_state_ == SchedulerState::kTaskPending;
  for (Pool* pool : {&high_priority_, &low_priority_}) {
    pool->append_without_lock.store(busy && pool->sleeping == 0, std::memory_order_seq_cst);
  }
}

bool SchedulerPriority::CanBecomeIdle() {
  return high_priority_.entries.load(std::memory_order_seq_cst) == 0 &&
         low_priority_.entries.load(std::memory_order_seq_cst) == 0;
}

void SchedulerPriority::ClearScheduledQueues() {
  reset_requested_ = false;
  for (Pool* pool : {&high_priority_, &low_priority_}) {
    if (pool->entries.load(std::memory_order_seq_cst) != 0) pool->condition.notify_all();
  }
  // With nothing left to take, a pending state would keep the scheduler from ever becoming idle.
  if (CanBecomeIdle() && scheduler_state_ == SchedulerState::kTaskPending) {
    scheduler_state_ = SchedulerState::kRunning;
  }
}

std::shared_ptr<ScheduleQueueBase> SchedulerPriority::PollForEntry(Pool* pool) {
  pool->polling.fetch_add(1, std::memory_order_seq_cst);
  const auto poll_end = std::chrono::steady_clock::now() + kPollBeforeSleep;
  const uint32_t seen = pool->events.load(std::memory_order_relaxed);
  std::shared_ptr<ScheduleQueueBase> queue;
  while (!queue) {
    SpinUntil(
        [&] {
          return pool->events.load(std::memory_order_relaxed) != seen ||
                 pool->entries.load(std::memory_order_relaxed) != 0;
        },
        poll_end);
    if (pool->entries.load(std::memory_order_relaxed) != 0) {
      // Another polling worker may take it first; then poll on. A worker that finds the deque
      // locked polls on too, instead of queueing up behind the publisher and the other pollers.
      queue = PopEntry(pool, /*wait_for_lock=*/false);
      continue;
    }
    // A reset or a wake-up of all is handled under the scheduler's lock.
    if (pool->events.load(std::memory_order_relaxed) != seen) break;
    if (std::chrono::steady_clock::now() >= poll_end) break;
  }
  pool->polling.fetch_sub(1, std::memory_order_seq_cst);
  return queue;
}

std::shared_ptr<ScheduleQueueBase> SchedulerPriority::WaitForEntry(Pool* pool) {
  LockWithBriefSpin(&mutex_);
  std::unique_lock<generic::Mutex> lock(mutex_, std::adopt_lock);
  while (true) {
    if (reset_requested_) ClearScheduledQueues();
    if (std::shared_ptr<ScheduleQueueBase> queue = PopEntry(pool)) {
      // Taken before its publisher caught up under the lock: leaving idle is this worker's.
      if (scheduler_state_ == SchedulerState::kIdle ||
          scheduler_state_ == SchedulerState::kInitial) {
        MarkTaskPending();
      }
      scheduler_state_ = SchedulerState::kRunning;
      UpdateAppendWithoutLock();
      return queue;
    }
    // From here publishers take the lock; cleared before the deques are looked at.
    for (Pool* each : {&high_priority_, &low_priority_}) {
      each->append_without_lock.store(false, std::memory_order_seq_cst);
    }
    // Entries taken without the lock leave a pending state behind.
    if (CanBecomeIdle() && scheduler_state_ == SchedulerState::kTaskPending) {
      scheduler_state_ = SchedulerState::kRunning;
    }
    MarkThreadIdle();
    if (quit_.load(std::memory_order_acquire)) return nullptr;
    ++pool->sleeping;
    while (!quit_.load(std::memory_order_acquire) && !reset_requested_ &&
           pool->entries.load(std::memory_order_seq_cst) == 0) {
      pool->condition.wait(lock);
    }
    --pool->sleeping;
    MarkThreadActive();
    if (quit_.load(std::memory_order_acquire) && pool->entries.load() == 0 &&
        !reset_requested_) {
      MarkThreadIdle();
      return nullptr;
    }
  }
}

void SchedulerPriority::WorkerLoop(std::promise<int32_t>* thread_id_promise, Pool* pool) {
  CHECK_NOTNULL(thread_id_promise);
  thread_id_promise->set_value(CurrentKernelThreadId());
  while (true) {
    std::shared_ptr<ScheduleQueueBase> queue = PopEntry(pool);
    if (!queue && !quit_.load(std::memory_order_acquire)) queue = PollForEntry(pool);
    if (!queue) queue = WaitForEntry(pool);
    if (!queue) return;
    RunTurns(pool, std::move(queue));
  }
}

void SchedulerPriority::RunTurns(Pool* pool, std::shared_ptr<ScheduleQueueBase> queue) {
  auto slice_end = std::chrono::steady_clock::now() + kTimeSlice;
  // Turns run and not yet taken off the queue's count, and the count last read: only publishers
  // add to it meanwhile, so it is read again only once that many have run.
  int32_t run = 0;
  int32_t owed = queue->scheduled_turns();
  while (true) {
    queue->ProcessNext();
    ++run;
    if (run == owed && (owed = queue->scheduled_turns()) == run) {
      LingerForNextTurn(*pool, *queue, run);
      if (!queue->FinishScheduledTurns(run)) return;
      run = 0;
      owed = queue->scheduled_turns();
    }
    if (pool->entries.load(std::memory_order_relaxed) == 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now < slice_end) continue;
    // Others wait: this queue, with the turns still owed, goes behind them.
    if (run != 0) {
      queue->FinishScheduledTurns(run);
      run = 0;
    }
    {
      std::lock_guard<SpinLock> lock(pool->ready_lock);
      pool->ready.push_back(std::move(queue));
      queue = std::move(pool->ready.front());
      pool->ready.pop_front();
    }
    owed = queue->scheduled_turns();
    slice_end = now + kTimeSlice;
  }
}

void SchedulerPriority::LingerForNextTurn(const Pool& pool, const ScheduleQueueBase& queue,
                                          int32_t run) {
  if (quit_.load(std::memory_order_relaxed)) return;
  const uint32_t seen = pool.events.load(std::memory_order_relaxed);
  SpinUntil(
      [&] {
        return queue.scheduled_turns() != run ||
               pool.entries.load(std::memory_order_relaxed) != 0 ||
               pool.events.load(std::memory_order_relaxed) != seen;
      },
      std::chrono::steady_clock::now() + kLingerForNextTurn);
}

void SchedulerPriority::ResetScheduledQueues() {
  generic::MutexLock lock(&mutex_);
  reset_requested_ = true;
  for (Pool* pool : {&high_priority_, &low_priority_}) {
    pool->events.fetch_add(1, std::memory_order_relaxed);
    pool->condition.notify_all();
  }
}

void SchedulerPriority::WakeAllThreads() {
  for (Pool* pool : {&high_priority_, &low_priority_}) {
    pool->events.fetch_add(1, std::memory_order_relaxed);
    pool->condition.notify_all();
  }
}

void SchedulerPriority::FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) {
  metadata->set_scheduler_type(scheduler_statistics::SchedulerMetadata::PRIORITY);
}

}  // namespace quarlo_channel_graph
