#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_

// Two separate worker pools: queues whose options are low priority run only on the low-priority
// workers ("quarlo_lp_<i>"), all others only on the high-priority workers ("quarlo_hp_<i>").
// "High" and "low" only choose the pool; no OS priority or affinity is set.
//
// One ready entry per scheduled message: every Schedule appends the queue again and every entry
// taken leads to one ProcessNext. Two workers may take entries of one queue at once; the queue
// serialises them, so its messages are still handled one at a time and in order.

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

  // The first worker to see the request rebuilds both deques: one entry per message still waiting
  // in each queue that had entries, so that no queue is left behind its messages.
  void ResetScheduledQueues() override;
  void WakeAllThreads() override;
  void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) override;
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) override;
  // Only when both deques are empty.
  bool CanBecomeIdle() override;

 private:
  void HighPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise);
  void LowPriorityWorkerLoop(std::promise<int32_t>* thread_id_promise);
  void WorkerLoop(std::promise<int32_t>* thread_id_promise,
                  std::deque<std::shared_ptr<ScheduleQueueBase>>* ready,
                  std::condition_variable_any* condition);
  void ClearScheduledQueues();

  bool have_high_priority_threads_;
  std::condition_variable_any high_priority_condition_;
  std::condition_variable_any low_priority_condition_;
  std::deque<std::shared_ptr<ScheduleQueueBase>> high_priority_queues_;
  std::deque<std::shared_ptr<ScheduleQueueBase>> low_priority_queues_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_PRIORITY_H_
