#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// The processors this test may run on, at most four (a gatherer's points go by processor).
std::vector<int> SomeProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {-1};
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Adds one point on `cpu` (-1: wherever), stamped `stamp_us`, with `value` in every field.
void AddOn(quarlo_channel_graph::ScheduleQueueStatisticsGatherer* gatherer, int cpu,
           int64_t stamp_us, int value) {
  std::thread adder([&] {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    gatherer->AddDataPointAt({value, value, value}, stamp_us);
  });
  adder.join();
}

// A queue's points come from whichever processor runs its turn; reads see them as one series
// in stamp order: the newest point, the newest n, the window of the newest and the limit hold
// across processors.
TEST(ScheduleQueueStatisticsGathererTest, PointsAddedOnSeveralProcessorsReadAsOneSeries) {
  const std::vector<int> cpus = SomeProcessors();
  int64_t now_us = 0;
  quarlo_channel_graph::ScheduleQueueStatisticsGatherer gatherer(
      60, [&] { return now_us; }, /*max_points=*/4);
  ScheduleQueueTaskDataHolder out;
  EXPECT_EQ(gatherer.GetLatest(&out), 1);
  EXPECT_EQ(gatherer.GetAverageWithin(1, &out), 1);

  // Seconds 1 to 6 with values 10 to 60, turn by turn over the processors: the limit keeps 3 to
  // 6.
  for (int i = 1; i <= 6; ++i) AddOn(&gatherer, cpus[i % cpus.size()], i * 1'000'000, i * 10);
  now_us = 6'000'000;
  using Gatherer = quarlo_channel_graph::ScheduleQueueStatisticsGatherer;
  const struct {
    const char* what;
    std::function<int(Gatherer*, ScheduleQueueTaskDataHolder*)> read;
    int result;
    int64_t mean;
  } cases[] = {
      {"latest", [](Gatherer* g, ScheduleQueueTaskDataHolder* o) { return g->GetLatest(o); }, 0,
       60},
      {"last 2", [](Gatherer* g, auto* o) { return g->GetAverageOfLast(2, o); }, 0, 55},
      {"last 4", [](Gatherer* g, auto* o) { return g->GetAverageOfLast(4, o); }, 0, 45},
      {"last 5, beyond the limit", [](Gatherer* g, auto* o) { return g->GetAverageOfLast(5, o); },
       1, -1},
      {"within 1.5 s", [](Gatherer* g, auto* o) { return g->GetAverageWithin(1'500'000, o); }, 0,
       55},
      {"within 60 s", [](Gatherer* g, auto* o) { return g->GetAverageWithin(60'000'000, o); }, 0,
       45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScheduleQueueTaskDataHolder mean;
    mean.enqueued_latency_us = -1;
    EXPECT_EQ(c.read(&gatherer, &mean), c.result);
    EXPECT_EQ(mean.enqueued_latency_us, c.mean);
  }

  // A point a minute later drops the others, whichever processor holds them.
  AddOn(&gatherer, cpus[0], 66'500'000, 70);
  now_us = 66'500'000;
  EXPECT_EQ(gatherer.GetAverageOfLast(2, &out), 1);
  ASSERT_EQ(gatherer.GetAverageOfLast(1, &out), 0);
  EXPECT_EQ(out.queue_length_at_execution, 70);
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
