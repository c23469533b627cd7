// The IMU terms' evaluation with residuals and all Jacobians, at 10, 20 and 40 samples: the
// temporal term on a cache miss (begin state changed: integration and factorisation) and a hit
// (unchanged), in modes 0 and 2, and the pre-integrated term on a miss. The counter
// "ratio_to_integration" is the per-call time over one plain IntegrateMeasurements of the same
// samples, both timed back to back in the same run.

#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/preintegrated_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"

namespace {

using bundle_error_terms::Matrix15d;

// Run drives every benchmark here: it builds one cost term over a fixed sample window, hands it
// the pointer arrays of a Blocks object and times the same evaluation lambda twice, in the
// benchmark loop and in a hand-timed loop. The second timing is divided by the result of
// IntegrationSeconds, which integrates the same samples from the same start values. Blocks owns
// the memory the term reads and writes, so it has to stay in place while the term is evaluated.
// Whether a call misses depends only on whether Run moves the begin position before it.
imu_integrator::ImuIntegratorParameters Parameters(double gravity) {
  imu_integrator::ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = true;
  p.closed_form_state_integration = true;
  p.gyro_noise_sigma = 1.7e-4;
  p.gyro_bias_sigma = 2e-5;
  p.accel_noise_sigma = 2e-3;
  p.accel_bias_sigma = 3e-4;
  // The argument is a magnitude: 9.81 gives (0, 0, -9.81), and 0 gives an integrator without
  // gravity, as the pre-integration in Run needs.
  p.gravity = Eigen::Vector3d(0, 0, -gravity);
  return p;
}

engine_data::ImuMeasurementVector Samples(int count) {
  engine_data::ImuMeasurementVector samples;
  for (int i = 0; i < count; ++i) {
    engine_data::ImuMeasurement m;
    // Samples lie 5 ms apart, so n samples span n - 1 intervals: 10 cover 0.045 s and 40 cover
    // 0.195 s.
    m.timestamp = 0.005 * i;
    m.gyro.measurement = Eigen::Vector3d(0.3 * std::sin(i * 0.05), -0.5, 0.8 * std::cos(i * 0.03));
    m.accel.measurement = Eigen::Vector3d(0.4, 0.2 * std::sin(i * 0.1), 9.8);
    samples.push_back(m);
  }
  return samples;
}

// Blocks of two keyframes (begin pose, speed/bias, end pose, speed/bias), intrinsics and
// g-sensitivity.
struct Blocks {
  // Pose blocks hold the quaternion in entries 0 to 3 and the position in 4 to 6. The fourth entry
  // is a placeholder until the constructor sets it.
  std::vector<std::vector<double>> values = {
      {0.1, -0.2, 0.3, 0.0, 1.0, 2.0, 3.0},
      {0.01, 0.0, 0.0, 0.5, 0.2, 0.1, 0.1, 0.0, 0.05},
      {0.12, -0.18, 0.31, 0.0, 1.1, 2.05, 2.9},
      {0.01, 0.0, 0.0, 0.6, 0.2, 0.0, 0.1, 0.0, 0.05},
      {1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1},
      std::vector<double>(9, 0.0)};
  std::vector<std::vector<double>> jacobian_storage;
  // Raw pointers into values and jacobian_storage. A copied Blocks would still point into the
  // original's buffers.
  std::vector<const double*> parameters;
  std::vector<double*> jacobians;
  double residuals[15];

