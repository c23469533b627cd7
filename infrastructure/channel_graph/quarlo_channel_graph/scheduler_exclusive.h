#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_EXCLUSIVE_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_EXCLUSIVE_H_

// N workers sharing one first-in first-out deque of ready queues. A queue is in the deque or
// being run at most once; after one message it goes back to the end of the deque if it still has
// work, so queues are served in turn, one message per turn. Queues sharing an exclusion token
// never run at the same time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <set>

#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace quarlo_channel_graph {

class SchedulerExclusive : public SchedulerBase {
 public:
  // Returns once every worker has started and reported its kernel thread id.
  explicit SchedulerExclusive(int32_t num_threads);
  ~SchedulerExclusive() override;

  // The first worker to see the request empties the ready structures; the waiting queues are
  // scheduled again when a new message reaches them.
  void ResetScheduledQueues() override;
  void WakeAllThreads() override;
  void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) override;
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) override;
  // The base's. Final: the workers ask the base's without a virtual call (see MarkThreadIdle).
  bool CanBecomeIdle() final { return SchedulerBase::CanBecomeIdle(); }

 private:
  void WorkerLoop(std::promise<int32_t>* thread_id_promise);
  // With mutex_ held: the first ready queue whose exclusion can be taken, removed from the deque.
  std::shared_ptr<ScheduleQueueBase> GetNextQueue();
  // With mutex_ held: moves `queue` from the scheduled to the running set, state kRunning.
  void StartRunning(const std::shared_ptr<ScheduleQueueBase>& queue);
  void ClearScheduledQueues();

  std::condition_variable_any wake_condition_;
  std::deque<std::shared_ptr<ScheduleQueueBase>> ready_queues_;
  std::set<std::shared_ptr<ScheduleQueueBase>> scheduled_queues_;
  std::set<std::shared_ptr<ScheduleQueueBase>> running_queues_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_EXCLUSIVE_H_
