/*
 * Holds the parts of a schedule queue that do not depend on the message type: filling in its
 * options, reading the clock and taking or returning the exclusion token that several queues may
 * share.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"

namespace quarlo_channel_graph {

ScheduleQueueOptions::ScheduleQueueOptions(const std::string& subscriber_name)
    : ScheduleQueueOptions(subscriber_name, nullptr, true, true) {}

ScheduleQueueOptions::ScheduleQueueOptions(const std::string& subscriber_name,
                                           std::shared_ptr<std::atomic<bool>> exclusion_token,
                                           int32_t use_queue)
    : ScheduleQueueOptions(subscriber_name, std::move(exclusion_token), use_queue, true) {}

ScheduleQueueOptions::ScheduleQueueOptions(const std::string& subscriber_name,
                                           std::shared_ptr<std::atomic<bool>> exclusion_token,
                                           int32_t use_queue, int32_t low_priority)
    : subscriber_name(subscriber_name),
      exclusion_token(std::move(exclusion_token)),
      use_queue(use_queue),
      low_priority(low_priority) {}

int64_t NowMicroseconds() { return timeseries_gatherer::MonotonicNanoseconds() / 1000; }

ScheduleQueueBase::ScheduleQueueBase(const ScheduleQueueOptions& options)
    : statistics_(kScheduleQueueStatisticsWindowSeconds, ScheduleQueueStatisticsGatherer::Clock(),
                  kScheduleQueueStatisticsMaxPoints),
      options_(options) {}

ScheduleQueueBase::~ScheduleQueueBase() = default;

// Without a token this succeeds every time. With one, exchange returns the old value: false means
// this call took the token, true that it was already held. It never waits.
bool ScheduleQueueBase::TryAcquireExclusion() {
  if (!options_.exclusion_token) return true;
  return !options_.exclusion_token->exchange(true);
}

// The store is unconditional, so call this only after TryAcquireExclusion returned true; otherwise
// it would free a token held for another queue.
void ScheduleQueueBase::ReleaseExclusion() {
  if (options_.exclusion_token) options_.exclusion_token->store(false);
}

}  // namespace quarlo_channel_graph
