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

// How long a worker that ran out of work polls before it sleeps. A stream's next message often
// follows within a few microseconds (a publisher waiting for a fan-out's last subscriber
// publishes again right after it), and catching it spares the publisher a wake-up and the
// message the worker's way out of sleep, tens of microseconds on a virtual machine. In the
// channel graph benchmark, 4 µs let a fan-out to 8 subscribers on 4 workers find them asleep
// often enough to triple its mean latency; 8 µs did not.
constexpr std::chrono::microseconds kPollBeforeSleep(8);

// The entries of one ScheduleEach are appended this many at a time.
constexpr size_t kAppendChunk = 64;

// A queue's scheduler_turns_: a worker runs it, and one turn handed to that worker.
constexpr uint32_t kQueueRuns = 1;
constexpr uint32_t kHandedTurn = 2;

}  // namespace

void SchedulerPriority::Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) {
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
    for (size_t start = 0; start < count; start += kAppendChunk) {
      AppendTurns(pool, queues + start, std::min(kAppendChunk, count - start));
    }
  }
}

int32_t SchedulerPriority::SlotOf(Pool* pool, const std::shared_ptr<ScheduleQueueBase>& queue) {
  if (queue->scheduler_slot_ < 0) {
    queue->scheduler_slot_ = static_cast<int32_t>(pool->queues.size());
    pool->queues.push_back(queue);
  }
  return queue->scheduler_slot_;
}

void SchedulerPriority::AppendTurns(Pool* pool,
                                    const std::shared_ptr<ScheduleQueueBase>* const* queues,
                                    size_t count) {
  // The queues of the new entries: each needs a worker to come unless one runs it.
  ScheduleQueueBase* appended[kAppendChunk];
  int32_t num_appended = 0;
  {
    std::lock_guard<SpinLock> lock(pool->ready_lock);
    for (size_t i = 0; i < count; ++i) {
      const std::shared_ptr<ScheduleQueueBase>& queue = *queues[i];
      if (&PoolOf(*queue) != pool) continue;
      const int32_t slot = SlotOf(pool, queue);
      // No turn waits ahead of this one: the worker running the queue runs it next.
      if (pool->ready.empty() && HandIfRunning(queue.get())) continue;
      if (!pool->ready.empty() && pool->ready.back().slot == slot) {
        ++pool->ready.back().turns;
        continue;
      }
      pool->ready.push_back(Entry{slot, 1});
      appended[num_appended++] = queue.get();
    }
    pool->entries.store(pool->ready.size(), std::memory_order_seq_cst);
  }
  if (num_appended == 0) return;
  // Read after the push: a worker that starts going idle clears the flag before it looks at the
  // deques, so either it sees these entries or this publisher sees the flag cleared.
  if (pool->append_without_lock.load(std::memory_order_seq_cst)) return;
  // Likewise a worker lets its queue go before it looks at the deque: an entry of a queue that
  // still runs is taken by that queue's worker, and the scheduler is busy meanwhile.
  int32_t wanting = 0;
  for (int32_t i = 0; i < num_appended; ++i) {
    if ((appended[i]->scheduler_turns_.load(std::memory_order_seq_cst) & kQueueRuns) == 0) {
      ++wanting;
    }
  }
  if (wanting == 0) return;
  // Polling workers take them: such a worker has taken an entry under the scheduler's lock since
  // it was last idle, so the scheduler is busy and its state needs no change.
  if (pool->polling.load(std::memory_order_seq_cst) >= wanting) return;
  int32_t wake;
  {
    BriefSpinMutexLock lock(&mutex_);
    wake = EntriesAppended(pool, wanting);
  }
  Wake(pool, wake);
}

void SchedulerPriority::Wake(Pool* pool, int32_t count) {
  // Outside mutex_: a sleeper woken while it is held would at once block on it again.
  for (int32_t i = 0; i < count; ++i) pool->condition.notify_one();
}

