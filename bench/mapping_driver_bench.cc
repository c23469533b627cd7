// The mapping drivers' steps over the revisit world's records (IMU from the motion, phone noise),
// on maps of about 50 and 200 keyframes, batch and incremental: a plain keyframe step (the
// keyframe goes into the map, nothing is solved) and one mapping cycle (the step whose keyframe
// fills the window: keyframe, solve, sparsification). The peer's share is the time inside
// ceres::Solve, read from its iteration summaries (cumulative time of the last iteration of each
// solve). Marginalisation is off, so that the map keeps every keyframe.
//
// Counters: cycle_ms (the manual time), cycle_solve_ms (inside ceres::Solve),
// cycle_outside_to_inside (time outside over time inside, goal <= 1), cycle_cpu_ms (processor
// time of the cycle), cycle_solves and cycle_iterations (of the cycle's solves), plain_step_ms,
// map_keyframes. Goals: at 200 keyframes a cycle of at most 2.5 s (half the slow-solve limit) on
// one core; incremental at most batch. Run with OMP_THREAD_LIMIT=1.

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/iteration_callback.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"

namespace {

using visual_inertial_wls::ViwlsConfig;

// Sums, over the solves it watches, the time since Solve() was called at the last iteration, and
// counts their iterations.
class SolveTimer : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    if (summary.iteration == 0) {
      finished_ += current_;
      current_ = 0.0;
      ++solves_;
    } else {
      ++iterations_;
    }
    current_ = summary.cumulative_time_in_seconds;
    return ceres::SOLVER_CONTINUE;
  }
  double Seconds() const { return finished_ + current_; }
  int Solves() const { return solves_; }
  int Iterations() const { return iterations_; }
  void Clear() {
    finished_ = current_ = 0.0;
    solves_ = iterations_ = 0;
  }

 private:
  double finished_ = 0.0;
  double current_ = 0.0;
  int solves_ = 0;
  int iterations_ = 0;
};

size_t NumKeyframes(const viwls_testing::Rig& rig) {
  const std::shared_ptr<map_structure::Map> map = rig.driver->GetCurrentMap();
  if (map == nullptr) return 0;
  std::lock_guard<std::mutex> lock(map->mutex());
  return map->GetNumKeyframes();
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's processor time: on a loaded machine it shows what the wall time hides.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_MappingStep(benchmark::State& state) {
  const bool incremental = state.range(0) != 0;
  const size_t keyframes = static_cast<size_t>(state.range(1));
  SolveTimer solve_timer;
  ViwlsConfig config = viwls_testing::SessionConfig(incremental);
  config.map_sparsifier_config.enable_marginalization = false;
  // Ahead of the termination callback: a callback that stops the solve hides its iteration from
  // the callbacks after it.
  std::vector<ceres::IterationCallback*>& callbacks =
      config.online_solver_options.options.callbacks;
  callbacks.insert(callbacks.begin(), &solve_timer);
  const int laps = static_cast<int>(keyframes / 55) + 1;
  double plain_seconds = 0.0, cycle_seconds = 0.0, inside_seconds = 0.0, cycle_cpu_seconds = 0.0;
  int solves = 0, iterations = 0;
  size_t map_keyframes = 0;
  for (auto _ : state) {
    viwls_testing::Rig rig(config);
    const std::vector<testing::RevisitRecord> records =
        rig.Records(viwls_testing::RecordOptions(laps));
    size_t r = 0;
    const auto step = [&] {
      rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
      ++r;
    };
    // Up to the keyframe before the one that fills the window at `keyframes`.
    while (r < records.size() && NumKeyframes(rig) + 2 < keyframes) step();
    solve_timer.Clear();
    auto start = std::chrono::steady_clock::now();
    step();
    plain_seconds = Seconds(start);
    const double plain_inside_seconds = solve_timer.Seconds();
    solve_timer.Clear();
    start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds();
    step();
    cycle_cpu_seconds = CpuSeconds() - cpu_start;
    cycle_seconds = Seconds(start);
    inside_seconds = solve_timer.Seconds();
    solves = solve_timer.Solves();
    iterations = solve_timer.Iterations();
    map_keyframes = NumKeyframes(rig);
    if (plain_inside_seconds != 0.0 || inside_seconds == 0.0) {
      // The window did not fill at this keyframe: a different keyframing than expected.
      state.SkipWithError("the measured step was not a mapping cycle");
      break;
    }
    state.SetIterationTime(cycle_seconds);
  }
  state.counters["cycle_ms"] = cycle_seconds * 1e3;
  state.counters["cycle_solve_ms"] = inside_seconds * 1e3;
  state.counters["cycle_outside_to_inside"] = (cycle_seconds - inside_seconds) / inside_seconds;
  state.counters["cycle_cpu_ms"] = cycle_cpu_seconds * 1e3;
  state.counters["cycle_solves"] = solves;
  state.counters["cycle_iterations"] = iterations;
  state.counters["plain_step_ms"] = plain_seconds * 1e3;
  state.counters["map_keyframes"] = static_cast<double>(map_keyframes);
}

BENCHMARK(BM_MappingStep)
    ->ArgNames({"incremental", "keyframes"})
    ->Args({0, 51})
    ->Args({1, 51})
    ->Args({0, 201})
    ->Args({1, 201})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
