// The built-in sequence through a session driven by the C API, as fast as the session takes it,
// on two cores: the real-time factor (sequence seconds per wall second; the phone's 30 Hz camera
// and 200 Hz IMU are kept up with at 1.0 or more) and KxSession_update's time per new frame,
// without its wait for the frame (p50, p99).

#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "testing/sequence/sequence.h"
#include "replay/session_replay/session_replay.h"

namespace {

// The first two processors of this process's set; the runtime's threads inherit it.
bool UseTwoCores() {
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

void BM_BuiltInSequenceFast(benchmark::State& state) {
  if (!UseTwoCores()) {
    state.SkipWithError("cannot run on two processors");
    return;
  }
  char pattern[] = "/tmp/session_replay_bench_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  util::StatusOr<replay::Sequence> read = replay::ReadSequence(VELTRO_DEFAULT_SEQUENCE);
  if (!read.ok()) {
    state.SkipWithError("cannot read the built-in sequence");
    return;
  }
  const auto& frames = read.ValueOrDie().frames;
  const double sequence_s = static_cast<double>(frames.back().t_ns - frames.front().t_ns) * 1e-9;
  replay::SessionReplayOptions options;
  options.folder = VELTRO_DEFAULT_SEQUENCE;
  options.output = folder;
  options.fast = true;
  options.library = VELTRO_C_LIBRARY;
  options.schema_root = VELTRO_SOURCE_DIR;
  options.progress = nullptr;
  options.runtime_log = folder + "/runtime.log";
  double wall_s = 0.0, p50 = 0.0, p99 = 0.0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    replay::ReplaySummary summary;
    const util::Status s = replay::RunSessionReplay(options, &summary);
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      return;
    }
    p50 += summary.update_p50_ms;
    p99 += summary.update_p99_ms;
    ++runs;
  }
  state.counters["real_time_factor"] = sequence_s * runs / wall_s;
  state.counters["update_p50_ms"] = p50 / runs;
  state.counters["update_p99_ms"] = p99 / runs;
}
BENCHMARK(BM_BuiltInSequenceFast)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