int32_t SchedulerPriority::ClaimOrHand(ScheduleQueueBase* queue, int32_t turns) {
  std::atomic<uint32_t>& state = queue->scheduler_turns_;
  uint32_t seen = state.load(std::memory_order_relaxed);
  while (true) {
    const bool runs = (seen & kQueueRuns) != 0;
    const uint32_t next = runs ? seen + kHandedTurn * static_cast<uint32_t>(turns) : kQueueRuns;
    if (state.compare_exchange_weak(seen, next, std::memory_order_seq_cst)) {
      return runs ? 0 : turns;
    }
  }
}

bool SchedulerPriority::HandIfRunning(ScheduleQueueBase* queue) {
  std::atomic<uint32_t>& state = queue->scheduler_turns_;
  uint32_t seen = state.load(std::memory_order_relaxed);
  while ((seen & kQueueRuns) != 0) {
    if (state.compare_exchange_weak(seen, seen + kHandedTurn, std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

int32_t SchedulerPriority::TakeHanded(ScheduleQueueBase* queue) {
  std::atomic<uint32_t>& state = queue->scheduler_turns_;
  // Only others add turns, and only this worker takes them or lets the queue go.
  if (state.load(std::memory_order_acquire) == kQueueRuns) return 0;
  return static_cast<int32_t>(state.exchange(kQueueRuns, std::memory_order_acq_rel) /
                              kHandedTurn);
}

int32_t SchedulerPriority::TakeHandedOrRelease(ScheduleQueueBase* queue) {
  std::atomic<uint32_t>& state = queue->scheduler_turns_;
  uint32_t seen = state.load(std::memory_order_relaxed);
  while (true) {
    const uint32_t handed = seen / kHandedTurn;
    if (state.compare_exchange_weak(seen, handed != 0 ? kQueueRuns : 0u,
                                    std::memory_order_seq_cst)) {
      return static_cast<int32_t>(handed);
    }
  }
}

bool SchedulerPriority::PopEntryLocked(Pool* pool, Entry* entry, ScheduleQueueBase** queue) {
  *entry = pool->ready.front();
  pool->ready.pop_front();
  *queue = pool->queues[entry->slot].get();
  // Fewer entries: nobody relies on seeing this at once.
  pool->entries.store(pool->ready.size(), std::memory_order_release);
  return !pool->ready.empty();
}

SchedulerPriority::Run SchedulerPriority::TakeRun(Pool* pool, bool polling) {
  while (pool->entries.load(std::memory_order_seq_cst) != 0) {
    Entry entry;
    ScheduleQueueBase* queue;
    bool left;
    {
      std::unique_lock<SpinLock> lock(pool->ready_lock, std::defer_lock);
      if (!polling) {
        lock.lock();
      } else if (!lock.try_lock()) {
        // A polling worker that finds the deque locked polls on, instead of queueing up behind
        // the publisher and the other pollers.
        return Run();
      }
      if (pool->ready.empty()) return Run();
      left = PopEntryLocked(pool, &entry, &queue);
    }
    if (left) EntriesLeft(pool, polling ? 1 : 0);
    const int32_t turns = ClaimOrHand(queue, entry.turns);
    if (turns != 0) return Run{queue, turns};
  }
  return Run();
}

void SchedulerPriority::EntriesLeft(Pool* pool, int32_t own_polling) {
  if (pool->append_without_lock.load(std::memory_order_seq_cst) ||
      pool->polling.load(std::memory_order_seq_cst) > own_polling) {
    return;
  }
  int32_t wake = 0;
  {
    BriefSpinMutexLock lock(&mutex_);
    if (pool->sleeping != 0) {
      wake = 1;
      --pool->sleeping;
      ++pool->woken;
    }
  }
  Wake(pool, wake);
}

int32_t SchedulerPriority::EntriesAppended(Pool* pool, int32_t wanting) {
  int32_t wake = 0;
  // With none left, workers have taken them already and have set the state themselves.
  if (pool->entries.load(std::memory_order_seq_cst) != 0) {
    MarkTaskPending();
    const int32_t polling = pool->polling.load(std::memory_order_seq_cst);
    wake = std::min(std::max(wanting - polling, 0), pool->sleeping);
    pool->sleeping -= wake;
    pool->woken += wake;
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

bool SchedulerPriority::NoEntryWaits() const {
  return high_priority_.entries.load(std::memory_order_seq_cst) == 0 &&
         low_priority_.entries.load(std::memory_order_seq_cst) == 0;
}

void SchedulerPriority::ClearScheduledQueues() {
  reset_requested_ = false;
  for (Pool* pool : {&high_priority_, &low_priority_}) {
    if (pool->entries.load(std::memory_order_seq_cst) != 0) pool->condition.notify_all();
  }
  // With nothing left to take, a pending state would keep the scheduler from ever becoming idle.
  if (NoEntryWaits() && scheduler_state_ == SchedulerState::kTaskPending) {
    scheduler_state_ = SchedulerState::kRunning;
  }
}

bool SchedulerPriority::MayPoll(int32_t processors) const {
  const int32_t awake = num_threads_ - asleep_.load(std::memory_order_relaxed);
  return awake < processors;
}

SchedulerPriority::Run SchedulerPriority::PollForEntry(Pool* pool) {
  pool->polling.fetch_add(1, std::memory_order_seq_cst);
  const auto poll_end = std::chrono::steady_clock::now() + kPollBeforeSleep;
  const uint32_t seen = pool->events.load(std::memory_order_relaxed);
  Run run;
  while (!run.queue) {
    for (int i = 0; i < 64; ++i) {
      if (pool->events.load(std::memory_order_relaxed) != seen ||
          pool->entries.load(std::memory_order_relaxed) != 0) {
        break;
      }
      PauseProcessor();
    }
    if (pool->entries.load(std::memory_order_relaxed) != 0) {
      // Another polling worker may take it first; then poll on.
      run = TakeRun(pool, /*polling=*/true);
      continue;
    }
    // A reset or a wake-up of all is handled under the scheduler's lock.
    if (pool->events.load(std::memory_order_relaxed) != seen) break;
    if (std::chrono::steady_clock::now() >= poll_end) break;
  }
  pool->polling.fetch_sub(1, std::memory_order_seq_cst);
  return run;
}

SchedulerPriority::Run SchedulerPriority::WaitForEntry(Pool* pool) {
  LockWithBriefSpin(&mutex_);
  std::unique_lock<generic::Mutex> lock(mutex_, std::adopt_lock);
  while (true) {
    if (reset_requested_) ClearScheduledQueues();
    Run run;
    bool left = false;
    while (!run.queue && pool->entries.load(std::memory_order_seq_cst) != 0) {
      Entry entry;
      ScheduleQueueBase* queue;
      {
        std::lock_guard<SpinLock> ready_lock(pool->ready_lock);
        if (pool->ready.empty()) break;
        left = PopEntryLocked(pool, &entry, &queue);
      }
      const int32_t turns = ClaimOrHand(queue, entry.turns);
      if (turns != 0) run = Run{queue, turns};
    }
    if (run.queue) {
      // Taken before its publisher caught up under the lock: leaving idle is this worker's.
      if (scheduler_state_ == SchedulerState::kIdle ||
          scheduler_state_ == SchedulerState::kInitial) {
        MarkTaskPending();
      }
      scheduler_state_ = SchedulerState::kRunning;
      int32_t wake = 0;
      if (left && pool->polling.load(std::memory_order_seq_cst) == 0 && pool->sleeping != 0) {
        wake = 1;
        --pool->sleeping;
        ++pool->woken;
      }
      UpdateAppendWithoutLock();
      lock.unlock();
      Wake(pool, wake);
      return run;
    }
    // From here publishers take the lock; cleared before the deques are looked at.
    for (Pool* each : {&high_priority_, &low_priority_}) {
      each->append_without_lock.store(false, std::memory_order_seq_cst);
    }
    // Entries taken without the lock leave a pending state behind.
    if (NoEntryWaits() && scheduler_state_ == SchedulerState::kTaskPending) {
      scheduler_state_ = SchedulerState::kRunning;
    }
    MarkThreadIdle(NoEntryWaits());
    if (quit_.load(std::memory_order_acquire)) return Run();
    ++pool->sleeping;
    asleep_.fetch_add(1, std::memory_order_relaxed);
    while (!quit_.load(std::memory_order_acquire) && !reset_requested_ &&
           pool->entries.load(std::memory_order_seq_cst) == 0) {
      pool->condition.wait(lock);
      // Awake, by a wake-up meant for it or for another sleeper or by none: one on its way is
      // used up, and the worker counts as a sleeper that none is on its way to until it leaves,
      // which publishers must see before it looks at the deque again.
      if (pool->woken > 0) {
        --pool->woken;
        ++pool->sleeping;
        pool->append_without_lock.store(false, std::memory_order_seq_cst);
      }
    }
    asleep_.fetch_sub(1, std::memory_order_relaxed);
    --pool->sleeping;
    MarkThreadActive();
    if (quit_.load(std::memory_order_acquire) && pool->entries.load() == 0 &&
        !reset_requested_) {
      MarkThreadIdle(NoEntryWaits());
      return Run();
    }
  }
}

void SchedulerPriority::WorkerLoop(std::promise<int32_t>* thread_id_promise, Pool* pool) {
  CHECK_NOTNULL(thread_id_promise);
  thread_id_promise->set_value(CurrentKernelThreadId());
  // Read again after each sleep: the performance manager may pin the worker meanwhile. None
  // until the worker has slept once: a polling worker has then taken an entry under the
  // scheduler's lock since it was last idle, which publishers rely on.
  int32_t processors = 0;
  while (true) {
    Run run = TakeRun(pool, /*polling=*/false);
    if (!run.queue && !quit_.load(std::memory_order_acquire) && MayPoll(processors)) {
      run = PollForEntry(pool);
    }
    if (!run.queue) {
      run = WaitForEntry(pool);
      if (!run.queue) return;
      processors = ProcessorsOfCurrentThread();
    }
    while (run.queue) RunTurns(pool, &run, processors);
  }
}

void SchedulerPriority::RunTurns(Pool* pool, Run* run, int32_t processors) {
  ScheduleQueueBase* const queue = run->queue;
  while (true) {
    for (int32_t i = 0; i < run->turns; ++i) queue->ProcessNext();
    run->turns = TakeHanded(queue);
    if (run->turns != 0) continue;
    // While no entry waits, the queue's next turn comes to this worker: wait for it briefly, as
    // a polling worker that takes any entry that comes instead.
    if (pool->entries.load(std::memory_order_seq_cst) == 0 &&
        !quit_.load(std::memory_order_acquire) && MayPoll(processors)) {
      pool->polling.fetch_add(1, std::memory_order_seq_cst);
      const auto poll_end = std::chrono::steady_clock::now() + kPollBeforeSleep;
      const uint32_t seen = pool->events.load(std::memory_order_relaxed);
      while (queue->scheduler_turns_.load(std::memory_order_relaxed) == kQueueRuns &&
             pool->entries.load(std::memory_order_relaxed) == 0 &&
             pool->events.load(std::memory_order_relaxed) == seen &&
             std::chrono::steady_clock::now() < poll_end) {
        for (int i = 0; i < 64; ++i) PauseProcessor();
      }
      pool->polling.fetch_sub(1, std::memory_order_seq_cst);
    }
    run->turns = TakeHandedOrRelease(queue);
    if (run->turns != 0) continue;
    // Let go before looking at the deque: see AppendTurns.
    *run = TakeRun(pool, /*polling=*/false);
    return;
  }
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
