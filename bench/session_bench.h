#ifndef BENCH_SESSION_BENCH_H_
#define BENCH_SESSION_BENCH_H_

// What the session benchmarks share: two cores, their sequence and scratch folder, and processor
// time of the process and of its threads as the kernel accounts it.

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "testing/sequence/sequence.h"

namespace session_bench {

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

// Processor time so far, in seconds, of the process's threads that are not in `before`, from the
// scheduler's own nanosecond accounting.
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

// Two cores, a scratch folder named after `name` and the sequence (VELTRO_BENCH_SEQUENCE, else
// `default_folder`); false once `state` was told why not.
inline bool Start(benchmark::State& state, const std::string& name,
                  const std::string& default_folder, std::string* scratch,
                  std::string* sequence_folder, replay::Sequence* sequence) {
  if (!UseTwoCores()) {
    state.SkipWithError("cannot run on two processors");
    return false;
  }
  std::string pattern = "/tmp/" + name + "_XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    state.SkipWithError("cannot make a scratch folder");
    return false;
  }
  *scratch = pattern;
  const char* chosen = std::getenv("VELTRO_BENCH_SEQUENCE");
  *sequence_folder = chosen != nullptr ? chosen : default_folder;
  util::StatusOr<replay::Sequence> read = replay::ReadSequence(*sequence_folder);
  if (!read.ok() || read.ValueOrDie().frames.empty()) {
    state.SkipWithError(("cannot read the sequence " + *sequence_folder).c_str());
    return false;
  }
  *sequence = std::move(read).ValueOrDie();
  return true;
}

inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace session_bench

#endif  // BENCH_SESSION_BENCH_H_
