/*
 * Picks the scheduler behind a graph from the requested mode and the processor count, then stores
 * it, so the subscribe and publish templates work on a worker layout fixed at construction.
 */
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"

#include <thread>

#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"

namespace named_channel_graph {

std::shared_ptr<quarlo_channel_graph::SchedulerBase> CreateScheduler(bool synchronous,
                                                                     unsigned num_processors) {
  if (synchronous) return std::make_shared<quarlo_channel_graph::SchedulerExclusive>(0);
  if (num_processors == 1) return std::make_shared<quarlo_channel_graph::SchedulerExclusive>(1);
  const int32_t n = static_cast<int32_t>(num_processors);
  // Integer division gives an odd processor to the high-priority side: 3 yields 1 low and 2 high.
  // An unknown count of 0 yields 0 and 0, hence no workers.
  return std::make_shared<quarlo_channel_graph::SchedulerPriority>(n / 2, (n + 1) / 2);
}

NamedChannelGraph::NamedChannelGraph(bool synchronous)
    : NamedChannelGraph(CreateScheduler(synchronous, std::thread::hardware_concurrency())) {}

NamedChannelGraph::NamedChannelGraph(std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler)
    : scheduler_(std::move(scheduler)) {}

}  // namespace named_channel_graph
