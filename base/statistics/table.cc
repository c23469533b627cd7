/*
 * Stores the samples of each tag behind an index handle and answers queries on them. The first
 * GetHandle for a tag creates its entry, and AddSample then feeds the value into one accumulator
 * and the time since the previous sample into another, from which the rate is derived. Getters run
 * a small function on the entry through Read, under the mutex that also guards the writers.
 * Handles index the vector unchecked, so callers must pass only those this table gave out.
 */
#include "base/statistics/table.h"

#include <algorithm>

namespace statistics {

// The timer runs from construction, so even the first sample has an interval and yields a rate.
StatisticsEntry::StatisticsEntry() : interval_timer(new WallTimerDevice) { interval_timer->Start(); }

namespace internal {

size_t Table::GetHandle(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tag_to_handle_.find(tag);
  if (it != tag_to_handle_.end()) return it->second;
  // The new entry's index is the size before it is added. Lookup and insertion share one lock, so
  // two threads can't register the same tag twice.
  const size_t handle = entries_.size();
  entries_.emplace_back();
  tag_to_handle_.emplace(tag, handle);
  max_tag_length_ = std::max(max_tag_length_, tag.size());
  return handle;
}

void Table::SetEnabled(size_t handle, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[handle].enabled = enabled;
}

bool Table::IsEnabled(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) { return e.enabled; });
}

void Table::AddSample(size_t handle, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatisticsEntry& entry = entries_[handle];
  // Stop(true) reads and restarts at one clock reading, so successive intervals join without a
  // gap.
  const double interval = entry.interval_timer->Stop(true);
  entry.value_accumulator.Add(value);
  entry.interval_accumulator.Add(interval);
}

TimingStats Table::GetStats(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) {
    const auto& acc = e.value_accumulator;
    TimingStats stats;
    stats.total = acc.TotalSum();
    stats.mean = acc.Mean();
    stats.variance = acc.Variance();
    stats.min = acc.Min();
    stats.max = acc.Max();
    stats.num_samples = acc.TotalCount();
    return stats;
  });
}

int64_t Table::GetNumSamples(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) { return e.value_accumulator.TotalCount(); });
}

double Table::GetMean(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) { return e.value_accumulator.Mean(); });
}

double Table::GetVariance(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) { return e.value_accumulator.Variance(); });
}

double Table::GetMin(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) { return e.value_accumulator.Min(); });
}

double Table::GetMax(size_t handle) {
  return Read(handle, [](const StatisticsEntry& e) { return e.value_accumulator.Max(); });
}

double Table::GetHz(size_t handle) {
  const double mean_interval =
      Read(handle, [](const StatisticsEntry& e) { return e.interval_accumulator.Mean(); });
  // Intervals of 0.5 and 0.25 s have the mean 0.375 and give about 2.67 Hz, which is samples over
  // total time and not the average of 2 and 4 Hz.
  return mean_interval == 0.0 ? -1.0 : 1.0 / mean_interval;
}

std::vector<std::pair<std::string, size_t>> Table::SortedTags(bool enabled_only,
                                                              size_t* max_tag_length) {
  std::vector<std::pair<std::string, size_t>> tags;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    *max_tag_length = max_tag_length_;
    // Pairs are copied out under the lock so that sorting can run after its release.
    for (const auto& [tag, handle] : tag_to_handle_) {
      if (!enabled_only || entries_[handle].enabled) tags.emplace_back(tag, handle);
    }
  }
  // std::string compares as unsigned bytes, a prefix before every longer tag.
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace internal
}  // namespace statistics
