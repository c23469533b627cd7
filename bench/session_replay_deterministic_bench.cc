// The built-in sequence through a session as `session_replay --fast` runs it: the runtime linked
// in and deterministic, each IMU sample and frame handed over only once the session has processed
// the previous one to the end, so every build does the whole work of every frame whatever its
// speed (fed as fast as taken, session_replay_bench's phone engine skips what it is late for).
// On two cores, per camera frame, processor time as the kernel accounts it, from the replay's
// start until the session has paused: of the whole process, the replay's reading of the input
// included (cpu_ms_per_frame); of the threads started from the session's creation on
// (runtime_cpu_ms_per_frame: the runtime's worker and keypoint threads, the camera's and sensors'
// callback threads); of the replaying thread alone (the input's check and decoding, the feed:
// feed_cpu_ms_per_frame). frames and tracked_frames count the session's updates with a new frame
// and those with a tracked camera, per run.
// VELTRO_BENCH_SEQUENCE=FOLDER replays that sequence folder instead of the built-in one.

#include <pthread.h>
#include <time.h>

#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/session_bench.h"
#include "replay/session_replay/linked_runtime.h"
#include "replay/session_replay/session_replay.h"
#include "testing/sequence/sequence.h"

namespace {

// Processor time so far of a thread of this process.
double ThreadSeconds(pthread_t thread) {
  clockid_t clock;
  timespec t;
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0.0;
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_SequenceFastDeterministic(benchmark::State& state) {
  std::string folder, sequence;
  replay::Sequence read;
  if (!session_bench::Start(state, "session_replay_deterministic_bench", VELTRO_DEFAULT_SEQUENCE,
                            &folder, &sequence, &read)) {
    return;
  }
  const auto& frames = read.frames;
  const double num_frames = static_cast<double>(frames.size());
  const double sequence_s = static_cast<double>(frames.back().t_ns - frames.front().t_ns) * 1e-9;
  const replay::CApi api = replay::LinkedCApi();
  replay::SessionReplayOptions options;
  options.folder = sequence;
  options.output = folder;
  options.fast = true;
  options.api = &api;
  options.start_application = replay::StartLinkedApplication;
  replay::UseDeterministicSessions(&options);
  options.schema_root = VELTRO_SOURCE_DIR;
  options.progress = nullptr;
  options.runtime_log = folder + "/runtime.log";
  std::set<int> before_session;
  options.on_creating = [&] { before_session = session_bench::ThreadIds(); };
  const pthread_t replaying = pthread_self();
  double cpu_at_pause = 0.0, runtime_at_pause = 0.0, feed_at_pause = 0.0, wall_at_pause = 0.0;
  options.on_paused = [&] {
    feed_at_pause = ThreadSeconds(replaying);
    wall_at_pause = session_bench::WallSeconds();
    cpu_at_pause = session_bench::ProcessorSeconds();
    runtime_at_pause = session_bench::NewThreadsSeconds(before_session);
  };
  double cpu_s = 0.0, runtime_s = 0.0, feed_s = 0.0, wall_s = 0.0;
  double updated = 0.0, tracked = 0.0;
  int runs = 0;
  for (auto _ : state) {
    const double cpu_start = session_bench::ProcessorSeconds();
    const double feed_start = ThreadSeconds(replaying);
    const double wall_start = session_bench::WallSeconds();
    replay::ReplaySummary summary;
    const util::Status s = replay::RunSessionReplay(options, &summary);
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      return;
    }
    feed_s += feed_at_pause - feed_start;
    cpu_s += cpu_at_pause - cpu_start;
    runtime_s += runtime_at_pause;
    wall_s += wall_at_pause - wall_start;
    updated += summary.frames;
    tracked += summary.tracked_frames;
    ++runs;
  }
  const double per_frame = 1e3 / (num_frames * runs);
  state.counters["cpu_ms_per_frame"] = cpu_s * per_frame;
  state.counters["runtime_cpu_ms_per_frame"] = runtime_s * per_frame;
  state.counters["feed_cpu_ms_per_frame"] = feed_s * per_frame;
  state.counters["real_time_factor"] = sequence_s * runs / wall_s;
  state.counters["frames"] = updated / runs;
  state.counters["tracked_frames"] = tracked / runs;
}
BENCHMARK(BM_SequenceFastDeterministic)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
