#ifndef BASE_STATISTICS_STATISTICS_H_
#define BASE_STATISTICS_STATISTICS_H_

// The process-wide statistics table: values and counts recorded under free-text tags, printed as
// the "Statistics" text table.
//
//   statistics::StatsCollector("VIWLS_solve_time").AddSample(seconds);
//   statistics::StatsCollector("E2E_VIO_filter_reset").IncrementOne();
//   LOG(INFO) << statistics::Statistics::Instance().Print();
//
// Each tag keeps the mean, minimum and maximum over all its values, the variance over its last
// 10000 values, and the rate at which values arrive. Safe to use from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/statistics/table.h"

namespace statistics {

class Statistics {
 public:
  static Statistics& Instance();

  size_t GetHandle(const std::string& tag) { return table_.GetHandle(tag); }
  void SetEnabled(size_t handle, bool enabled) { table_.SetEnabled(handle, enabled); }
  bool IsEnabled(size_t handle) { return table_.IsEnabled(handle); }
  void AddSample(size_t handle, double value) { table_.AddSample(handle, value); }
  int64_t GetNumSamples(size_t handle) { return table_.GetNumSamples(handle); }
  // Registers the tag (disabled) when it is new.
  int64_t GetNumSamples(const std::string& tag) { return GetNumSamples(GetHandle(tag)); }
  double GetMean(size_t handle) { return table_.GetMean(handle); }
  double GetVariance(size_t handle) { return table_.GetVariance(handle); }
  double GetMin(size_t handle) { return table_.GetMin(handle); }
  double GetMax(size_t handle) { return table_.GetMax(handle); }
  // Values per second; -1.0 when the mean interval is 0 (also before any value).
  double GetHz(size_t handle) { return table_.GetHz(handle); }

  // The enabled entries as a text table; empty when none is enabled.
  std::string Print();

  // Tests use their own tables; the system uses Instance().
  Statistics() = default;
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

 private:
  internal::Table table_;
};

// Records under one tag of the process-wide table, enabling its entry for the printout.
class StatsCollector {
 public:
  explicit StatsCollector(const std::string& tag);
  void AddSample(double value);
  // A counter is a statistic whose every value is 1.
  void IncrementOne() { AddSample(1.0); }

 private:
  size_t handle_;
};

}  // namespace statistics

#endif  // BASE_STATISTICS_STATISTICS_H_
