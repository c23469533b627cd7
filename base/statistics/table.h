#ifndef BASE_STATISTICS_TABLE_H_
#define BASE_STATISTICS_TABLE_H_

// The tag-keyed table behind the "Statistics" and "SM Timing" printouts. Entries are never
// removed, so a handle (an index) stays valid for the life of the table; clients keep handles,
// never pointers, because entries move when the table grows. Every operation holds the table's
// mutex for its own duration only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/statistics/accumulator.h"
#include "base/statistics/timer.h"

namespace statistics {

constexpr int kAccumulatorWindow = 10000;

// Snapshot of one entry's values.
struct TimingStats {
  double total = 0.0;
  double mean = 0.0;
  double variance = 0.0;
  double min = 0.0;
  double max = 0.0;
  int64_t num_samples = 0;
};

struct StatisticsEntry {
  StatisticsEntry();

  Accumulator<kAccumulatorWindow> value_accumulator;
  // Seconds between successive values (the first: since the entry was created).
  Accumulator<kAccumulatorWindow> interval_accumulator;
  std::unique_ptr<TimerDevice> interval_timer;
  bool enabled = false;
};

namespace internal {

class Table {
 public:
  // The tag's handle; a new tag gets a fresh disabled entry.
  size_t GetHandle(const std::string& tag);
  void SetEnabled(size_t handle, bool enabled);
  bool IsEnabled(size_t handle);
  // Adds the value and the time since the entry's previous value.
  void AddSample(size_t handle, double value);
  TimingStats GetStats(size_t handle);
  int64_t GetNumSamples(size_t handle);
  double GetMean(size_t handle);
  double GetVariance(size_t handle);
  double GetMin(size_t handle);
  double GetMax(size_t handle);
  double GetHz(size_t handle);

  // (tag, handle) pairs sorted byte-wise by tag, and the longest tag length ever registered.
  std::vector<std::pair<std::string, size_t>> SortedTags(bool enabled_only,
                                                         size_t* max_tag_length);

 private:
  // f(entry) under the mutex.
  template <typename F>
  auto Read(size_t handle, F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(entries_[handle]);
  }

  std::mutex mutex_;
  std::vector<StatisticsEntry> entries_;
  std::unordered_map<std::string, size_t> tag_to_handle_;
  size_t max_tag_length_ = 0;
};

}  // namespace internal
}  // namespace statistics

#endif  // BASE_STATISTICS_TABLE_H_
