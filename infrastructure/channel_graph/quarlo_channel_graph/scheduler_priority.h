#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_

// Two separate worker pools: queues whose options are low priority run only on the low-priority
// workers ("quarlo_lp_<i>"), all others only on the high-priority workers ("quarlo_hp_<i>").
// "High" and "low" only choose the pool; no OS priority or affinity is set.
//
// Every Schedule appends one turn of the queue to its pool's deque, and every turn leads to
// exactly one ProcessNext: each message is handled once, and the pool's turns are taken in the
// order they were scheduled, one message each. Three queues scheduled A B C A B C on one worker
// run A B C A B C. Consecutive turns of one queue share an entry (A A B is {A, 2}, {B, 1}), which
// keeps the order and the deque short under a burst.
//
// A queue runs on one worker at a time, which runs its turns one after another. A worker takes
// one entry from the front of the deque at a time; when another worker runs the entry's queue,
// the turns go to that worker, recorded on the queue itself, and the taker goes on to the next
// entry. A publisher hands a running queue its turn directly while the deque is empty. Either
// way the turns are taken in the order they were scheduled and run right after the message
// being run, which is the soonest any worker could run them; no worker waits on another, and no
// entry waits behind turns that are not ahead of it in the deque. The deque's lock covers the
// deque alone: whether a queue runs, and its handed turns, are settled on the queue's own line
// after the lock is let go, so a taker holds the lock only for a pop.
//
// The hand-off between publishers and workers goes without the scheduler's lock while the
// scheduler is busy: a pool's ready deque has a spin lock of its own, held for a push or a take,
// and workers take entries without the scheduler's lock. A publish hands all its queues over at
// once (ScheduleEach). That lock is taken where the scheduler's state or a sleeping worker is
// involved: by a worker that found nothing, marks itself idle and sleeps, and by a publisher whose
// pool has a sleeping worker or whose scheduler is idle, which then sets the state (running the
// active callbacks) and wakes sleepers for the entries that no worker will come to. A worker
// about to go idle first tells publishers to take the lock and only then looks at the deques,
// while a publisher looks at that flag only after its push: one of the two sees the other, so no
// entry is left with every worker asleep and the scheduler never becomes idle with an entry
// waiting. Likewise a worker lets its queue go before it looks at the deque, and a publisher
// looks whether the queue still runs only after its push.
//
// A worker that finds no work sleeps. It first polls for a few microseconds, which catches the
// next message of a stream without a wake-up, but only while the scheduler's awake workers leave
// a processor of its set for the runtime's other threads. A worker that has run its queue's
// turns polls the same way before it lets the queue go, while no entry waits: the queue's next
// turn would come to it anyway, and then comes without the deque's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/generic/ring_deque.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace quarlo_channel_graph {

class SchedulerPriority : public SchedulerBase {
 public:
  // Returns once every worker has started and reported its kernel thread id.
  SchedulerPriority(int32_t num_low_priority_threads, int32_t num_high_priority_threads);
  ~SchedulerPriority() override;

