#include "infrastructure/channel_graph/scheduler_statistics/schedule_queue_task_data_holder.h"

namespace quarlo_channel_graph {

void ScheduleQueueTaskDataHolderTimeseriesAggregator::Add(
    const scheduler_statistics::ScheduleQueueTaskDataHolder& point) {
  enqueued_latency_us_ += point.enqueued_latency_us;
  queue_length_at_execution_ += point.queue_length_at_execution;
  data_processing_duration_us_ += point.data_processing_duration_us;
  ++count_;
}

int ScheduleQueueTaskDataHolderTimeseriesAggregator::Result(
    scheduler_statistics::ScheduleQueueTaskDataHolder* out) const {
  if (count_ == 0) return 1;
  out->enqueued_latency_us = enqueued_latency_us_ / count_;
  out->queue_length_at_execution = queue_length_at_execution_ / count_;
  out->data_processing_duration_us = data_processing_duration_us_ / count_;
  return 0;
}

}  // namespace quarlo_channel_graph
