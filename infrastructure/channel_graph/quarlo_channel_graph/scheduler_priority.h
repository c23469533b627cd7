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
// scheduler's lock or a wake-up. A worker keeps running a queue's turns while nothing else of its
// pool waits; otherwise, once the queue has had a short time slice (at least one turn), it goes
// back behind the queues that wait, so a queue fed faster than it runs cannot keep the pool's
// other queues waiting.
//
// A worker that runs out of work first polls for new entries for a few tens of microseconds and
// only then sleeps: the next IMU sample or the next node of a chain is then taken at once instead
// of after a kernel wake-up. Schedule wakes a sleeping worker only for entries that outnumber the
// polling workers. The scheduler's lock and the queues' locks are held for a few instructions
// and taken with a brief spin, as sleeping on them would cost far more than the wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>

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
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) override;
  // Only when both deques are empty.
  bool CanBecomeIdle() override;

 private:
  void HighPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise);
  void LowPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise);
  // The workers of one pool that wait for entries. Counts guarded by mutex_.
  struct Waiters {
    int32_t sleeping = 0;
    int32_t polling = 0;
    // Bumped under mutex_ by every event a waiting worker must look at (an entry, a reset, a
    // wake-up of all); polling workers watch it without the lock.
    std::atomic<uint32_t> events{0};
    // The size of the pool's deque, written under mutex_, read without it.
    std::atomic<size_t> entries{0};
  };
  using Ready = std::deque<std::shared_ptr<ScheduleQueueBase>>;

  void WorkerLoop(std::promise<int32_t>* thread_id_promise, Ready* ready,
                  std::condition_variable_any* condition, Waiters* waiters);
  // With mutex_ held: waits until `ready` has an entry or a reset or quit is asked, polling
  // first. Returns with mutex_ held.
  void WaitForEntry(std::unique_lock<generic::Mutex>* lock, Ready* ready,
                    std::condition_variable_any* condition, Waiters* waiters);
  // With mutex_ held: `queue` at the back of its pool's deque, waking a sleeping worker when no
  // polling worker is left to take it.
  void AppendEntry(const std::shared_ptr<ScheduleQueueBase>& queue);
  // With mutex_ held: the front entry of a non-empty `ready`, removed; state kRunning.
  std::shared_ptr<ScheduleQueueBase> TakeEntry(Ready* ready, Waiters* waiters);
  void ClearScheduledQueues();

  bool have_high_priority_threads_;
  std::condition_variable_any high_priority_condition_;
  std::condition_variable_any low_priority_condition_;
  std::deque<std::shared_ptr<ScheduleQueueBase>> high_priority_queues_;
  std::deque<std::shared_ptr<ScheduleQueueBase>> low_priority_queues_;
  Waiters high_priority_waiters_;
  Waiters low_priority_waiters_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
