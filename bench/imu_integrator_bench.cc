// IMU integration: one step with transition and noise for the closed form and Runge-Kutta
// schemes (the counter "ratio_to_runge_kutta" of the closed form is its time over the
// Runge-Kutta step's, measured in the same run), a state-only step, and one second of 200 Hz
// samples through IntegrateWithAccumulation.

#include <chrono>
#include <cmath>

#include <benchmark/benchmark.h>

#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace {

using imu_integrator::ErrorStateMatrix;
using imu_integrator::ImuIntegrator;
using imu_integrator::ImuIntegratorParameters;
using imu_integrator::MeasurementVector;
using imu_integrator::StateVector;

// Times ImuIntegrator on one fixed start state, either over a single 5 ms interval or over a
// generated second of samples. One flag switches quaternion and state integration together, so the
// benchmark argument picks a whole scheme, 1 for closed form and 0 for Runge-Kutta. Inputs are
// built before each timed loop and results go through DoNotOptimize to keep the work from being
// removed. StepSeconds repeats the single step outside the benchmark loop, which lets the
// closed-form row time both schemes itself.
ImuIntegrator Integrator(bool closed_form) {
  ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = closed_form;
  p.closed_form_state_integration = closed_form;
  p.gyro_noise_sigma = 1.7e-4;
  p.gyro_bias_sigma = 2e-5;
  p.accel_noise_sigma = 2e-3;
  p.accel_bias_sigma = 3e-4;
  p.gravity = Eigen::Vector3d(0, 0, -9.81);
  return ImuIntegrator(p);
}

StateVector Start() {
  StateVector x;
  // The pieces fill the state exactly, 4 + 3 + 3 + 3 + 3 = 16 values. The quaternion has its
  // scalar part last and is normalised to be a valid rotation.
  x << Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized(), Eigen::Vector3d(0.01, 0, 0),
      Eigen::Vector3d(0.5, 0.2, 0), Eigen::Vector3d(0.1, 0, 0.05), Eigen::Vector3d(1, 2, 3);
  return x;
}

MeasurementVector Interval() {
  MeasurementVector m;
  // The two groups of six differ slightly (0.3 then 0.35, 9.9 then 9.7), so the input varies over
  // the step.
  m << 0.3, -0.5, 0.8, 0.4, 0.2, 9.9, 0.35, -0.45, 0.7, 0.5, 0.1, 9.7;
  return m;
}

// Returns the total time, not the mean. The ratio of two results is meaningful only for equal
// repetitions.
double StepSeconds(const ImuIntegrator& integrator, int repetitions) {
  const StateVector x = Start();
  const MeasurementVector m = Interval();
  StateVector out;
  ErrorStateMatrix phi, q_d;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    // The result is not fed back into x, so each repetition performs the identical step and cannot
    // drift.
    integrator.IntegrateWithTransition(x, m, &out, &phi, &q_d, 0.005);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(phi);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StepWithTransition(benchmark::State& state) {
  const bool closed_form = state.range(0) != 0;
  const ImuIntegrator integrator = Integrator(closed_form);
  const StateVector x = Start();
  const MeasurementVector m = Interval();
  StateVector out;
  ErrorStateMatrix phi, q_d;
  for (auto _ : state) {
    integrator.IntegrateWithTransition(x, m, &out, &phi, &q_d, 0.005);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(phi);
    benchmark::DoNotOptimize(q_d);
  }
  if (closed_form) {
    // Both schemes timed back to back, so the ratio sees the same machine load.
    const ImuIntegrator runge_kutta = Integrator(false);
    // With 20000 steps on each side the counts cancel: 10 ms against 40 ms would report 0.25, and
    // a value below 1 means the closed form is faster.
    const double closed = StepSeconds(integrator, 20000);
    const double rk = StepSeconds(runge_kutta, 20000);
    state.counters["ratio_to_runge_kutta"] = closed / rk;
  }
}
BENCHMARK(BM_StepWithTransition)->ArgName("closed_form")->Arg(1)->Arg(0);

void BM_StateOnlyStep(benchmark::State& state) {
  const ImuIntegrator integrator = Integrator(state.range(0) != 0);
  const StateVector x = Start();
  const MeasurementVector m = Interval();
  StateVector out;
  for (auto _ : state) {
    // No transition or noise matrix is requested, so the gap to BM_StepWithTransition is the price
    // of those two.
    integrator.IntegrateState(x, m, &out, 0.005);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StateOnlyStep)->ArgName("closed_form")->Arg(1)->Arg(0);

void BM_AccumulateOneSecond(benchmark::State& state) {
  const ImuIntegrator integrator = Integrator(state.range(0) != 0);
  imu_integrator::ImuMeasurementVector samples;
  // The inclusive bound gives 201 samples, hence 200 intervals of 5 ms, exactly one second.
  for (int i = 0; i <= 200; ++i) {
    engine_data::ImuMeasurement m;
    m.timestamp = 0.005 * i;
    m.gyro.measurement = Eigen::Vector3d(0.3 * std::sin(i * 0.05), -0.5, 0.8 * std::cos(i * 0.03));
    m.accel.measurement = Eigen::Vector3d(0.4, 0.2 * std::sin(i * 0.1), 9.8);
    samples.push_back(m);
  }
  const StateVector x = Start();
  for (auto _ : state) {
    StateVector out;
    // Both matrices are set afresh in each iteration, so one pass does not start from the
    // transition and noise of the pass before.
    ErrorStateMatrix phi = ErrorStateMatrix::Identity(), q = ErrorStateMatrix::Zero();
    integrator.IntegrateWithAccumulation(x, samples, &out, &phi, &q);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_AccumulateOneSecond)->ArgName("closed_form")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
