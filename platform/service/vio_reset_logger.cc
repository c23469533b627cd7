#include "platform/service/vio_reset_logger.h"

#include <utility>

#include "base/logging/logging.h"

namespace quarlo_analytics {

void Logger::LogVioReset(Report event_data) {
  CHECK(event_data);
  Get()->Push(std::move(event_data));
}

Logger* Logger::Get() {
  // Destroyed at exit, which stops its queue.
  static Logger logger;
  return &logger;
}

void Logger::Push(Report report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.IsStopped()) return;
  queue_.Push(std::move(report));
  if (queue_.Size() > kMaxQueuedReports) {
    Report oldest;
    queue_.WaitAndPop(&oldest);  // never waits: there is a value and no other consumer
  }
}

bool Logger::PopOldestReport(Report* report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.Size() == 0) return false;
  return queue_.WaitAndPop(report);
}

}  // namespace quarlo_analytics
