#ifndef INFRASTRUCTURE_PERFORMANCE_MANAGER_TESTING_FAKE_CPU_TREE_H_
#define INFRASTRUCTURE_PERFORMANCE_MANAGER_TESTING_FAKE_CPU_TREE_H_

// A cpu directory in /tmp for tests of the processor probe.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace performance_manager {

// A fake cpu directory: one "cpuN" folder per entry of `max_freqs`; -1 leaves out its cpufreq
// folder (a sleeping core). Minimum frequencies are max / 6.
class FakeCpuTree {
 public:
  explicit FakeCpuTree(const std::vector<int>& max_freqs) {
    char pattern[] = "/tmp/cpu_tree_XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/cpufreq");
    std::filesystem::create_directories(root_ + "/cpuidle");
    for (size_t i = 0; i < max_freqs.size(); ++i) {
      const std::string cpu = root_ + "/cpu" + std::to_string(i);
      std::filesystem::create_directories(cpu);
      if (max_freqs[i] == -1) continue;
      std::filesystem::create_directories(cpu + "/cpufreq");
      std::ofstream(cpu + "/cpufreq/cpuinfo_max_freq") << max_freqs[i] << "\n";
      std::ofstream(cpu + "/cpufreq/cpuinfo_min_freq") << max_freqs[i] / 6 << "\n";
    }
  }
  ~FakeCpuTree() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_ + "/"; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

}  // namespace performance_manager

#endif  // INFRASTRUCTURE_PERFORMANCE_MANAGER_TESTING_FAKE_CPU_TREE_H_
