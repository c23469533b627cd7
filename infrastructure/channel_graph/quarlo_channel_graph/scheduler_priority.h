#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_

// Two separate worker pools: queues whose options are low priority run only on the low-priority
// workers ("quarlo_lp_<i>"), all others only on the high-priority workers ("quarlo_hp_<i>").
// "High" and "low" only choose the pool; no OS priority or affinity is set.
//
// Every Schedule owes the queue one turn, and every turn leads to exactly one ProcessNext, so
// each message is handled once, one at a time and in order. The turns are counted in the queue:
// a queue with turns owed is either once in its pool's deque or with the one worker running its
// turns, so a publisher whose queue is already there only adds to the count, without the
// scheduler's lock or a wake-up. A graph's publisher adds the turn itself right after its push
// (CountsTurns) and hands over, once per publish, only the queues that had none owed (ScheduleEach):
// each pool's deque is then locked once, and its sleepers woken once, for all of them. A worker keeps running a queue's turns while nothing else of its
// pool waits; otherwise, once the queue has had a short time slice (at least one turn), it goes
// back behind the queues that wait, so a queue fed faster than it runs cannot keep the pool's
// other queues waiting.
// A worker that has run a queue's last owed turn keeps it for a few microseconds while nothing else
// of its pool waits, so a burst of messages adds turns to a queue that stays on one worker.
//
// The hand-off between publishers and workers goes without the scheduler's lock while the
// scheduler is busy: a pool's ready deque has a spin lock of its own, held for a push or a pop,
// and workers take entries, or poll for them for a few tens of microseconds before sleeping,
// without the scheduler's lock. That lock is taken where the scheduler's state or a sleeping
// worker is involved: by a worker that found nothing, marks itself idle and sleeps, and by a
// publisher whose pool has a sleeping worker or whose scheduler is idle, which then sets the state
// (running the active callbacks) and wakes a sleeper when no polling worker is left to take the
// entry. A worker about to go idle first tells publishers to take the lock and only then looks at
// the deques, while a publisher looks at that flag only after its push: one of the two sees the
// other, so no entry is left with every worker asleep and the scheduler never becomes idle with an
// entry waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>

#include "base/generic/ring_deque.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace quarlo_channel_graph {

class SchedulerPriority : public SchedulerBase {
 public:
  // Returns once every worker has started and reported its kernel thread id.
  SchedulerPriority(int32_t num_low_priority_threads, int32_t num_high_priority_threads);
  ~SchedulerPriority() override;

  // Wakes the workers; every queue keeps its place and its turns, as a queue forgotten with turns
  // owed would never be scheduled again and its waiting messages would stay unrun.
  void ResetScheduledQueues() override;
  void WakeAllThreads() override;
  void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) override;
  bool CountsTurns() const override { return true; }
  // Each pool's deque is locked once for all of its queues, and sleepers woken once for them.
  void ScheduleEach(const std::shared_ptr<ScheduleQueueBase>* const* queues,
                    size_t count) override;
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) override;
  // Only when both deques are empty.
  bool CanBecomeIdle() override;

 private:
  // One pool of workers and the queues waiting for them. Fields written at different rates by
  // different threads sit on cache lines of their own: polling workers spin on `entries` and
  // `events` without pulling in the line that a push or a pop writes.
  struct Pool {
    // Guards `ready`; taken for a push or a pop only, never with mutex_ taken after it.
    alignas(64) SpinLock ready_lock;
    ::generic::RingDeque<std::shared_ptr<ScheduleQueueBase>> ready;
    // The size of `ready`, read without any lock.
    alignas(64) std::atomic<size_t> entries{0};
    // Bumped by every event a polling worker must look at besides an entry (a reset, a wake-up
    // of all).
    alignas(64) std::atomic<uint32_t> events{0};
    // Workers polling for an entry without any lock.
    alignas(64) std::atomic<int32_t> polling{0};
    // True while no worker of the pool sleeps and the scheduler is not idle: publishers may
    // then append without mutex_. Written under mutex_, read by every publish.
    alignas(64) std::atomic<bool> append_without_lock{false};
    // Workers asleep on `condition`; guarded by mutex_.
    alignas(64) int32_t sleeping = 0;
    std::condition_variable_any condition;
  };

  Pool& PoolOf(const ScheduleQueueBase& queue) {
    return queue.options().low_priority ? low_priority_ : high_priority_;
  }
  void WorkerLoop(std::promise<int32_t>* thread_id_promise, Pool* pool);
  // Runs the turns `queue` is owed, handing it back behind the waiting queues after each time
  // slice while others wait.
  void RunTurns(Pool* pool, std::shared_ptr<ScheduleQueueBase> queue);
  // After the last owed turn of `queue` (`run` turns run, still counted): waits briefly for the
  // queue's next turn, as long as no other entry or event comes.
  void LingerForNextTurn(const Pool& pool, const ScheduleQueueBase& queue, int32_t run);
  // Polls without any lock for up to the polling time; null when nothing came, or an event asks
  // for the locked path.
  std::shared_ptr<ScheduleQueueBase> PollForEntry(Pool* pool);
  // Under mutex_: handles resets, marks the worker idle and sleeps until an entry comes; null
  // once quit is asked and nothing is left (the worker then is idle for good).
  std::shared_ptr<ScheduleQueueBase> WaitForEntry(Pool* pool);
  // After a publisher's push into `pool`'s deque: takes mutex_ unless the pool may do without,
  // and wakes the sleepers needed.
  void EntriesPushed(Pool* pool);
  // With mutex_ held: the state after entries were appended to `pool`; the number of sleepers to
  // wake, as no polling worker is left to take the entries.
  int32_t EntriesAppended(Pool* pool);
  // With mutex_ held: whether publishers may append without mutex_.
  void UpdateAppendWithoutLock();
  void ClearScheduledQueues();

  // The front entry, or null when there is none (or, without `wait_for_lock`, when the deque is
  // locked).
  static std::shared_ptr<ScheduleQueueBase> PopEntry(Pool* pool, bool wait_for_lock = true);

  bool have_high_priority_threads_;
  Pool high_priority_;
  Pool low_priority_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
