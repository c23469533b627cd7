// Propagation against the synthetic world's truth with phone-grade IMU noise: the covariance the
// filter propagates must describe the errors it actually makes (NEES over many seeds).

#include <deque>
#include <iostream>
#include <memory>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/synthetic/generator.h"
#include "testing/synthetic/random.h"
#include "testing/trajectory_measures.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using engine_data::VioState;

constexpr double kFrameInterval = 1.0 / 30.0;

// [b_g, v, b_a, theta, p] of the truth relative to the estimate, q = dq (x) q_hat.
Eigen::Matrix<double, 15, 1> ImuError(const replay::GroundTruthState& truth, const VioState& x) {
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
      truth.I_q_G, geometry_toolbox::QuaternionInverse(x.keyframes.newest().orientation));
  Eigen::Matrix<double, 15, 1> e;
  e << truth.b_g - x.inertial_state.gyro_bias, truth.G_v_I - x.inertial_state.velocity,
      truth.b_a - x.inertial_state.accel_bias, 2.0 * dq.head<3>() / dq(3),
      truth.G_p_I - x.keyframes.newest().position;
  return e;
}

struct SimulatedRun {
  replay::AlignedVector<replay::ImuSample> samples;
  replay::AlignedVector<replay::GroundTruthState> truth;
  std::deque<ImuMeasurement> buffer;
};

SimulatedRun Simulate(uint64_t seed, double duration_s) {
  replay::SyntheticOptions options;
  options.seed = seed;
  options.noise = replay::NoisePreset::kPhone;
  options.duration_s = duration_s;
  const replay::SyntheticScene scene(options);
  SimulatedRun run;
  scene.SimulateImu(&run.samples, &run.truth);
  const int64_t t0 = run.samples.front().t_ns;
  for (const replay::ImuSample& s : run.samples) {
    ImuMeasurement m;
    m.timestamp = replay::NanosecondsToSeconds(s.t_ns - t0);
    m.gyro.measurement = s.gyro;
    m.accel.measurement = s.accel;
    run.buffer.push_back(m);
  }
  return run;
}

// A freshly initialised state at the truth's first sample, with a start error drawn from the
// state's own initial covariance.
//
// The loose first-keyframe prior: the default one pins position (and so the vertical combination
// p - t v - t^2 / 2 b_a, which only accelerometer noise then moves) to 1e-7, while a 1.5 deg tilt
// error mis-states the vertical specific force by about g |dtheta|^2 / 2, a second-order error the
// linearised propagation cannot carry. Over seconds without visual updates that bias alone
// dominates the vertical error and no first-order covariance is consistent with it.
std::unique_ptr<VioState> StartState(const replay::GroundTruthState& start, uint64_t seed) {
  auto state = std::make_unique<VioState>(/*use_oc_constraints=*/false, 0.0);
  EXPECT_TRUE(
      InitializeFirstKeyframe(/*use_loose_prior=*/true, start.I_q_G, start.G_p_I, state.get()));
  InitializeInertialCovariance(start.b_g, start.b_a, DefaultInitializationConfig(), state.get());
  state->inertial_state.gyro_bias = start.b_g;
  state->inertial_state.velocity = start.G_v_I;
  state->inertial_state.accel_bias = start.b_a;

  const Eigen::MatrixXd L = Eigen::MatrixXd(state->GetImuCovariance()).llt().matrixL();
  replay::SplitMix random(replay::Hash(seed, 0x5eed));
  Eigen::VectorXd z(15);
  for (int i = 0; i < 15; ++i) z(i) = random.Gaussian();
  const Eigen::VectorXd e = L * z;  // truth = estimate [+] e
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(engine_data::kErrorStateSize);
  delta.head(9) = -e.head(9);
  delta.segment(state->keyframes.CovarianceIndex(state->keyframes.newest_index()), 6) = -e.tail(6);
  state->PlusInPlace(delta, /*include_landmarks=*/false);
  return state;
}

TEST(PropagationConsistencyTest, MeanNeesOverSeedsIsInTheChiSquareBand) {
  constexpr int kSeeds = 100;
  const std::vector<double> checkpoints = {0.5, 1.0, 2.0};
  std::vector<testing_odometry::NeesAccumulator> nees(checkpoints.size(),
                                                      testing_odometry::NeesAccumulator(15));
  const imu_integrator::ImuIntegrator integrator = PhoneFilterIntegrator();
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SimulatedRun run = Simulate(seed, 2.2);
    std::unique_ptr<VioState> state = StartState(run.truth.front(), seed);
    ImuMeasurement cursor;
    bool first_imu = true;
    std::deque<ImuMeasurement> processed;
    size_t next_checkpoint = 0;
    for (int frame = 1; next_checkpoint < checkpoints.size(); ++frame) {
      const double t_image = frame * kFrameInterval;
      PropagateImu(integrator, &cursor, &first_imu, &processed, &run.buffer, state.get(), nullptr,
                   t_image);
      if (t_image + 1e-9 < checkpoints[next_checkpoint]) continue;
      state->PropagateCovariance();
      // The frame time falls on a sample: 200 Hz against 30 Hz frames meet every 0.1 s.
      const size_t k = static_cast<size_t>(std::llround(cursor.timestamp * 200.0));
      ASSERT_NEAR(replay::NanosecondsToSeconds(run.truth[k].t_ns - run.truth[0].t_ns),
                  cursor.timestamp, 1e-9);
      nees[next_checkpoint].Add(ImuError(run.truth[k], *state), state->GetImuCovariance());
      ++next_checkpoint;
    }
  }
  const std::pair<double, double> band = testing_odometry::MeanNeesBand(15, kSeeds, 0.95);
  for (size_t i = 0; i < checkpoints.size(); ++i) {
    std::cout << "mean NEES at " << checkpoints[i] << " s: " << nees[i].Mean() << "\n";
    EXPECT_TRUE(nees[i].InConsistencyBand(0.95))
        << "at " << checkpoints[i] << " s mean NEES " << nees[i].Mean() << ", band [" << band.first
        << ", " << band.second << "]";
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
