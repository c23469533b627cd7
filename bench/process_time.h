#ifndef BENCH_PROCESS_TIME_H_
#define BENCH_PROCESS_TIME_H_

// Processor time of this process and of its threads, as the kernel accounts it, for the session
// benchmarks.

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace bench_time {

// The first two processors of this process's set; threads started later inherit it.
inline bool UseTwoCores() {
  cpu_set_t current;
  if (sched_getaffinity(0, sizeof(current), &current) != 0) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return taken == 2 && sched_setaffinity(0, sizeof(two), &two) == 0;
}

// User and system time of every thread of the process so far.
inline double ProcessorSeconds() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel ids of the process's threads now.
inline std::set<int> ThreadIds() {
  std::set<int> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
  }
  closedir(tasks);
  return ids;
}

// Processor time so far of the process's threads that are not in `before`, in nanoseconds as
// the scheduler accounts it.
inline double NewThreadsSeconds(const std::set<int>& before) {
  double seconds = 0.0;
  for (int id : ThreadIds()) {
    if (before.count(id) != 0) continue;
    const std::string path = "/proc/self/task/" + std::to_string(id) + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;  // ended meanwhile
    unsigned long long run_ns = 0;
    if (std::fscanf(file, "%llu", &run_ns) == 1) seconds += 1e-9 * static_cast<double>(run_ns);
    std::fclose(file);
  }
  return seconds;
}

inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench_time

#endif  // BENCH_PROCESS_TIME_H_
