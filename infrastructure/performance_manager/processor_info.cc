/*
 * Counts cores from directory names and sorts them, in ascending order, into one or two clusters
 * by maximum frequency. The first core sets the small cluster and the first higher frequency sets
 * the big one. A core without a frequency file is set aside until the loop has seen the others.
 * Classification stops at the first contradiction.
 */
#include "infrastructure/performance_manager/processor_info.h"

#include <dirent.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace performance_manager {

const char kCpuSysfsRoot[] = "/sys/devices/system/cpu/";

namespace {

// A file that cannot be opened gives -1, which the probe takes for a sleeping core. A number too
// large for int is held at the largest int: 99999999999 becomes 2147483647.
int ReadFrequency(const std::string& cpu_root, int cpu, const char* which) {
  try {
    std::ifstream file(cpu_root + "cpu" + std::to_string(cpu) + "/cpufreq/" + which);
    if (!file.is_open()) return -1;
    // A file without a number reads as 0, like a failed extraction.
    int value = 0;
    file >> value;
    return value;
  } catch (...) {
    return -1;
  }
}

// Returns the highest core number plus one, not the number of folders: cpu0, cpu1 and cpu3 give 4,
// so the probe still visits core 2.
int CountProcessors(const std::string& cpu_root) {
  DIR* dir = opendir(cpu_root.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
    if (name.compare(0, 3, "cpu") != 0) continue;
    // Names such as cpufreq and cpuidle pass the prefix test but have no number after it, so the
    // extraction fails and they are skipped.
    std::istringstream digits(name.substr(3));
    unsigned index = 0;
    if (digits >> index) count = std::max(count, static_cast<int>(index) + 1);
  }
  closedir(dir);
  return count;
}

void Warn(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace

bool GetProcessorInfo(ProcessorInfo* info) {
  return GetProcessorInfo(info, kCpuSysfsRoot, std::thread::hardware_concurrency());
}

bool GetProcessorInfo(ProcessorInfo* info, const std::string& cpu_root,
                      unsigned hardware_concurrency) {
  info->num_processors = CountProcessors(cpu_root);
  // A difference is reported but does not end the probe; the directory count is the one used.
  if (static_cast<unsigned>(info->num_processors) != hardware_concurrency) {
    std::ostringstream line;
    line << "Num processors " << info->num_processors << " not equal to hardware concurrenty "
         << hardware_concurrency;
    Warn(line.str());
  }

  std::vector<int> sleeping;
  for (int i = 0; i < info->num_processors; ++i) {
    const int f = ReadFrequency(cpu_root, i, "cpuinfo_max_freq");
    if (f == -1) {
      // The small maximum doubles as the mark that no core has been read yet, which is why the
      // record must start at -1. Without a first frequency, later cores would have nothing to be
      // compared with.
      if (info->small_core_max_frequency == -1) {
        Warn("First core seems to be asleep!");
        return false;
      }
      // Its cluster depends on whether a big core turns up later, so the choice waits for the end
      // of the loop.
      sleeping.push_back(i);
    } else if (info->small_core_max_frequency == -1) {
      info->small_core_max_frequency = f;
      info->small_core_min_frequency = ReadMinFrequency(i, cpu_root);
      info->small_cores.insert(i);
    } else if (f == info->small_core_max_frequency) {
      info->small_cores.insert(i);
    } else if (info->big_core_max_frequency == -1) {
      // The slower cluster must have the lower core numbers: 2400000 followed by 1800000 ends the
      // probe here.
      if (f < info->small_core_max_frequency) {
        std::ostringstream line;
        line << "Heterogeneous large core " << i << " frequency " << f
             << " smaller than small core frequency " << info->small_core_max_frequency
             << ". Smaller cores don't appear to be first.";
        Warn(line.str());
        return false;
      }
      info->big_core_max_frequency = f;
      info->big_core_min_frequency = ReadMinFrequency(i, cpu_root);
      info->big_cores.insert(i);
    } else if (f == info->big_core_max_frequency) {
      info->big_cores.insert(i);
    } else {
      // Two distinct frequencies are the most accepted: 3000000 after 1800000 and 2400000 ends the
      // probe.
      std::ostringstream line;
      line << "Mismatch on large core frequency " << i << " max " << f
           << " previous large core max " << info->big_core_max_frequency;
      Warn(line.str());
      return false;
    }
  }

  if (!sleeping.empty()) {
    // Sleeping cores join the big cluster if one was found, otherwise the small one. Only the
    // membership changes; the cluster's frequencies stay as read.
    if (!info->big_cores.empty()) {
      for (int core : sleeping) {
        Warn("Big core sleeping: " + std::to_string(core));
        info->big_cores.insert(core);
      }
    } else {
      Warn(std::string("Either some small cores were sleeping") +
           " or all big cores were sleeping.  Marking" + " homogeneous");
      for (int core : sleeping) {
        Warn("Small core sleeping: " + std::to_string(core));
        info->small_cores.insert(core);
      }
    }
  }
  // Sleeping cores never start a big cluster, so the type depends on whether a second, higher
  // frequency was read. With no cores at all it is homogeneous.
  info->type = info->big_cores.empty() ? ProcessorInfo::kHomogeneous : ProcessorInfo::kLittleBig;
  return true;
}

int ReadMinFrequency(int cpu) { return ReadMinFrequency(cpu, kCpuSysfsRoot); }

int ReadMinFrequency(int cpu, const std::string& cpu_root) {
  return ReadFrequency(cpu_root, cpu, "cpuinfo_min_freq");
}

void PrintProcessorInfo(const ProcessorInfo& info, std::ostream& out) {
  out << "Num processors " << info.num_processors << std::endl;
  if (info.type == ProcessorInfo::kHomogeneous) {
    out << "Processor type: " << "Homogeneous" << std::endl;
    out << "Max frequency " << info.small_core_max_frequency << std::endl;
    out << "Min frequency " << info.small_core_min_frequency << std::endl;
    // A homogeneous record must have no big cluster; a contradiction is reported on standard
    // error, not in `out`.
    if (info.big_core_max_frequency != -1 || !info.big_cores.empty()) {
      std::cerr << "Some problem!!!" << std::endl;
    }
    return;
  }
  out << "Processor type: " << "LittleBig" << std::endl;
  out << "Num small cores " << info.small_cores.size() << std::endl;
  out << "Max frequency " << info.small_core_max_frequency << std::endl;
  out << "Min frequency " << info.small_core_min_frequency << std::endl;
  out << "Small cores";
  // The set iterates in ascending order, so sleeping cores added late still print in their numeric
  // place.
  for (int core : info.small_cores) out << " " << core;
  out << std::endl;
  out << "Num big cores " << info.big_cores.size() << std::endl;
  out << "Max frequency " << info.big_core_max_frequency << std::endl;
  out << "Min frequency " << info.big_core_min_frequency << std::endl;
  out << "Big cores";
  for (int core : info.big_cores) out << " " << core;
  out << std::endl;
}

bool SetThreadAffinity(pthread_t thread, CoreClass core_class, const ProcessorInfo& info) {
  return true;
}

}  // namespace performance_manager
