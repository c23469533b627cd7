#ifndef PLATFORM_SERVICE_VIO_RESET_LOGGER_H_
#define PLATFORM_SERVICE_VIO_RESET_LOGGER_H_

// The process-wide record of the odometry's filter resets.
//
//   quarlo_analytics::Logger::LogVioReset(
//       std::make_shared<const quarlo_analytics::Logger::VioResetEventData>(
//           quarlo_analytics::Logger::VioResetEventData{0, seconds_since_start, value, reason}));
//
// The logger is created on first use and lives until the process ends. Nothing reads the reports
// back, so only the newest kMaxQueuedReports are kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/generic/threadsafe_queue.h"

namespace quarlo_analytics {

class Logger {
 public:
  struct VioResetEventData {
    int32_t event_kind;  // 0: filter reset
    double seconds_since_start;
    double value;
    int32_t reason;  // the odometry's reset reason code
  };
  using Report = std::shared_ptr<const VioResetEventData>;

  static constexpr size_t kMaxQueuedReports = 1000;

  // Queues the report (one more owner of it); a null report is fatal. Any thread.
  static void LogVioReset(Report event_data);

  // The process-wide logger.
  static Logger* Get();

  size_t NumQueuedReports() const { return queue_.Size(); }
  // Moves the oldest queued report out; false when there is none.
  bool PopOldestReport(Report* report);

 private:
  Logger() = default;
  void Push(Report report);

  std::mutex mutex_;  // makes a push and the drop of the oldest report one step
  generic::ThreadsafeQueue<Report> queue_;
};

}  // namespace quarlo_analytics

#endif  // PLATFORM_SERVICE_VIO_RESET_LOGGER_H_
