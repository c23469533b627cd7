// One attempt of the small-scale bundle-adjustment initialiser (seeding, triangulation, the
// Ceres solve and the checks) over 10 keyframes of hand-held motion with 60 seed landmarks, on
// one core. It runs inside a frame's processing, so its budget is 100 ms: the counter
// "ratio_to_budget" is the per-attempt time over 100 ms; "iterations" is Ceres' count.

#include <chrono>

#include <benchmark/benchmark.h>

#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/testing/ba_test_window.h"

namespace {

void BM_BundleAdjustmentInitialization(benchmark::State& state) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.camera_rate_hz = 10;
  const testing_vio::MotionTrackEmulator emulator(options);
  small_scale_ba::TestWindow w = small_scale_ba::MakeTestWindow(emulator, 3, 1, 10);
  w.first_state.segment<3>(imu_integrator::kStateV).setZero();
  const imu_toolbox::LinearImuModel model = emulator.calibration_provider()->GetImuModel(100);
  w.first_state.segment<3>(imu_integrator::kStateBg) = model.default_gyro_bias();
  w.first_state.segment<3>(imu_integrator::kStateBa) = model.default_accel_bias();
  small_scale_ba::BundleAdjustmentInitializer initializer(
      small_scale_ba::MakeInitializationIntegrator(*emulator.calibration_provider()),
      emulator.calibration_provider(), {0});
  small_scale_ba::InitializerUncertainty uncertainty;
  uncertainty.gyro_bias_variance = 1.2e-5;
  uncertainty.accel_bias_variance = 2.5e-3;
  double seconds = 0.0;
  int64_t attempts = 0, accepted = 0, iterations = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = initializer.Initialize(uncertainty, w.tracks, w.imu, w.mask, w.first_state,
                                           w.intrinsics, w.I_T_C);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(ok);
    ++attempts;
    accepted += ok ? 1 : 0;
    iterations += initializer.last_solver_iterations();
  }
  state.counters["ratio_to_budget"] = seconds / static_cast<double>(attempts) / 0.1;
  state.counters["iterations"] = static_cast<double>(iterations) / static_cast<double>(attempts);
  state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(attempts);
}
BENCHMARK(BM_BundleAdjustmentInitialization)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