  // Wakes the workers; every entry keeps its place, as a turn forgotten would leave its message
  // waiting until later messages carried it.
  void ResetScheduledQueues() override;
  void WakeAllThreads() override;
  void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) override;
  // Each pool's deque is locked once for all of its queues, and sleepers woken once for them.
  void ScheduleEach(const std::shared_ptr<ScheduleQueueBase>* const* queues,
                    size_t count) override;
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) override;
  // Only when both deques are empty. Final: the workers ask NoEntryWaits instead, without a
  // virtual call (see MarkThreadIdle).
  bool CanBecomeIdle() final { return NoEntryWaits(); }

 private:
  // `turns` consecutive turns of the queue in slot `slot` of the pool.
  struct Entry {
    int32_t slot;
    int32_t turns;
  };
  // Turns of a queue that a worker runs.
  struct Run {
    ScheduleQueueBase* queue = nullptr;
    int32_t turns = 0;
  };

  // One pool of workers and the queues waiting for them. Fields written at different rates by
  // different threads sit on cache lines of their own. A push or a take writes the lock's line,
  // with the deque's size and ends on it, and a line of the deque's entries.
  struct Pool {
    // Guards `ready` and `queues`; taken for a push or a take only, never with mutex_ taken
    // after it.
    alignas(64) SpinLock ready_lock;
    // The size of `ready`, read without any lock.
    std::atomic<size_t> entries{0};
    ::generic::RingDeque<Entry> ready;
    // By slot, kept for the scheduler's life: every queue the pool has been handed.
    std::vector<std::shared_ptr<ScheduleQueueBase>> queues;
    // Bumped by every event a polling worker must look at besides an entry (a reset, a wake-up
    // of all).
    alignas(64) std::atomic<uint32_t> events{0};
    // Workers polling for an entry without any lock.
    alignas(64) std::atomic<int32_t> polling{0};
    // True while no worker of the pool sleeps and the scheduler is not idle: publishers may
    // then append without mutex_. Written under mutex_, read by every publish.
    alignas(64) std::atomic<bool> append_without_lock{false};
    // Workers asleep on `condition` that no wake-up is on its way to, and those one is; guarded
    // by mutex_.
    alignas(64) int32_t sleeping = 0;
    int32_t woken = 0;
    std::condition_variable_any condition;
  };

  Pool& PoolOf(const ScheduleQueueBase& queue) {
    return queue.options().low_priority ? low_priority_ : high_priority_;
  }
  void WorkerLoop(std::promise<int32_t>* thread_id_promise, Pool* pool);
  // Both deques are empty.
  bool NoEntryWaits() const;
  // Runs `run` and the turns handed over to it meanwhile, waiting briefly for more while the deque
  // is empty and the worker may poll (`processors`, see MayPoll); then lets the queue go and takes
  // the worker's next run, into `run` (no queue when there is none).
  void RunTurns(Pool* pool, Run* run, int32_t processors);
  // Appends the turns of `queues[0..count)` that belong to `pool` (at most 64).
  void AppendTurns(Pool* pool, const std::shared_ptr<ScheduleQueueBase>* const* queues,
                   size_t count);
  // With `pool->ready_lock` held: the slot of `queue`, made on its first turn.
  static int32_t SlotOf(Pool* pool, const std::shared_ptr<ScheduleQueueBase>& queue);
  // Takes entries from the front of the deque until one is the caller's to run, handing the
  // others to the workers running their queues; the lock is only tried by a `polling` worker. No
  // queue when the deque ran empty (or its lock was taken).
  Run TakeRun(Pool* pool, bool polling);
  // With `pool->ready_lock` held: pops the front entry, into `entry` and `queue`; true when
  // entries are left behind it.
  static bool PopEntryLocked(Pool* pool, Entry* entry, ScheduleQueueBase** queue);
  // The queue's turns: to the worker running it, or, when none does, the caller becomes that
  // worker; the turns the caller is to run (0: handed).
  static int32_t ClaimOrHand(ScheduleQueueBase* queue, int32_t turns);
  // Hands one turn to the worker running `queue`, if one does; true then.
  static bool HandIfRunning(ScheduleQueueBase* queue);
  // By the worker running `queue`: the turns handed to it since (0 when none).
  static int32_t TakeHanded(ScheduleQueueBase* queue);
  // The same, letting the queue go when none were handed.
  static int32_t TakeHandedOrRelease(ScheduleQueueBase* queue);
  // After a worker took entries and left some: wakes a sleeper for them when no other worker
  // polls (`own_polling`: 1 when the caller is counted among the polling).
  void EntriesLeft(Pool* pool, int32_t own_polling);
  // Whether a worker may poll instead of sleeping at once: the awake workers leave a processor
  // of `processors` for the runtime's other threads.
  bool MayPoll(int32_t processors) const;
  // Polls without any lock for a few microseconds; no queue when nothing came, or an event asks
  // for the locked path.
  Run PollForEntry(Pool* pool);
  // Under mutex_: handles resets, marks the worker idle and sleeps until an entry comes; no queue
  // once quit is asked and nothing is left (the worker then is idle for good).
  Run WaitForEntry(Pool* pool);
  // With mutex_ held: the state after entries were appended to `pool`, `wanting` of them for
  // queues that no worker runs; the number of sleepers to wake.
  int32_t EntriesAppended(Pool* pool, int32_t wanting);
  // Wakes `count` sleepers of `pool`, taken off its sleepers under mutex_ by the caller.
  static void Wake(Pool* pool, int32_t count);
  // With mutex_ held: whether publishers may append without mutex_.
  void UpdateAppendWithoutLock();
  void ClearScheduledQueues();

  bool have_high_priority_threads_;
  Pool high_priority_;
  Pool low_priority_;
  // Workers of both pools asleep; written under mutex_.
  std::atomic<int32_t> asleep_{0};
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
