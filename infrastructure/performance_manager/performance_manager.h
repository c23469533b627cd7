#ifndef INFRASTRUCTURE_PERFORMANCE_MANAGER_PERFORMANCE_MANAGER_H_
#define INFRASTRUCTURE_PERFORMANCE_MANAGER_PERFORMANCE_MANAGER_H_

// Decides whether processing threads may be pinned and takes the pin requests.
//
//   performance_manager::PerformanceManager manager;
//   for (int32_t tid : scheduler->thread_ids()) manager.PinThread(tid, kWorkerThreads);
//
// The processor topology is probed once, at construction: when it cannot be read, pinning is off
// and every request is ignored. Pinning itself does nothing on this system: a request only
// reaches the pin entry, which reports success. On device type 11 the mapping threads are never
// pinned.

#include <cstdint>
#include <functional>
#include <string>

#include "infrastructure/performance_manager/processor_info.h"

namespace performance_manager {

// Thread classes of PinThread.
constexpr int32_t kWorkerThreads = 0;              // exclusive or low-priority workers
constexpr int32_t kHighPriorityWorkerThreads = 1;  // high-priority workers
constexpr int32_t kMappingThreads = 2;             // the mapping front end's own threads

// Would pin kernel thread `thread_id` to the cores `thread_class` suits; pins nothing and
// returns true.
bool PinThreadToCores(int32_t thread_id, int32_t thread_class, const ProcessorInfo& info);

class PerformanceManager {
 public:
  // What the manager asks of the platform; tests replace it.
  struct Platform {
    // Fills the record; true when the topology could be read.
    std::function<bool(ProcessorInfo*)> probe;
    std::function<bool(int32_t thread_id, int32_t thread_class, const ProcessorInfo&)> pin;
    std::function<bool()> is_device_type_11;
  };
  // The running device's.
  static Platform DevicePlatform();

  PerformanceManager();
  explicit PerformanceManager(Platform platform);

  // Hands the thread to the pin entry unless pinning is off, or the thread is a mapping thread
  // on device type 11. The result is the pin entry's (true when nothing was asked of it).
  bool PinThread(const int32_t& thread_id, const int32_t& thread_class) const;

  bool pinning_enabled() const { return pinning_enabled_; }
  const ProcessorInfo& processor_topology() const { return processor_topology_; }

 private:
  Platform platform_;
  bool pinning_enabled_ = false;
  ProcessorInfo processor_topology_;
};

}  // namespace performance_manager

#endif  // INFRASTRUCTURE_PERFORMANCE_MANAGER_PERFORMANCE_MANAGER_H_
