#ifndef BASE_STATISTICS_ACCUMULATOR_H_
#define BASE_STATISTICS_ACCUMULATOR_H_

// Running statistics of doubles: count, sum, mean, minimum and maximum over every value added,
// and the variance over a sliding window of the last `WindowSize` values.
//
//   statistics::Accumulator<10000> acc;
//   acc.Add(0.5);
//   double mean = acc.Mean();           // over all values
//   double var = acc.Variance();        // sample variance of the window, around its own mean
//
// Adding never allocates: the window's storage is reserved up front and becomes a ring buffer
// once full. Counts are 64-bit, so the accumulator never wraps.

#include <cstdint>
#include <limits>
#include <vector>

#include "base/logging/logging.h"

namespace statistics {

template <int WindowSize>
class Accumulator {
 public:
  Accumulator() {
    CHECK(WindowSize > 0);
    samples_.reserve(WindowSize);
  }

  void Add(double x) {
    most_recent_ = x;
    if (samples_.size() == static_cast<size_t>(WindowSize)) {
      window_sum_ += x - samples_[next_slot_];
      samples_[next_slot_] = x;
      next_slot_ = next_slot_ + 1 == WindowSize ? 0 : next_slot_ + 1;
    } else {
      samples_.push_back(x);
      window_sum_ += x;
    }
    ++total_count_;
    total_sum_ += x;
    if (x > max_) max_ = x;
    if (x < min_) min_ = x;
  }

  // Over every value ever added; 0 before the first.
  double Mean() const { return total_count_ <= 0 ? 0.0 : total_sum_ / total_count_; }

  // Sample variance (divisor n - 1) of the window around the window's mean; 0 below two values.
  double Variance() const {
    const size_t n = samples_.size();
    if (n < 2) return 0.0;
    const double m = window_sum_ / n;
    double sum = 0.0;
    for (double v : samples_) sum += (v - m) * (v - m);
    return sum / (n - 1);
  }

  int64_t TotalCount() const { return total_count_; }
  double TotalSum() const { return total_sum_; }
  double WindowSum() const { return window_sum_; }
  size_t WindowCount() const { return samples_.size(); }
  double Min() const { return min_; }
  double Max() const { return max_; }
  double MostRecent() const { return most_recent_; }

 private:
  friend class AccumulatorTestPeer;

  std::vector<double> samples_;
  int next_slot_ = 0;  // the oldest value once the window is full
  int64_t total_count_ = 0;
  double total_sum_ = 0.0;
  double window_sum_ = 0.0;
  double min_ = std::numeric_limits<double>::max();
  double max_ = -std::numeric_limits<double>::max();
  double most_recent_ = 0.0;
};

}  // namespace statistics

#endif  // BASE_STATISTICS_ACCUMULATOR_H_
