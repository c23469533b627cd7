// The pose manager's hot paths.
//
//   BM_BareIntegrateState:   one closed-form IntegrateState step, the peer of the next one.
//   BM_OnImuMeasurement:     IMU samples through the pose manager while forward integration runs
//                            (lock, buffer, one integration step each), 81 per iteration.
//                            Counters: `ns_per_sample`, and `vs_bare_step`, its time over a bare
//                            step's, both measured in this run.
//   BM_SetVioState:          an odometry state re-integrating 1 s of buffered samples (90 Hz).
//   BM_GetDevicePose/0, /1:  a device pose between two keyframes (0) or forward integrated (1),
//                            relative to the odometry frame.

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "benchmark/benchmark.h"
#include "perception/pose_manager/pose_manager.h"
#include "perception/pose_manager/testing/identity_imu_state.h"

namespace {

using pose_manager::PoseManager;
using pose_manager::PoseNode;

constexpr double kImuPeriod = 1.0 / 90;

const pose_manager::ImuNoiseSigmas kSigmas{1e-3, 1e-5, 1e-2, 1e-4};
const Eigen::Vector3d kGravity(0, 0, -9.81);

std::unique_ptr<pose_manager::ForwardIntegration> MakeForwardIntegration() {
  return std::make_unique<pose_manager::ForwardIntegration>(
      Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity(), kSigmas, kGravity);
}

std::unique_ptr<PoseManager> MakePoseManager() {
  return std::make_unique<PoseManager>(
      std::make_unique<pose_manager::AnchorNodeTracker>(),
      std::make_unique<pose_manager::LatestPoseTracker>(MakeForwardIntegration()),
      std::make_unique<pose_manager::PersistentFrameTracker>());
}

engine_data::ImuMeasurement Sample(double t) {
  engine_data::ImuMeasurement m;
  m.timestamp = t;
  m.gyro.measurement << 0.1 * std::sin(t), 0.2, -0.1 * std::cos(t);
  m.accel.measurement << 0.3 * std::cos(t), 0.1, 9.81;
  return m;
}

std::shared_ptr<engine_data::VioStatus> Status(double t) {
  auto status = std::make_shared<engine_data::VioStatus>();
  status->state.timestamp = t;
  status->state.orientation << 0, 0, std::sin(0.1 * t), std::cos(0.1 * t);
  status->state.position << t, 0.5 * t, 0;
  status->state.imu_biases_and_velocity.setZero();
  status->running_state = engine_data::kRunning;
  status->run_id = generic::UniqueId(1, 1);
  return status;
}

// One closed-form step after another, from a measurement made beforehand.
class BareStepper {
 public:
  BareStepper() : integrator_(pose_manager::ForwardIntegrationParameters(kSigmas, kGravity)) {
    m_ << 0.1, 0.2, -0.1, 0.3, 0.1, 9.81, 0.1, 0.2, -0.1, 0.3, 0.1, 9.81;
  }
  void Step() {
    integrator_.IntegrateState(x_, m_, &next_, kImuPeriod);
    benchmark::DoNotOptimize(next_);
    x_ = next_;
  }

 private:
  const imu_integrator::ImuIntegrator integrator_;
  imu_integrator::StateVector x_ = pose_manager::IdentityImuState(), next_;
  imu_integrator::MeasurementVector m_;
};

// Seconds of one bare step; `steps` of them are timed.
double BareStep(int steps) {
  BareStepper stepper;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) stepper.Step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / steps;
}

void BM_BareIntegrateState(benchmark::State& state) {
  BareStepper stepper;
  for (auto _ : state) stepper.Step();
}
BENCHMARK(BM_BareIntegrateState);

// One iteration: the samples of 0.9 s, timed by hand; the odometry state that restarts
// integration before the 1 s limit is left out.
void BM_OnImuMeasurement(benchmark::State& state) {
  std::unique_ptr<PoseManager> manager = MakePoseManager();
  // Readings made beforehand, as the bare step's are; only the time changes.
  constexpr int kSamplesPerIteration = 81;
  std::vector<engine_data::ImuMeasurement> readings;
  for (int i = 0; i < kSamplesPerIteration; ++i) readings.push_back(Sample(i * kImuPeriod));
  double t = 0.0;
  manager->OnImuMeasurement(Sample(t));
  manager->OnVioStatus(Status(t));
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (engine_data::ImuMeasurement& m : readings) {
      t += kImuPeriod;
      m.timestamp = t;
      manager->OnImuMeasurement(m);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    manager->OnVioStatus(Status(t));
  }
  const double per_sample = seconds / (state.iterations() * kSamplesPerIteration);
  state.counters["ns_per_sample"] = per_sample * 1e9;
  state.counters["vs_bare_step"] = per_sample / BareStep(200000);
}
BENCHMARK(BM_OnImuMeasurement)->UseManualTime();

void BM_SetVioState(benchmark::State& state) {
  pose_manager::LatestPoseTracker tracker(MakeForwardIntegration());
  for (int i = 0; i <= 90; ++i) tracker.OnImuMeasurement(Sample(i * kImuPeriod));
  pose_manager::TimedImuState start{0.5 * kImuPeriod, pose_manager::IdentityImuState()};
  for (auto _ : state) {
    tracker.SetVioState(start);
    benchmark::DoNotOptimize(tracker.integrated_states().data());
  }
  state.counters["states"] = static_cast<double>(tracker.integrated_states().size());
}
BENCHMARK(BM_SetVioState);

void BM_GetDevicePose(benchmark::State& state) {
  std::unique_ptr<PoseManager> manager = MakePoseManager();
  const PoseNode* world = nullptr;
  manager->SetWorldPoseNodeChangedCallback([&](const PoseNode* node) { world = node; });
  double t = 0.0;
  for (int i = 0; i < 90; ++i, t += kImuPeriod) {
    manager->OnImuMeasurement(Sample(t));
    if (i % 3 == 0) manager->OnVioStatus(Status(t));
  }
  // Between the last two keyframes, or after the newest one.
  const double query = state.range(0) == 0 ? t - 4.5 * kImuPeriod : t - 1.5 * kImuPeriod;
  geometry_toolbox::TypedTransformation<double> world_T_device;
  for (auto _ : state) {
    if (!manager->GetDevicePose(world, &world_T_device, query)) state.SkipWithError("no pose");
    benchmark::DoNotOptimize(world_T_device);
  }
}
BENCHMARK(BM_GetDevicePose)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
