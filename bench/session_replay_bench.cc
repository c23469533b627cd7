// The built-in sequence through a session driven by the C API, as fast as the session takes it,
// on two cores: the real-time factor (sequence seconds per wall second; the phone's 30 Hz camera
// and 200 Hz IMU are kept up with at 1.0 or more), KxSession_update's time per new frame,
// without its wait for the frame, that is from the later of its call and the moment the camera
// put the frame into the session's surface (p50, p99), and processor time as the kernel
// accounts it: per
// second of sequence from the replay's start until the session has paused, of all the process's
// threads (cpu_s_per_sequence_s) and of the runtime's threads (runtime_cpu_s_per_sequence_s);
// and of the runtime's threads over one second with the session paused (paused_cpu_ms_per_s).
// The runtime's threads are those started from the session's creation on that are still there
// when it has paused (its workers, its own threads, the camera's and sensors' callback threads,
// the Java VM's compiler threads it sets off); the replay's feeding and render threads and the
// Java VM's threads from before are not. The same per camera frame: cpu_ms_per_frame and
// runtime_cpu_ms_per_frame; and session_real_time_factor, the real-time factor from the
// session's creation until it has paused (without the replay's reading and checking of every
// frame before it starts).
// Fed as fast as it takes them, the phone's engine skips work it is late for (images, queries),
// the more so the slower the build, so these figures compare builds of unlike speed badly:
// session_replay_deterministic_bench measures the whole work of every frame. frames counts the
// updates that had a new frame, per run (work skipped inside the engine does not show there).
// VELTRO_BENCH_SEQUENCE=FOLDER replays that sequence folder instead of the built-in one.

#include <set>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/session_bench.h"
#include "testing/sequence/sequence.h"
#include "replay/session_replay/session_replay.h"

namespace {

using session_bench::NewThreadsSeconds;
using session_bench::ProcessorSeconds;
using session_bench::ThreadIds;
using session_bench::WallSeconds;

void BM_BuiltInSequenceFast(benchmark::State& state) {
  std::string folder, sequence;
  replay::Sequence read;
  if (!session_bench::Start(state, "session_replay_bench", VELTRO_DEFAULT_SEQUENCE, &folder,
                            &sequence, &read)) {
    return;
  }
  const auto& frames = read.frames;
  const double sequence_s = static_cast<double>(frames.back().t_ns - frames.front().t_ns) * 1e-9;
  const double num_frames = static_cast<double>(frames.size());
  replay::SessionReplayOptions options;
  options.folder = sequence;
  options.output = folder;
  options.fast = true;
  options.library = VELTRO_C_LIBRARY;
  options.schema_root = VELTRO_SOURCE_DIR;
  options.progress = nullptr;
  options.runtime_log = folder + "/runtime.log";
  // The runtime's processor time ends where the session has paused; then one second of the
  // paused session, left out of the wall time.
  std::set<int> before_session;
  double wall_at_creating = 0.0;
  options.on_creating = [&] {
    before_session = ThreadIds();
    wall_at_creating = WallSeconds();
  };
  double session_wall_s = 0.0;
  double cpu_at_pause = 0.0, runtime_at_pause = 0.0, paused_runtime_s = 0.0, paused_wall_s = 0.0;
  options.on_paused = [&] {
    session_wall_s += WallSeconds() - wall_at_creating;
    cpu_at_pause = ProcessorSeconds();
    runtime_at_pause = NewThreadsSeconds(before_session);
    const double wall_start = WallSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    paused_runtime_s = NewThreadsSeconds(before_session) - runtime_at_pause;
    paused_wall_s = WallSeconds() - wall_start;
  };
  double wall_s = 0.0, p50 = 0.0, p99 = 0.0, cpu_s = 0.0, runtime_cpu_s = 0.0;
  double paused_cpu_per_s = 0.0, updated = 0.0;
  int runs = 0;
  for (auto _ : state) {
    cpu_at_pause = runtime_at_pause = paused_runtime_s = paused_wall_s = 0.0;
    const double cpu_start = ProcessorSeconds();
    const double wall_start = WallSeconds();
    replay::ReplaySummary summary;
    const util::Status s = replay::RunSessionReplay(options, &summary);
    wall_s += WallSeconds() - wall_start - paused_wall_s;
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      return;
    }
    cpu_s += cpu_at_pause - cpu_start;
    runtime_cpu_s += runtime_at_pause;
    paused_cpu_per_s += paused_runtime_s / paused_wall_s;
    p50 += summary.update_p50_ms;
    p99 += summary.update_p99_ms;
    updated += summary.frames;
    ++runs;
  }
  state.counters["real_time_factor"] = sequence_s * runs / wall_s;
  state.counters["session_real_time_factor"] = sequence_s * runs / session_wall_s;
  state.counters["update_p50_ms"] = p50 / runs;
  state.counters["update_p99_ms"] = p99 / runs;
  state.counters["cpu_s_per_sequence_s"] = cpu_s / (sequence_s * runs);
  state.counters["runtime_cpu_s_per_sequence_s"] = runtime_cpu_s / (sequence_s * runs);
  state.counters["paused_cpu_ms_per_s"] = 1e3 * paused_cpu_per_s / runs;
  state.counters["cpu_ms_per_frame"] = 1e3 * cpu_s / (num_frames * runs);
  state.counters["runtime_cpu_ms_per_frame"] = 1e3 * runtime_cpu_s / (num_frames * runs);
  state.counters["frames"] = updated / runs;
}
BENCHMARK(BM_BuiltInSequenceFast)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
