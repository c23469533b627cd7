/*
 * Keeps a sliding window of per-message timings in several separately locked rings and averages
 * them on request. An add touches one ring; a read copies all of them under their locks, then
 * sorts, trims and averages the copy with the locks released. The averaging reads return 0 on
 * success and 1, with the output untouched, when there are too few points.
 */
#include "infrastructure/channel_graph/scheduler_statistics/schedule_queue_task_data_holder.h"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/logging/logging.h"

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

// An empty `clock` falls back to the monotonic clock in microseconds. A `max_points` of 0 becomes
// the largest size_t, so the limit checks need no special case.
ScheduleQueueStatisticsGatherer::ScheduleQueueStatisticsGatherer(int64_t window_seconds,
                                                                 Clock clock, size_t max_points)
    : window_us_(window_seconds * 1000000),
      max_points_(max_points != 0 ? max_points : std::numeric_limits<size_t>::max()),
      clock_(clock ? std::move(clock) : Clock([] {
        return timeseries_gatherer::MonotonicNanoseconds() / 1000;
      })) {}

void ScheduleQueueStatisticsGatherer::AddDataPointAt(const Holder& holder, int64_t stamp_us) {
  // The processor may change right after the read: the stripe's lock keeps that correct, only
  // the line then moves.
  const int cpu = sched_getcpu();
  // A failed processor lookup (-1) uses stripe 0; processor 6 uses stripe 2 of 4.
  Stripe& stripe = stripes_[static_cast<size_t>(cpu < 0 ? 0 : cpu) % kStripes];
  std::lock_guard<Stripe> lock(stripe);
  if (stripe.points.size() == max_points_) stripe.points.pop_front();
  // The point just added is never older than its own window, so it ends the loop below before the
  // ring can run empty.
  stripe.points.emplace_back(stamp_us, holder);
  while (stripe.points.front().first < stamp_us - window_us_) stripe.points.pop_front();
}

std::vector<ScheduleQueueStatisticsGatherer::Point> ScheduleQueueStatisticsGatherer::Points() {
  std::vector<Point> points;
  {
    // All locks are held together so that the copy is one consistent snapshot. Adders hold a
    // single stripe and readers lock in index order, so they cannot deadlock.
    std::unique_lock<Stripe> locks[kStripes];
    size_t total = 0;
    for (size_t i = 0; i < kStripes; ++i) {
      locks[i] = std::unique_lock<Stripe>(stripes_[i]);
      total += stripes_[i].points.size();
    }
    points.reserve(total);
    for (Stripe& stripe : stripes_) {
      for (size_t i = 0; i < stripe.points.size(); ++i) points.push_back(stripe.points[i]);
    }
  }
  // Each stripe is in stamp order already; a stable sort keeps the order of equal stamps.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.first < b.first; });
  if (points.empty()) return points;
  // What one ring would have dropped: points out of the newest point's window (a stripe trims
  // only against its own newest), and beyond the limit.
  const int64_t oldest = points.back().first - window_us_;
  auto first = std::lower_bound(points.begin(), points.end(), oldest,
                                [](const Point& p, int64_t stamp) { return p.first < stamp; });
  // With a limit of 4 and six points in the window, `first` moves to index 2 and the two oldest
  // go.
  if (static_cast<size_t>(points.end() - first) > max_points_) first = points.end() - max_points_;
  points.erase(points.begin(), first);
  return points;
}

int ScheduleQueueStatisticsGatherer::GetAverageOfLast(int count, Holder* payload) {
  CHECK(payload);
  const std::vector<Point> points = Points();
  // A count of 0 passes this check, but the empty aggregator then returns 1.
  if (count < 0 || points.size() < static_cast<size_t>(count)) return 1;
  ScheduleQueueTaskDataHolderTimeseriesAggregator aggregator;
  for (size_t i = points.size() - count; i < points.size(); ++i) aggregator.Add(points[i].second);
  return aggregator.Result(payload);
}

int ScheduleQueueStatisticsGatherer::GetAverageWithin(int64_t window_us, Holder* payload) {
  CHECK(payload);
  const std::vector<Point> points = Points();
  const int64_t oldest = clock_() - window_us;
  ScheduleQueueTaskDataHolderTimeseriesAggregator aggregator;
  // The window ends at the clock's present, not at the newest point: at 6 s, a 1.5 s window takes
  // stamps from 4.5 s on, inclusive.
  for (size_t i = points.size(); i > 0 && points[i - 1].first >= oldest; --i) {
    aggregator.Add(points[i - 1].second);
  }
  return aggregator.Result(payload);
}

}  // namespace quarlo_channel_graph
