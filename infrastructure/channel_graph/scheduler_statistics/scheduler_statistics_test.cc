#include <string>

#include "gtest/gtest.h"
#include "infrastructure/channel_graph/scheduler_statistics/proto/scheduler_statistics/SchedulerStatistics.pb.h"
#include "infrastructure/channel_graph/scheduler_statistics/schedule_queue_task_data_holder.h"

namespace scheduler_statistics {
namespace {

TEST(ScheduleQueueTaskDataHolderTimeseriesAggregatorTest, MeansTruncateTowardZero) {
  quarlo_channel_graph::ScheduleQueueTaskDataHolderTimeseriesAggregator aggregator;
  ScheduleQueueTaskDataHolder out;
  out.enqueued_latency_us = 99;
  EXPECT_EQ(aggregator.Result(&out), 1);
  EXPECT_EQ(out.enqueued_latency_us, 99);
  aggregator.Add({10, 1, -3});
  aggregator.Add({15, 2, 0});
  EXPECT_EQ(aggregator.Result(&out), 0);
  EXPECT_EQ(out.enqueued_latency_us, 12);
  EXPECT_EQ(out.queue_length_at_execution, 1);
  EXPECT_EQ(out.data_processing_duration_us, -1);
}

TEST(SchedulerStatisticsProtoTest, WireLayout) {
  ScheduleQueueStatistics queue;
  queue.set_subscriber_name("a");
  queue.add_schedule_queue_task_data_points()->set_enqueued_latency_us(5);
  // Name (field 1), then the data point under field 9 holding field 2.
  EXPECT_EQ(queue.SerializeAsString(), std::string("\x0a\x01"
                                                   "a"
                                                   "\x4a\x02\x10\x05",
                                                   7));

  SchedulerStatistics statistics;
  statistics.mutable_metadata()->set_scheduler_type(SchedulerMetadata::PRIORITY);
  *statistics.add_schedule_queue_statistics() = queue;
  SchedulerStatistics parsed;
  ASSERT_TRUE(parsed.ParseFromString(statistics.SerializeAsString()));
  EXPECT_EQ(parsed.metadata().scheduler_type(), 4);
  EXPECT_EQ(
      parsed.schedule_queue_statistics(0).schedule_queue_task_data_points(0).enqueued_latency_us(),
      5);
}

}  // namespace
}  // namespace scheduler_statistics
