#ifndef INFRASTRUCTURE_PERFORMANCE_MANAGER_PROCESSOR_INFO_H_
#define INFRASTRUCTURE_PERFORMANCE_MANAGER_PROCESSOR_INFO_H_

// What the processor looks like: the number of cores and whether they share one frequency range
// (homogeneous) or form a small and a big cluster (LittleBig), read from the cpufreq files.
//
//   performance_manager::ProcessorInfo info;
//   if (performance_manager::GetProcessorInfo(&info)) {
//     std::ostringstream text;
//     performance_manager::PrintProcessorInfo(info, text);
//   }
//
// Problems are reported by a false result and one line each on standard error.

#include <pthread.h>

#include <ostream>
#include <set>
#include <string>

namespace performance_manager {

// Frequencies are the kernel's integers (kHz); -1 means no value.
struct ProcessorInfo {
  enum Type { kHomogeneous = 0, kLittleBig = 1 };
  int type = kHomogeneous;
  int num_processors = 0;
  int small_core_max_frequency = -1;
  int small_core_min_frequency = -1;
  std::set<int> small_cores;
  int big_core_max_frequency = -1;
  int big_core_min_frequency = -1;
  std::set<int> big_cores;
};

enum class CoreClass { kSmall, kBig };

// The cpu directory of the running kernel.
extern const char kCpuSysfsRoot[];

// Counts and classifies the cores; true when they could be classified. `info` must hold the
// initial values; after a false result it keeps what was filled before the failure.
bool GetProcessorInfo(ProcessorInfo* info);
// The same over another cpu directory (ending in "/"), compared with `hardware_concurrency`.
bool GetProcessorInfo(ProcessorInfo* info, const std::string& cpu_root,
                      unsigned hardware_concurrency);

// The core's minimum frequency, or -1 when it cannot be read.
int ReadMinFrequency(int cpu);
int ReadMinFrequency(int cpu, const std::string& cpu_root);

void PrintProcessorInfo(const ProcessorInfo& info, std::ostream& out);

// Pinning threads is not done on this system: does nothing and returns true.
bool SetThreadAffinity(pthread_t thread, CoreClass core_class, const ProcessorInfo& info);

}  // namespace performance_manager

#endif  // INFRASTRUCTURE_PERFORMANCE_MANAGER_PROCESSOR_INFO_H_
