// One steady-state frame of the odometry filter on emulated tracks: clone, IMU propagation,
// zero-velocity check, map and temporal updates and the bookkeeping after them
// (VisualInertialFilter::ProcessImuAndFeatures), mono, 30 Hz, a full window of five clones and at
// most 50 bundles per update. Tracking is not included: the tracks are the emulator's.
// Single-threaded (one core).
//
//   BM_SteadyStateFrame: per-frame times over a hand-held sequence, the window started from the
//       truth and 30 frames of warm-up. Goal: 2 ms mean, 4 ms p99.
// Counters: `mean_ms`, `p99_ms` (the thread's CPU time per frame, so that a busy machine's
// preemptions stay out of the tail; `wall_mean_ms` and `wall_p99_ms` beside them), `bundles` and
// `slam_landmarks` (mean per frame), and the ratios
// to the peer times quoted for OpenVINS (filter work only, one core):
//   `ratio_openvins_5clones_mean_1_0ms`, `ratio_openvins_5clones_p99_1_9ms` (30 Hz, 5 clones,
//       15 SLAM landmarks, calibration off);
//   `ratio_openvins_11clones_mean_8_6ms`, `ratio_openvins_11clones_p99_15_5ms` (10 Hz, 11
//       clones, 50 SLAM landmarks, online calibration on);
//   `ratio_openvins_euroc_mean_9_1ms` (its published 12.8 ms per mono EuRoC frame less its
//       3.7 ms of tracking) and `ratio_openvins_euroc_p99_20_8ms` (tracking included).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "perception/odometry/visual_inertial_odometry/testing/filter_run.h"

namespace {

using visual_inertial_odometry::VisualInertialFilter;
using visual_inertial_odometry::WindowStart;

constexpr size_t kStartFrames = 8;
constexpr size_t kWarmUpFrames = 30;

const testing_vio::MotionTrackEmulator& Emulator() {
  static const auto* emulator = [] {
    testing_vio::MotionTrackEmulatorOptions options;
    options.duration_s = 20.0;
    return new testing_vio::MotionTrackEmulator(options);
  }();
  return *emulator;
}

double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

// Mean and 99th percentile of `ms` (sorted in place).
std::pair<double, double> MeanAndP99(std::vector<double>* ms) {
  double mean = 0.0;
  for (double t : *ms) mean += t;
  mean /= static_cast<double>(ms->size());
  std::sort(ms->begin(), ms->end());
  return {mean, (*ms)[std::min(ms->size() - 1, ms->size() * 99 / 100)]};
}

struct Run {
  std::unique_ptr<VisualInertialFilter> filter;
  WindowStart start;
  std::vector<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>> frames;
  size_t next = 0;
};

std::unique_ptr<Run> StartRun() {
  auto run = std::make_unique<Run>();
  const testing_vio::MotionTrackEmulator& emulator = Emulator();
  run->filter = visual_inertial_odometry::StartedFilter(emulator, kStartFrames, false, &run->start);
  for (size_t k = kStartFrames; k < emulator.frame_times().size(); ++k) {
    run->frames.push_back(emulator.Frame(k));
  }
  for (size_t k = 0; k < kWarmUpFrames; ++k) {
    run->start.Process(run->filter.get(), run->frames[run->next++]);
  }
  return run;
}

void BM_SteadyStateFrame(benchmark::State& bench) {
  std::unique_ptr<Run> run = StartRun();
  std::vector<double> ms;
  std::vector<double> wall_ms;
  double bundles = 0.0;
  double slam_landmarks = 0.0;
  for (auto _ : bench) {
    if (run->next == run->frames.size()) {
      bench.PauseTiming();
      run = StartRun();
      bench.ResumeTiming();
    }
    // The data manager's buffering is not the filter's frame.
    run->start.Buffer(*run->frames[run->next]);
    const double cpu_begin = ThreadCpuMs();
    const auto begin = std::chrono::steady_clock::now();
    run->filter->ProcessImuAndFeatures(run->frames[run->next++], &run->start.imu_buffer);
    const auto end = std::chrono::steady_clock::now();
    ms.push_back(ThreadCpuMs() - cpu_begin);
    wall_ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
    bundles += run->filter->num_temporal_bundles();
    slam_landmarks += run->filter->GetNumActiveSlamLandmarks();
  }
  if (ms.empty()) return;
  const double n = static_cast<double>(ms.size());
  const auto [mean, p99] = MeanAndP99(&ms);
  const auto [wall_mean, wall_p99] = MeanAndP99(&wall_ms);
  bench.counters["mean_ms"] = mean;
  bench.counters["p99_ms"] = p99;
  bench.counters["wall_mean_ms"] = wall_mean;
  bench.counters["wall_p99_ms"] = wall_p99;
  bench.counters["bundles"] = bundles / n;
  bench.counters["slam_landmarks"] = slam_landmarks / n;
  bench.counters["ratio_openvins_5clones_mean_1_0ms"] = mean / 1.0;
  bench.counters["ratio_openvins_5clones_p99_1_9ms"] = p99 / 1.9;
  bench.counters["ratio_openvins_11clones_mean_8_6ms"] = mean / 8.6;
  bench.counters["ratio_openvins_11clones_p99_15_5ms"] = p99 / 15.5;
  bench.counters["ratio_openvins_euroc_mean_9_1ms"] = mean / 9.1;
  bench.counters["ratio_openvins_euroc_p99_20_8ms"] = p99 / 20.8;
}
BENCHMARK(BM_SteadyStateFrame)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