  Blocks() {
    for (int k : {0, 2}) {
      Eigen::Map<Eigen::Vector4d> q(values[k].data());
      // Only blocks 0 and 2 are poses. Writing through the map changes the values in place: (0.1,
      // -0.2, 0.3, 0.9) is divided by its norm, about 0.975.
      q(3) = 0.9;
      q.normalize();
    }
    for (auto& v : values) {
      parameters.push_back(v.data());
      // Ceres writes each Jacobian as residuals by block size: 15 x 7 = 105 doubles for a pose, 15
      // x 16 = 240 for the intrinsics.
      jacobian_storage.emplace_back(15 * v.size());
    }
    for (auto& j : jacobian_storage) jacobians.push_back(j.data());
  }
};

double IntegrationSeconds(const imu_integrator::ImuIntegrator& integrator,
                          const engine_data::ImuMeasurementVector& samples, int repetitions) {
  Blocks b;
  imu_integrator::StateVector x, out;
  // The state wants quaternion, speed and biases, then position (4 + 9 + 3 = 16), so the pose
  // block is split around the speed/bias block.
  x << Eigen::Map<const Eigen::Vector4d>(b.values[0].data()),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(b.values[1].data()),
      Eigen::Map<const Eigen::Vector3d>(b.values[0].data() + 4);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    integrator.IntegrateMeasurements(x, samples, &out);
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         repetitions;
}

// Calls per evaluation kind: 0 temporal miss, 1 temporal hit, 2 pre-integrated miss.
void Run(benchmark::State& state, int kind, int mode) {
  const int count = static_cast<int>(state.range(0));
  const imu_integrator::ImuIntegrator integrator(Parameters(9.81));
  const imu_integrator::ImuIntegrator no_gravity(Parameters(0.0));
  const engine_data::ImuMeasurementVector samples = Samples(count);
  Blocks b;
  std::unique_ptr<ceres::CostFunction> term;
  if (kind == 2) {
    imu_integrator::StateVector unused;
    // Identity and zero are the neutral starts for a chained transition and a summed covariance.
    Matrix15d phi = Matrix15d::Identity(), gqgt = Matrix15d::Zero();
    no_gravity.PreIntegrate(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), samples, &unused,
                            &phi, &gqgt);
    // The term receives pointers to samples and integrator. Both are declared before it, so they
    // are destroyed after it.
    term = std::make_unique<bundle_error_terms::PreIntegratedImuErrorTerm>(&samples, &integrator,
                                                                           phi, gqgt);
  } else {
    term = std::make_unique<bundle_error_terms::TemporalImuErrorTerm>(samples, &integrator, mode);
  }
  auto evaluate = [&] {
    term->Evaluate(b.parameters.data(), b.residuals, b.jacobians.data());
    benchmark::DoNotOptimize(b.residuals);
  };
  const double base_x = b.values[0][4];
  int i = 0;
  auto one_call = [&] {
    // The offset is taken from base_x and not from the last value, so the position flips between
    // 1.01 and 0.99 without drifting. For kind 1 nothing moves, so only the first call on a new
    // term has to fill the cache.
    if (kind != 1) b.values[0][4] = base_x + ((++i & 1) ? 0.01 : -0.01);  // a miss every call
    evaluate();
  };
  for (auto _ : state) one_call();
  const int repetitions = 2000;
  const auto start = std::chrono::steady_clock::now();
  // The counter i runs on from the benchmark loop, so the first call here also differs from the
  // one before it.
  for (int r = 0; r < repetitions; ++r) one_call();
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      repetitions;
  // A ratio of 3 means that one evaluation costs as much as three plain integrations.
  state.counters["ratio_to_integration"] =
      per_call / IntegrationSeconds(integrator, samples, repetitions);
}

void BM_TemporalMissMode0(benchmark::State& state) { Run(state, 0, 0); }
void BM_TemporalHitMode0(benchmark::State& state) { Run(state, 1, 0); }
void BM_TemporalMissMode2(benchmark::State& state) { Run(state, 0, 2); }
void BM_TemporalHitMode2(benchmark::State& state) { Run(state, 1, 2); }
// The mode is not read for kind 2, so the 0 has no effect.
void BM_PreIntegratedMiss(benchmark::State& state) { Run(state, 2, 0); }
BENCHMARK(BM_TemporalMissMode0)->ArgName("samples")->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_TemporalHitMode0)->ArgName("samples")->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_TemporalMissMode2)->ArgName("samples")->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_TemporalHitMode2)->ArgName("samples")->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_PreIntegratedMiss)->ArgName("samples")->Arg(10)->Arg(20)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
