#ifndef INFRASTRUCTURE_TIMESERIES_GATHERER_TIMESERIES_GATHERER_H_
#define INFRASTRUCTURE_TIMESERIES_GATHERER_TIMESERIES_GATHERER_H_

// A sliding window of timestamped data points with aggregate reads.
//
//   TimeseriesGatherer<std::chrono::microseconds, Holder, Aggregator> gatherer(60);
//   gatherer.AddDataPoint(holder);          // stamped now; points older than 60 s are dropped
//
// A gatherer made with a limit keeps only that many of the newest points, so a source that adds
// points at a high rate fills a ring of fixed size instead of a window that grows with the rate.
//   Holder mean;
//   if (gatherer.GetAverageOfLast(10, &mean) == 0) { ... }
//
// Reads return 0 when they wrote the output and 1 when there was nothing to aggregate, in which
// case the output is left untouched.
//
// The aggregator is a default-constructible accumulator:
//   void Add(const Holder& point);        // one selected point
//   int Result(Holder* out) const;        // 0 and `out` written, or 1 when nothing was added

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "base/generic/mutex.h"
#include "base/generic/ring_deque.h"
#include "base/logging/logging.h"

namespace timeseries_gatherer {

// The reading side of a gatherer.
template <typename Holder>
class RealTimeStatisticsAccessor {
 public:
  virtual ~RealTimeStatisticsAccessor() = default;
  // Aggregate of the `count` newest points; 1 when fewer are stored.
  virtual int GetAverageOfLast(int count, Holder* payload) = 0;
  // The newest point.
  virtual int GetLatest(Holder* payload) = 0;
  // Aggregate of the points stamped within the last `window` clock units.
  virtual int GetAverageWithin(int64_t window, Holder* payload) = 0;
};

// Monotonic clock in nanoseconds.
int64_t MonotonicNanoseconds();

template <typename Duration, typename Holder, typename Aggregator>
class TimeseriesGatherer : public RealTimeStatisticsAccessor<Holder> {
 public:
  // Returns the current time in `Duration` units; tests substitute their own clock.
  using Clock = std::function<int64_t()>;

  // `max_points`: the most points kept, the oldest giving way (0: no limit but the window).
  explicit TimeseriesGatherer(int64_t window_seconds, Clock clock = Clock(), size_t max_points = 0)
      : window_(std::chrono::duration_cast<Duration>(std::chrono::seconds(window_seconds)).count()),
        max_points_(max_points != 0 ? max_points : std::numeric_limits<size_t>::max()),
        clock_(clock ? std::move(clock) : DefaultClock()) {}

  // Stamps the point with the current time and drops the points that fell out of the window.
  void AddDataPoint(const Holder& holder) {
    generic::MutexLock lock(&mutex_);
    Append(holder, clock_());
  }

  // The same with the current time already read by the caller from the gatherer's clock (the
  // default one), so that a caller timing its own work reads the clock once.
  void AddDataPointAt(const Holder& holder, int64_t stamp) {
    generic::MutexLock lock(&mutex_);
    Append(holder, stamp);
  }

  int GetAverageOfLast(int count, Holder* payload) override {
    CHECK(payload);
    generic::MutexLock lock(&mutex_);
    if (count < 0 || points_.size() < static_cast<size_t>(count)) return 1;
    Aggregator aggregator;
    for (size_t i = points_.size() - count; i < points_.size(); ++i) aggregator.Add(points_[i].second);
    return aggregator.Result(payload);
  }

  int GetLatest(Holder* payload) override { return GetAverageOfLast(1, payload); }

  int GetAverageWithin(int64_t window, Holder* payload) override {
    CHECK(payload);
    generic::MutexLock lock(&mutex_);
    const int64_t oldest = clock_() - window;
    Aggregator aggregator;
    for (size_t i = points_.size(); i > 0 && points_[i - 1].first >= oldest; --i) {
      aggregator.Add(points_[i - 1].second);
    }
    return aggregator.Result(payload);
  }

 private:
  void Append(const Holder& holder, int64_t stamp) {
    if (points_.size() == max_points_) points_.pop_front();
    points_.emplace_back(stamp, holder);
    while (points_.front().first < stamp - window_) points_.pop_front();
  }

  static Clock DefaultClock() {
    return [] {
      return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(MonotonicNanoseconds()))
          .count();
    };
  }

  const int64_t window_;
  const size_t max_points_;
  const Clock clock_;
  generic::Mutex mutex_;
  // Oldest first. With a limit, the ring grows no larger than the power of two that holds it.
  ::generic::RingDeque<std::pair<int64_t, Holder>> points_;
};

}  // namespace timeseries_gatherer

#endif  // INFRASTRUCTURE_TIMESERIES_GATHERER_TIMESERIES_GATHERER_H_
