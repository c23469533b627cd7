#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_SCHEDULER_STATISTICS_SCHEDULE_QUEUE_TASK_DATA_HOLDER_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_SCHEDULER_STATISTICS_SCHEDULE_QUEUE_TASK_DATA_HOLDER_H_

// What a schedule queue records for every message it hands to its subscriber, and the averaging
// of those records over a time series.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "infrastructure/timeseries_gatherer/timeseries_gatherer.h"

namespace scheduler_statistics {

struct ScheduleQueueTaskDataHolder {
  // Microseconds from the push to the moment the message was taken out.
  int64_t enqueued_latency_us = 0;
  // Messages still pending right after this one was taken out.
  int32_t queue_length_at_execution = 0;
  // Microseconds spent in the subscriber's callback.
  int64_t data_processing_duration_us = 0;
};

}  // namespace scheduler_statistics

namespace quarlo_channel_graph {

// Field-wise mean (integer division) of the points added.
class ScheduleQueueTaskDataHolderTimeseriesAggregator {
 public:
  void Add(const scheduler_statistics::ScheduleQueueTaskDataHolder& point);
  int Result(scheduler_statistics::ScheduleQueueTaskDataHolder* out) const;

 private:
  int64_t enqueued_latency_us_ = 0;
  int32_t queue_length_at_execution_ = 0;
  int64_t data_processing_duration_us_ = 0;
  int32_t count_ = 0;
};

// The per-queue window of data points.
using ScheduleQueueStatisticsGatherer =
    timeseries_gatherer::TimeseriesGatherer<std::chrono::microseconds,
                                            scheduler_statistics::ScheduleQueueTaskDataHolder,
                                            ScheduleQueueTaskDataHolderTimeseriesAggregator>;

// Seconds of data points a queue keeps.
constexpr int kScheduleQueueStatisticsWindowSeconds = 60;
// The most data points a queue keeps: the whole window of a camera-rate queue (30 Hz), the last
// seconds of a faster one. A fixed ring, so a long run stops taking memory once it is full.
constexpr size_t kScheduleQueueStatisticsMaxPoints = 2048;

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_SCHEDULER_STATISTICS_SCHEDULE_QUEUE_TASK_DATA_HOLDER_H_
