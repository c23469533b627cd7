#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_

#include <cstdint>
#include <string>
#include <thread>

namespace quarlo_channel_graph {

// Kernel id of the calling thread (what the performance manager pins).
int32_t CurrentKernelThreadId();

// Names `thread`; names of 16 characters or more are refused with a warning.
void NameThread(std::thread* thread, const std::string& name);

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_THREAD_UTIL_H_
