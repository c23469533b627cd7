#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_SCHEDULER_STATISTICS_SCHEDULE_QUEUE_TASK_DATA_HOLDER_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_SCHEDULER_STATISTICS_SCHEDULE_QUEUE_TASK_DATA_HOLDER_H_

// What a schedule queue records for every message it hands to its subscriber, and the averaging
// of those records over a time series.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/generic/ring_deque.h"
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

// The per-queue window of data points: what a TimeseriesGatherer over microseconds keeps and
// reports, stored so that adding a point stays on the adding processor's cache lines. A queue's
// messages run on whichever worker takes its turn, often a different one for every message, and
// one shared ring would move its lock and its newest lines from worker to worker with each point.
// Instead each point goes to the stripe of the processor that adds it, each stripe with its own
// lock and ring; a read takes all stripes' locks and merges their points by stamp, which gives
// the newest points of the whole queue as one ring would hold them.
class ScheduleQueueStatisticsGatherer
    : public timeseries_gatherer::RealTimeStatisticsAccessor<
          scheduler_statistics::ScheduleQueueTaskDataHolder> {
 public:
  using Holder = scheduler_statistics::ScheduleQueueTaskDataHolder;
  // Microseconds of the monotonic clock; tests substitute their own clock.
  using Clock = std::function<int64_t()>;

  // `max_points`: the most points kept, the oldest giving way (0: no limit but the window).
  explicit ScheduleQueueStatisticsGatherer(int64_t window_seconds, Clock clock = Clock(),
                                           size_t max_points = 0);

  // Stamps the point with the current time; points older than the window give way.
  void AddDataPoint(const Holder& holder) { AddDataPointAt(holder, clock_()); }
  // The same with the current time already read by the caller from the gatherer's clock.
  void AddDataPointAt(const Holder& holder, int64_t stamp_us);

  int GetAverageOfLast(int count, Holder* payload) override;
  int GetLatest(Holder* payload) override { return GetAverageOfLast(1, payload); }
  int GetAverageWithin(int64_t window_us, Holder* payload) override;

 private:
  using Point = std::pair<int64_t, Holder>;
  // Each holds at most `max_points_`: the newest points of a queue may all come from one
  // processor.
  struct alignas(64) Stripe {
    // Held for a few instructions by the adder, for a copy by a reader: a spin lock, which
    // takes one atomic operation where a mutex takes two.
    void lock() {
      while (locked.exchange(true, std::memory_order_acquire)) {
        while (locked.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { locked.store(false, std::memory_order_release); }
    std::atomic<bool> locked{false};
    ::generic::RingDeque<Point> points;
  };
  static constexpr size_t kStripes = 4;

  // The points kept, oldest first, all stripes' locks taken together.
  std::vector<Point> Points();

  const int64_t window_us_;
  const size_t max_points_;
  const Clock clock_;
  Stripe stripes_[kStripes];
};

// Seconds of data points a queue keeps.
constexpr int kScheduleQueueStatisticsWindowSeconds = 60;
// The most data points a queue keeps: the whole window of a camera-rate queue (30 Hz), the last
// seconds of a faster one. Fixed rings, so a long run stops taking memory once they are full.
constexpr size_t kScheduleQueueStatisticsMaxPoints = 2048;

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_SCHEDULER_STATISTICS_SCHEDULE_QUEUE_TASK_DATA_HOLDER_H_
