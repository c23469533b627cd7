// Monte-Carlo check of the accumulated process noise: many noisy runs over one second against
// the covariance that IntegrateWithAccumulation predicts. Labelled long.

#include <cmath>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "testing/synthetic/generator.h"
#include "testing/synthetic/random.h"

namespace imu_integrator {
namespace {

// Solves a = dq (x) b for dq and returns its rotation vector to first order. Dividing by dq(3)
// cancels the quaternion's overall sign, so q and -q give the same result; dq(3) nears zero at
// half a turn, so the two attitudes must be close.
Eigen::Vector3d RotationDifference(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionLeftMultiplicationMatrix(a) *
                             geometry_toolbox::QuaternionInverse(b);
  return 2.0 * dq.head<3>() / dq(3);
}

void CheckNoise(bool closed_form) {
  const double sigma_g = 1.7e-4, sigma_bg = 2e-5, sigma_a = 2e-3, sigma_ba = 3e-4;
  ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = closed_form;
  p.closed_form_state_integration = closed_form;
  p.gyro_noise_sigma = sigma_g;
  p.gyro_bias_sigma = sigma_bg;
  p.accel_noise_sigma = sigma_a;
  p.accel_bias_sigma = sigma_ba;
  p.gravity = Eigen::Vector3d(0, 0, -9.81);
  const ImuIntegrator integrator(p);

  replay::SyntheticOptions options;
  options.noise = replay::NoisePreset::kClean;
  options.duration_s = 1.0;
  const replay::SyntheticScene scene(options);
  replay::AlignedVector<replay::ImuSample> raw;
  replay::AlignedVector<replay::GroundTruthState> truth;
  scene.SimulateImu(&raw, &truth);
  ImuMeasurementVector clean;
  // 201 samples bound 200 intervals of 5 ms, which makes the one second of the run.
  for (size_t i = 0; i <= 200; ++i) {
    engine_data::ImuMeasurement m;
    m.timestamp = 0.005 * i;
    m.gyro.measurement = raw[i].gyro;
    m.accel.measurement = raw[i].accel;
    clean.push_back(m);
  }
  const replay::TrajectoryState s0 = scene.StateAt(raw[0].t_ns);
  StateVector x0;
  x0 << s0.I_q_G, Eigen::Vector3d::Zero(), s0.G_v_I, Eigen::Vector3d::Zero(), s0.G_p_I;
  StateVector end_clean;
  ErrorStateMatrix phi = ErrorStateMatrix::Identity(), predicted = ErrorStateMatrix::Zero();
  // Both accumulators continue from what they hold, so phi has to enter as the identity and
  // predicted as zero.
  ASSERT_TRUE(integrator.IntegrateWithAccumulation(x0, clean, &end_clean, &phi, &predicted));

  const int runs = 4000;
  const double dt = 0.005;
  replay::SplitMix random(closed_form ? 11 : 12);
  Eigen::Matrix<double, kErrorStateSize, kErrorStateSize> sum =
      Eigen::Matrix<double, kErrorStateSize, kErrorStateSize>::Zero();
  for (int run = 0; run < runs; ++run) {
    ImuMeasurementVector noisy = clean;
    Eigen::Vector3d b_g = Eigen::Vector3d::Zero(), b_a = Eigen::Vector3d::Zero();
    for (size_t k = 0; k < noisy.size(); ++k) {
      Eigen::Vector3d n_g, n_a, w_g, w_a;
      for (int i = 0; i < 3; ++i) {
        n_g(i) = random.Gaussian();
        n_a(i) = random.Gaussian();
        w_g(i) = random.Gaussian();
        w_a(i) = random.Gaussian();
      }
      // The first sample keeps zero bias, matching x0. The 200 steps that follow add up to a walk
      // variance of sigma_bg^2 times one second.
      if (k > 0) {  // the biases walk between samples
        b_g += sigma_bg * std::sqrt(dt) * w_g;
        b_a += sigma_ba * std::sqrt(dt) * w_a;
      }
      // A continuous noise density becomes a per-sample deviation of sigma / sqrt(dt): 1.7e-4 /
      // sqrt(0.005) is about 2.4e-3 rad/s for the gyroscope.
      noisy[k].gyro.measurement += b_g + sigma_g / std::sqrt(dt) * n_g;
      noisy[k].accel.measurement += b_a + sigma_a / std::sqrt(dt) * n_a;
    }
    StateVector end;
    integrator.IntegrateMeasurements(x0, noisy, &end);
    // Truth minus estimate; the estimate keeps zero biases, the truth's have walked.
    Eigen::Matrix<double, kErrorStateSize, 1> e;
    // The blocks follow the error-state order dtheta, db_g, dv, db_a, dp, so that entry i lines up
    // with predicted(i, i).
    e << RotationDifference(end_clean.head<4>(), end.head<4>()), b_g,
        end_clean.segment<3>(kStateV) - end.segment<3>(kStateV), b_a,
        end_clean.segment<3>(kStateP) - end.segment<3>(kStateP);
    sum += e * e.transpose();
  }
  // The second moment is taken about zero, so a systematic offset would count as error too. With
  // 4000 runs a variance estimate scatters by about sqrt(2 / 4000) = 2.2 %, well inside the 10 %
  // tolerance. Cross terms are not compared.
  const Eigen::Matrix<double, kErrorStateSize, 1> measured = (sum / runs).diagonal();
  for (int i = 0; i < kErrorStateSize; ++i) {
    EXPECT_NEAR(measured(i) / predicted(i, i), 1.0, 0.1)
        << "entry " << i << " measured " << measured(i) << " predicted " << predicted(i, i);
  }
}

TEST(ImuIntegratorNoiseTest, AccumulatedNoiseMatchesMonteCarloClosedForm) { CheckNoise(true); }
TEST(ImuIntegratorNoiseTest, AccumulatedNoiseMatchesMonteCarloRungeKutta) { CheckNoise(false); }

}  // namespace
}  // namespace imu_integrator
