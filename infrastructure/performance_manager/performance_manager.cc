/*
 * Probes the processor topology once, at construction, and uses the outcome to gate later pin
 * requests. The probe, the pin entry and the device check are callables held in one platform
 * record, so the default constructor only supplies the device's own set and the other constructor
 * does the work.
 */
#include "infrastructure/performance_manager/performance_manager.h"

#include <sstream>
#include <utility>

#include "base/device_provider/device_provider.h"
#include "base/logging/logging.h"

namespace performance_manager {

bool PinThreadToCores(int32_t thread_id, int32_t thread_class, const ProcessorInfo& info) {
  return true;
}

PerformanceManager::Platform PerformanceManager::DevicePlatform() {
  Platform platform;
  // A lambda, because GetProcessorInfo is overloaded and its bare name could not select the
  // one-argument form.
  platform.probe = [](ProcessorInfo* info) { return GetProcessorInfo(info); };
  platform.pin = PinThreadToCores;
  platform.is_device_type_11 = device_provider::IsDeviceType11;
  return platform;
}

PerformanceManager::PerformanceManager() : PerformanceManager(DevicePlatform()) {}

PerformanceManager::PerformanceManager(Platform platform) : platform_(std::move(platform)) {
  pinning_enabled_ = platform_.probe(&processor_topology_);
  if (pinning_enabled_) {
    std::ostringstream topology;
    PrintProcessorInfo(processor_topology_, topology);
    LOG(INFO) << "Processor data: " << topology.str();
  } else {
    LOG(WARNING) << "Cannot get processor data.  Will not pin threads";
  }
}

bool PerformanceManager::PinThread(const int32_t& thread_id, const int32_t& thread_class) const {
  if (!pinning_enabled_) return true;
  // The class is compared first, so the device check runs only for mapping threads.
  if (thread_class == kMappingThreads && platform_.is_device_type_11()) return true;
  return platform_.pin(thread_id, thread_class, processor_topology_);
}

}  // namespace performance_manager
