/*
 * Checks the temporal, pre-integrated and precomputed IMU cost terms against a synthetic
 * trajectory, central differences and Monte Carlo noise. The usual path is to slice the samples
 * between two keyframes, build a term over them, pack the keyframes with BlocksOf and evaluate.
 * Results are then read from the returned residual and Jacobians and from the integration info the
 * term shares, which evaluation refreshes, so it has to be read after the evaluation it belongs
 * to. JacobianFixture supplies keyframes moved away from the truth, so that derivative terms which
 * vanish there are exercised too. The remaining checks cover caching, failed evaluations, log
 * output and fatal conditions.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "gtest/gtest.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_intrinsics_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/preintegrated_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/testing/term_jacobian_check.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/testing/imu_term_test_data.h"
#include "testing/finite_difference.h"
#include "testing/synthetic/random.h"

namespace bundle_error_terms {
namespace {

using test_data::EvaluateTerm;
using test_data::IdentityImuIntrinsics;
using test_data::ImuTruth;
using test_data::Keyframe;
using test_data::KeyframeOf;
using test_data::RowMajorMatrix;
using test_data::Slice;
using Blocks = std::vector<std::vector<double>>;

// Android's numeric log priorities, compared with the priority of captured entries.
constexpr int kAndroidLogWarn = 5;
constexpr int kAndroidLogError = 6;

// The order of the blocks is the order in which the terms read their parameters. Mode 0 gives four
// blocks, mode 1 adds the intrinsics as block 4, and mode 2 also adds the nine g-sensitivity
// entries as block 5. The defaults leave the calibration at the identity and at zero.
Blocks BlocksOf(const Keyframe& begin, const Keyframe& end, int mode,
                const std::vector<double>& intrinsics = IdentityImuIntrinsics(),
                const std::vector<double>& g_sensitivity = std::vector<double>(9, 0.0)) {
  Blocks blocks = {begin.pose, begin.speed_bias, end.pose, end.speed_bias};
  if (mode >= kImuWithIntrinsics) blocks.push_back(intrinsics);
  if (mode == kImuWithIntrinsicsAndGSensitivity) blocks.push_back(g_sensitivity);
  return blocks;
}

// L r: the residual before whitening.
Eigen::VectorXd Unwhitened(const ImuIntegrationInfo& info, const Eigen::VectorXd& r) {
  // L_cholesky is the factor of the latest evaluation, so r has to come from that same evaluation.
  return info.L_cholesky * r;
}

const replay::NoiseParameters kPhoneNoise = replay::NoiseOf(replay::NoisePreset::kPhone);

// At the true keyframes the residual is pure integration error. It has to be small, and it has to
// shrink at second order when the sample rate doubles; an error in the model itself would stay the
// same at both rates.
TEST(ImuErrorTerms, ResidualVanishesAtTheTruthWithTheDiscretisation) {
  const ImuTruth t200 = test_data::SyntheticImu(200, 1.2), t400 = test_data::SyntheticImu(400, 1.2);
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, t200.gravity));
  // Pre-integration runs without gravity, while the term built from its result gets the integrator
  // that has it.
  imu_integrator::ImuIntegratorParameters no_gravity_parameters =
      test_data::IntegratorParameters(kPhoneNoise, 0.0);
  const imu_integrator::ImuIntegrator no_gravity(no_gravity_parameters);
  // Keyframe intervals in seconds: begin, end.
  const std::vector<std::pair<double, double>> intervals = {{0.0, 0.1}, {0.25, 0.45}, {0.6, 0.9}};
  // 0-2 the temporal term's modes, 3 the pre-integrated term.
  for (int kind = 0; kind <= 3; ++kind) {
    for (const auto& [t0, t1] : intervals) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " from " + std::to_string(t0));
      Eigen::VectorXd e[2];
      int index = 0;
      for (const ImuTruth* t : {&t200, &t400}) {
        const int rate = t == &t200 ? 200 : 400;
        // Rounding keeps a product that lands just below a whole number from being cut to the
        // previous sample. For t0 = 0.25 the index is 50 at 200 Hz and 100 at 400 Hz, the same
        // instant in both.
        const size_t i0 = static_cast<size_t>(std::lround(t0 * rate));
        const size_t i1 = static_cast<size_t>(std::lround(t1 * rate));
        const engine_data::ImuMeasurementVector samples = Slice(t->samples, i0, i1);
        std::unique_ptr<ceres::CostFunction> cost;
        std::shared_ptr<ImuIntegrationInfo> info;
        if (kind < 3) {
          auto term = std::make_unique<TemporalImuErrorTerm>(samples, &integrator, kind);
          // Taken before the term moves into the base-class pointer, which has no such accessor.
          // The later evaluation fills the same shared object.
          info = term->integration_info();
          cost = std::move(term);
        } else {
          imu_integrator::StateVector unused;
          // An identity transition and zero noise are the values for an interval of no length,
          // from which the accumulation starts.
          Matrix15d phi = Matrix15d::Identity(), gqgt = Matrix15d::Zero();
          ASSERT_TRUE(no_gravity.PreIntegrate(t->states[i0].b_g, t->states[i0].b_a, samples,
                                              &unused, &phi, &gqgt));
          // The samples go in by address; they are declared ahead of cost and so are destroyed
          // after it.
          auto term = std::make_unique<PreIntegratedImuErrorTerm>(&samples, &integrator, phi, gqgt);
          info = term->integration_info();
          cost = std::move(term);
        }
        Eigen::VectorXd r;
        // kind % 3 turns kind 3 into mode 0, since the pre-integrated term takes just the four
        // state blocks.
        ASSERT_TRUE(EvaluateTerm(
            *cost, BlocksOf(KeyframeOf(t->states[i0]), KeyframeOf(t->states[i1]), kind % 3), &r));
        // Compared in state units, because the whitening differs with the sample rate. Rows 0-2
        // are rotation, rows 6-8 velocity and rows 12-14 position, in the order of the state
        // vector.
        e[index] = Unwhitened(*info, r);
        // The integrator's own bound on its discretisation over these spans.
        EXPECT_LT(e[index].head<3>().norm(), 2e-4);
        EXPECT_LT(e[index].segment<3>(6).norm(), 2e-3);
        EXPECT_LT(e[index].tail<3>().norm(), 1e-3);
        ++index;
      }
      // Halving the step divides a second-order error by about four. The bound of 3.5 leaves room
      // for higher-order terms, while a first-order error would give about 2.
      EXPECT_GT(e[0].norm() / e[1].norm(), 3.5) << e[0].transpose() << "\n" << e[1].transpose();
    }
  }
}

// The whitening against noisy samples: whitened r^T r is chi-square with 15 degrees of freedom.
TEST(ImuErrorTerms, WhiteningMatchesMonteCarlo) {
  // Each draw adds white noise and bias walks to the same clean samples and compares the spread of
  // the residual with the covariance the term predicts. Both the whitened sum and the separate
  // variances are checked.
  const ImuTruth truth = test_data::SyntheticImu(200, 0.3);
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, truth.gravity));
  const engine_data::ImuMeasurementVector clean = Slice(truth.samples, 10, 50);  // 0.2 s
  // The sample spacing at 200 Hz. It has to follow the rate above, because the noise scaling below
  // depends on it.
  const double dt = 0.005;
  Keyframe begin = KeyframeOf(truth.states[10]);
  // The true end state: the clean integration (no discretisation difference to the noisy one).
  imu_integrator::StateVector begin_state, clean_end;
  // The state vector holds the quaternion (0-3), gyro bias (4-6), velocity (7-9), accelerometer
  // bias (10-12) and position (13-15). The pose block keeps quaternion and position together, so
  // it is split around the speed and bias block.
  begin_state << Eigen::Map<const Eigen::Vector4d>(begin.pose.data()),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(begin.speed_bias.data()),
      Eigen::Map<const Eigen::Vector3d>(begin.pose.data() + 4);
  integrator.IntegrateMeasurements(begin_state, clean, &clean_end);

  // A fixed seed makes the draws repeatable, so the statistical bounds give the same verdict on
  // each run.
  replay::SplitMix random(35);
  const int draws = 1000;
  double chi2_sum = 0.0;
  Eigen::Matrix<double, 15, 15> second_moment = Eigen::Matrix<double, 15, 15>::Zero();
  Eigen::Matrix<double, 15, 1> mean = Eigen::Matrix<double, 15, 1>::Zero();
  Eigen::Matrix<double, 15, 15> LLt;
  for (int draw = 0; draw < draws; ++draw) {
    engine_data::ImuMeasurementVector noisy = clean;
    // The walks start at zero and become the end keyframe's biases unchanged, which requires a
    // true bias of zero at the begin keyframe.
    Eigen::Vector3d b_g = Eigen::Vector3d::Zero(), b_a = Eigen::Vector3d::Zero();
    for (size_t k = 0; k < noisy.size(); ++k) {
      Eigen::Vector3d n_g, n_a, w_g, w_a;
      for (Eigen::Vector3d* v : {&n_g, &n_a, &w_g, &w_a}) {
        for (int i = 0; i < 3; ++i) (*v)(i) = random.Gaussian();
      }
      // The bias takes one step per interval between samples, and there is one interval fewer than
      // there are samples.
      if (k > 0) {
        // A walk density times sqrt(dt) gives a variance that grows linearly with time: forty
        // steps of 0.005 s add up to gyro_walk squared times 0.2.
        b_g += kPhoneNoise.gyro_walk * std::sqrt(dt) * w_g;
        b_a += kPhoneNoise.accel_walk * std::sqrt(dt) * w_a;
      }
      // White noise goes the other way: a density becomes a per-sample deviation when divided by
      // sqrt(dt), here a factor of about 14.1. Mixing up the two scalings would break both the
      // chi-square and the variance checks.
      noisy[k].gyro.measurement += b_g + kPhoneNoise.gyro_noise / std::sqrt(dt) * n_g;
      noisy[k].accel.measurement += b_a + kPhoneNoise.accel_noise / std::sqrt(dt) * n_a;
    }
    Keyframe end;
    end.pose = {clean_end(0), clean_end(1),  clean_end(2),  clean_end(3),
                clean_end(13), clean_end(14), clean_end(15)};
    // The biases are the ones this draw really reached, whereas the velocity is that of the clean
    // integration. What remains in the residual is therefore the effect of the noise alone.
    end.speed_bias = {b_g(0),       b_g(1),       b_g(2),  clean_end(7), clean_end(8),
                      clean_end(9), b_a(0),       b_a(1),  b_a(2)};
    TemporalImuErrorTerm term(noisy, &integrator, kImuStatesOnly);
    Eigen::VectorXd r;
    ASSERT_TRUE(EvaluateTerm(term, BlocksOf(begin, end, kImuStatesOnly), &r));
    chi2_sum += r.squaredNorm();
    const Eigen::VectorXd e = Unwhitened(*term.integration_info(), r);
    mean += e;
    second_moment += e * e.transpose();
    // One factor serves as the prediction for the whole run; L L^T is the covariance of the
    // unwhitened residual.
    if (draw == 0) {
      LLt = term.integration_info()->L_cholesky * term.integration_info()->L_cholesky.transpose();
    }
  }
  // The average of 1000 draws, divided by 15, has a standard deviation of sqrt(2 / 15000), about
  // 0.012, so 0.1 is a wide margin for chance.
  EXPECT_NEAR(chi2_sum / draws / 15.0, 1.0, 0.1);
  mean /= draws;
  // The sample covariance about the sample mean, with draws - 1 as the unbiased divisor.
  const Eigen::Matrix<double, 15, 15> covariance =
      (second_moment - draws * mean * mean.transpose()) / (draws - 1);
  // A variance estimated from 1000 draws scatters by about sqrt(2 / 999) = 0.045, so 0.15 is a
  // little over three deviations. Correlations between entries are covered by the chi-square check
  // alone.
  for (int i = 0; i < 15; ++i) {
    EXPECT_NEAR(covariance(i, i) / LLt(i, i), 1.0, 0.15) << "entry " << i;
  }
}

// A keyframe pair with an intrinsics block and a g-sensitivity block off the identity.
struct JacobianFixture {
  // Members initialise in declaration order, so truth has to stay ahead of the samples and
  // keyframes taken from it.
  ImuTruth truth = test_data::SyntheticImu(200, 0.5);
  // The slice bounds and the two keyframe indices have to agree, or the samples would not span the
  // pair.
  engine_data::ImuMeasurementVector samples = Slice(truth.samples, 20, 60);
  Keyframe begin = KeyframeOf(truth.states[20]);
  Keyframe end = KeyframeOf(truth.states[60]);
  std::vector<double> intrinsics;
  std::vector<double> g_sensitivity = {1e-4, -2e-4, 3e-4, 2e-4, 1e-4, -1e-4, -3e-4, 2e-4, 1e-4};

  JacobianFixture() {
    // 0.1 rad of rotation error at the end, biases and calibration away from zero.
    const Eigen::Vector4d q_end = testing_numerics::PerturbQuaternion(
        Eigen::Vector4d(end.pose.data()), Eigen::Vector3d(0.06, -0.05, 0.06));
    for (int i = 0; i < 4; ++i) end.pose[i] = q_end(i);
    // Adds 0.003, 0.006 and 0.009 to the gyro bias; the next line adds 0.05, 0.10 and 0.15 to the
    // accelerometer bias. Unequal steps expose swapped axes.
    for (int i : {0, 1, 2}) begin.speed_bias[i] += 0.003 * (i + 1);
    for (int i : {6, 7, 8}) begin.speed_bias[i] += 0.05 * (i - 5);
    const Eigen::Vector4d q_ga =
        testing_numerics::PerturbQuaternion(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(0.01, -0.02, 0.015));
    // Twelve linear entries come first, then the gyro-to-accelerometer quaternion at 12-15, as
    // IMUIntrinsicsParameterization expects.
    intrinsics = {1.01, 0.99, 1.02, 0.002, -0.001, 0.003, 0.98, 1.01, 1.03, -0.002, 0.001, 0.002,
                  q_ga(0), q_ga(1), q_ga(2), q_ga(3)};
  }
};

// Runs each mode twice: once on the whitened Jacobians, as the solver sees them, and once on
// unwhitened 3x3 blocks with a tighter bound.
TEST(ImuErrorTerms, JacobiansAgreeWithCentralDifferences) {
  const JacobianFixture f;
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, f.truth.gravity));
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  const IMUIntrinsicsParameterization intrinsics_manifold;
  // One entry per block of mode 2; lower modes use the leading ones. The null entries belong to
  // blocks that step by plain addition.
  const std::vector<const ceres::Manifold*> manifolds = {pose.get(), nullptr, pose.get(), nullptr,
                                                         &intrinsics_manifold, nullptr};
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TemporalImuErrorTerm term(f.samples, &integrator, mode);
    const Blocks blocks = BlocksOf(f.begin, f.end, mode, f.intrinsics, f.g_sensitivity);
    std::vector<Eigen::MatrixXd> analytic, numeric;
    // The difference step is far below the 0.001 change that CacheAndChecks shows to keep the
    // stored factor. The differences therefore see a constant L, as the analytic Jacobians do.
    test_data::TangentJacobians(term, blocks, manifolds, 1e-5, &analytic, &numeric);
    // Guards the test itself: if N were close to the identity, a Jacobian that left it out would
    // still pass.
    const Eigen::Matrix3d N = term.integration_info()->J_end.topLeftCorner<3, 3>();
    EXPECT_GT((N - Eigen::Matrix3d::Identity()).norm(), 0.05);
    for (size_t k = 0; k < blocks.size(); ++k) {
      EXPECT_TRUE(testing_numerics::JacobianNear(analytic[k], numeric[k], 1e-4))
          << "block " << k << "\n" << analytic[k] << "\n\n" << numeric[k];
    }
    // 3x3 block by block before whitening, so that rows with large weights do not hide the
    // small ones (tilt against accelerometer bias).
    test_data::TangentJacobians(term, blocks, manifolds, 1e-6, &analytic, &numeric);
    // A reference into the live info, so it shows the factor left by the call just above.
    const Matrix15d& L = term.integration_info()->L_cholesky;
    for (size_t k = 0; k < blocks.size(); ++k) {
      const Eigen::MatrixXd A = L * analytic[k], D = L * numeric[k];
      for (int row = 0; row < 15; row += 3) {
        // The tangent sizes are 6, 9, 15 and 9, all multiples of three, so no column is left over.
        for (int col = 0; col + 3 <= A.cols(); col += 3) {
          const Eigen::MatrixXd d = D.block(row, col, 3, 3);
          // The bound is relative, with a floor for blocks that are zero or nearly so: there it
          // becomes 1e-5 * 1e-3 = 1e-8 absolute.
          EXPECT_LT((A.block(row, col, 3, 3) - d).norm(), 1e-5 * std::max(d.norm(), 1e-3))
              << "block " << k << " rows " << row << " columns " << col << "\n"
              << A.block(row, col, 3, 3) << "\n\n" << d;
        }
      }
    }
  }
}

// The transition and noise are computed once, at zero biases, and stay fixed in the term. The
// keyframes are therefore taken directly from the truth instead of the shifted pair in the
// fixture.
TEST(ImuErrorTerms, PreIntegratedJacobiansAtTheTruth) {
  const JacobianFixture f;
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, f.truth.gravity));
  const imu_integrator::ImuIntegrator no_gravity(test_data::IntegratorParameters(kPhoneNoise, 0.0));
  const Keyframe begin = KeyframeOf(f.truth.states[20]), end = KeyframeOf(f.truth.states[60]);
  imu_integrator::StateVector unused;
  Matrix15d phi = Matrix15d::Identity(), gqgt = Matrix15d::Zero();
  ASSERT_TRUE(no_gravity.PreIntegrate(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), f.samples,
                                      &unused, &phi, &gqgt));
  PreIntegratedImuErrorTerm term(&f.samples, &integrator, phi, gqgt);
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  std::vector<Eigen::MatrixXd> analytic, numeric;
  test_data::TangentJacobians(term, BlocksOf(begin, end, 0), {pose.get(), nullptr, pose.get(), nullptr},
                              1e-5, &analytic, &numeric);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(testing_numerics::JacobianNear(analytic[k], numeric[k], 1e-4))
        << "block " << k << "\n" << analytic[k] << "\n\n" << numeric[k];
  }
}

// Runs small named cases, each with its own terms, so that no cache carries over from one case to
// the next. An ASSERT leaves just the lambda it stands in, and the later cases still run.
TEST(ImuErrorTerms, CacheAndChecks) {
  const JacobianFixture f;
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, f.truth.gravity));
  const Blocks blocks = BlocksOf(f.begin, f.end, 0);
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"same parameters twice",
       [&] {
         TemporalImuErrorTerm term(f.samples, &integrator, 0);
         Eigen::VectorXd r1, r2;
         std::vector<RowMajorMatrix> J1, J2;
         ASSERT_TRUE(EvaluateTerm(term, blocks, &r1, &J1));
         ASSERT_TRUE(EvaluateTerm(term, blocks, &r2, &J2));
         // Exact equality is intended: a repeated evaluation has to give the same bits, cached or
         // not.
         EXPECT_EQ(r1, r2);
         for (int k = 0; k < 4; ++k) EXPECT_EQ(J1[k], J2[k]);
       }},
      {"end-only change",
       [&] {
         TemporalImuErrorTerm term(f.samples, &integrator, 0);
         Eigen::VectorXd r1, r2;
         ASSERT_TRUE(EvaluateTerm(term, blocks, &r1));
         // A copy, because the next evaluation updates the shared info; after, by contrast, refers
         // to the live object.
         const ImuIntegrationInfo before = *term.integration_info();
         Blocks moved = blocks;
         // Moves the end position and the end velocity along x. Integration depends on the begin
         // state, and J_end on the rotation error, so neither may change while the residual does.
         moved[2][4] += 0.01;
         moved[3][3] += 0.01;
         ASSERT_TRUE(EvaluateTerm(term, moved, &r2));
         const ImuIntegrationInfo& after = *term.integration_info();
         EXPECT_NE(r1, r2);
         EXPECT_EQ(after.end_state, before.end_state);
         EXPECT_EQ(after.phi, before.phi);
         EXPECT_EQ(after.J_end, before.J_end);
         EXPECT_EQ(after.L_cholesky, before.L_cholesky);
       }},
      {"begin moved 0.001 keeps the factor, 0.01 refactors",
       [&] {
         // A new term for each step, so that both moves are measured from the same starting point.
         for (double step : {0.001, 0.01}) {
           TemporalImuErrorTerm term(f.samples, &integrator, 0);
           Eigen::VectorXd r;
           ASSERT_TRUE(EvaluateTerm(term, blocks, &r));
           const ImuIntegrationInfo before = *term.integration_info();
           Blocks moved = blocks;
           moved[1][6] += step;  // the accelerometer bias: the noise depends on it
           ASSERT_TRUE(EvaluateTerm(term, moved, &r));
           const ImuIntegrationInfo& after = *term.integration_info();
           // Entry 6 of the speed and bias block sits behind the four quaternion entries in the
           // state, at 4 + 6 = 10.
           EXPECT_EQ(after.begin_state(10), moved[1][6]);
           EXPECT_NE(after.predicted_end_state, before.predicted_end_state);
           // The prediction follows even the small move, while the factor may lag behind. The
           // 0.005 here just separates the two steps tried and is not the term's own threshold.
           EXPECT_EQ(after.L_cholesky == before.L_cholesky, step < 0.005) << step;
         }
       }},
      {"M = N = I at zero rotation error",
       [&] {
         // The probe supplies the predicted end rotation, which then becomes the end keyframe's
         // quaternion and makes the rotation error vanish.
         TemporalImuErrorTerm probe(f.samples, &integrator, 0);
         Eigen::VectorXd r;
         ASSERT_TRUE(EvaluateTerm(probe, blocks, &r));
         Blocks aligned = blocks;
         for (int i = 0; i < 4; ++i) {
           aligned[2][i] = probe.integration_info()->predicted_end_state(i);
         }
         TemporalImuErrorTerm term(f.samples, &integrator, 0);
         ASSERT_TRUE(EvaluateTerm(term, aligned, &r));
         EXPECT_TRUE(term.integration_info()->J_end.isIdentity(1e-15));
         // L is lower triangular, so the first three whitened rows depend on the rotation error
         // alone and stay near zero whatever the velocity and position errors are.
         EXPECT_LT(r.head<3>().norm(), 1e-12);
       }},
      {"block sizes by mode",
       [&] {
         const std::vector<std::vector<int32_t>> expected = {
             {7, 9, 7, 9}, {7, 9, 7, 9, 16}, {7, 9, 7, 9, 16, 9}};
         for (int mode : {0, 1, 2}) {
           EXPECT_EQ(TemporalImuErrorTerm(f.samples, &integrator, mode).parameter_block_sizes(),
                     expected[mode]);
         }
       }},
      {"implausible scale factor",
       [&] {
         TemporalImuErrorTerm term(f.samples, &integrator, 1);
         std::vector<double> intrinsics = IdentityImuIntrinsics();
         intrinsics[0] = 1.8;
         Eigen::VectorXd r;
         // A good evaluation fills the cache first, so the next call can fail only if the changed
         // intrinsics are noticed.
         ASSERT_TRUE(EvaluateTerm(term, BlocksOf(f.begin, f.end, 1), &r));
         EXPECT_FALSE(EvaluateTerm(term, BlocksOf(f.begin, f.end, 1, intrinsics), &r));
         // The failed integration left nothing to reuse: asking again fails again.
         EXPECT_FALSE(EvaluateTerm(term, BlocksOf(f.begin, f.end, 1, intrinsics), &r));
       }},
      {"mode 2 writes a requested calibration block alone",
       [&] {
         TemporalImuErrorTerm term(f.samples, &integrator, 2);
         const Blocks b2 = BlocksOf(f.begin, f.end, 2, f.intrinsics, f.g_sensitivity);
         std::vector<const double*> parameters;
         for (const auto& b : b2) parameters.push_back(b.data());
         Eigen::Matrix<double, 15, 1> r;
         for (int only : {4, 5}) {
           // NaN marks entries that Evaluate leaves unwritten. Block 4 needs 15 * 16 = 240 values
           // and block 5 needs 15 * 9 = 135.
           std::vector<double> block(15 * b2[only].size(), std::nan(""));
           // A null entry tells a Ceres cost function that this Jacobian is not wanted, so the
           // calibration block has to be computed without the state blocks being requested.
           std::vector<double*> jacobians(6, nullptr);
           jacobians[only] = block.data();
           ASSERT_TRUE(term.Evaluate(parameters.data(), r.data(), jacobians.data()));
           for (double v : block) ASSERT_TRUE(std::isfinite(v)) << "block " << only;
         }
       }},
      {"a failed factor fails the evaluation",
       [&] {
         // No noise at all: Q = 0 cannot be factorised.
         const imu_integrator::ImuIntegrator silent(
             test_data::IntegratorParameters(replay::NoiseParameters(), f.truth.gravity));
         TemporalImuErrorTerm term(f.samples, &silent, 0);
         android_stand_in::ScopedLogCapture capture;
         Eigen::VectorXd r;
         EXPECT_FALSE(EvaluateTerm(term, blocks, &r));
         EXPECT_TRUE(capture.Contains(kAndroidLogError, "Cholesky of Q_begin_state fails."));
         EXPECT_FALSE(EvaluateTerm(term, blocks, &r));  // the stored factor is still the failed one
         const imu_integrator::ImuIntegrator no_gravity(
             test_data::IntegratorParameters(replay::NoiseParameters(), 0.0));
         imu_integrator::StateVector unused;
         Matrix15d phi = Matrix15d::Identity(), gqgt = Matrix15d::Zero();
         // Pre-integration succeeds without noise and leaves nothing to factorise, so the failure
         // has to appear in the evaluation, and again when it is repeated.
         ASSERT_TRUE(no_gravity.PreIntegrate(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                             f.samples, &unused, &phi, &gqgt));
         PreIntegratedImuErrorTerm pre(&f.samples, &silent, phi, gqgt);
         EXPECT_FALSE(EvaluateTerm(pre, blocks, &r));
         EXPECT_FALSE(EvaluateTerm(pre, blocks, &r));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Three separate terms may produce one warning between them, so the flag behind it outlives a
// single term. The test relies on nothing earlier in the same process having used it up.
TEST(ImuErrorTerms, ZeroVelocityIsWarnedOnce) {
  const JacobianFixture f;
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, f.truth.gravity));
  Keyframe begin = f.begin, end = f.end;
  // Entries 3-5 are the velocity, and both keyframes need it at zero for the warning.
  for (int i : {3, 4, 5}) begin.speed_bias[i] = end.speed_bias[i] = 0.0;
  android_stand_in::ScopedLogCapture capture;
  for (int k = 0; k < 3; ++k) {
    TemporalImuErrorTerm term(f.samples, &integrator, 0);
    Eigen::VectorXd r;
    EvaluateTerm(term, BlocksOf(begin, end, 0), &r);
  }
  int warnings = 0;
  for (const auto& e : capture.Entries()) {
    if (e.priority == kAndroidLogWarn &&
        e.text.find("The velocity at both keyframes is zero - did you forget to set the initial "
                    "values for velocity? This warning will only show once!") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// The term ignores how far positions, velocities and biases have moved and returns the stored
// residual and Jacobian. The 30 columns are the begin pose (0-5), begin speed and bias (6-14), end
// pose (15-20) and end speed and bias (21-29).
TEST(ImuErrorTerms, PrecomputedTermReturnsItsLinearisation) {
  Eigen::Matrix<double, 15, 30> J = Eigen::Matrix<double, 15, 30>::Random();
  Eigen::Matrix<double, 15, 1> residual = Eigen::Matrix<double, 15, 1>::Random();
  const Eigen::Vector4d q_begin = Eigen::Vector4d(0.1, -0.3, 0.2, 0.9).normalized();
  const Eigen::Vector4d q_end = Eigen::Vector4d(-0.2, 0.1, 0.4, 0.8).normalized();
  PrecomputedIMUErrorTerm term(J, residual, q_begin, q_end);
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  for (double offset : {0.0, 0.7}) {
    Blocks blocks = {{q_begin(0), q_begin(1), q_begin(2), q_begin(3), 1, 2, 3},
                     std::vector<double>(9, offset),
                     {q_end(0), q_end(1), q_end(2), q_end(3), 4, 5, 6},
                     std::vector<double>(9, -offset)};
    blocks[0][4] += offset;
    Eigen::VectorXd r;
    std::vector<RowMajorMatrix> Jb;
    ASSERT_TRUE(EvaluateTerm(term, blocks, &r, &Jb));
    // Compared exactly, because the stored residual has to come back without any correction for
    // the offset.
    EXPECT_EQ(r, Eigen::VectorXd(residual));
  }
  Eigen::VectorXd r;
  std::vector<RowMajorMatrix> Jb;
  const Blocks at_q = {{q_begin(0), q_begin(1), q_begin(2), q_begin(3), 0, 0, 0},
                       std::vector<double>(9, 0.0),
                       {q_end(0), q_end(1), q_end(2), q_end(3), 0, 0, 0},
                       std::vector<double>(9, 0.0)};
  ASSERT_TRUE(EvaluateTerm(term, at_q, &r, &Jb));
  // The term returns pose Jacobians with seven ambient columns. Multiplying by the 7x6
  // PlusJacobian, as Ceres does, has to restore the six stored tangent columns, up to rounding.
  RowMajorMatrix plus(7, 6);
  pose->PlusJacobian(at_q[0].data(), plus.data());
  EXPECT_TRUE((Jb[0] * plus).isApprox(J.leftCols<6>(), 1e-12));
  pose->PlusJacobian(at_q[2].data(), plus.data());
  EXPECT_TRUE((Jb[2] * plus).isApprox(J.middleCols<6>(15), 1e-12));
  // These blocks have no manifold, so their columns are passed through and can be compared
  // exactly.
  EXPECT_EQ(Jb[1], RowMajorMatrix(J.middleCols<9>(6)));
  EXPECT_EQ(Jb[3], RowMajorMatrix(J.rightCols<9>()));
}

// Each EXPECT_DEATH statement runs in a child process, so the abort does not end the test run.
TEST(ImuErrorTermsDeathTest, FatalChecks) {
  const JacobianFixture f;
  const imu_integrator::ImuIntegrator integrator(
      test_data::IntegratorParameters(kPhoneNoise, f.truth.gravity));
  const engine_data::ImuMeasurementVector none;
  EXPECT_DEATH(TemporalImuErrorTerm(none, &integrator, 0),
               "Error adding IMU error term with zero measurements.");
  EXPECT_DEATH(PreIntegratedImuErrorTerm(&none, &integrator, Matrix15d::Identity(),
                                         Matrix15d::Identity()),
               "Error adding IMU error term with zero measurements.");
  struct Case {
    int block;
    double squared_norm;
    const char* message;
  };
  // The squared norm may differ from one by less than 1e-4; the cases sit at the two edges of that
  // range.
  for (const Case& c : {Case{0, 1.0001, "invalid begin_I_q_G: "}, Case{0, 0.9999, "invalid begin_I_q_G: "},
                        Case{2, 1.0001, "invalid end_I_q_G: "}, Case{2, 0.9999, "invalid end_I_q_G: "},
                        Case{4, 1.0001, "invalid accel_gyro_rotation: "}}) {
    Blocks blocks = BlocksOf(f.begin, f.end, 1);
    // [0, 0, 0, w] with w * w on the boundary or just beyond it.
    const int start = c.block == 4 ? 12 : 0;
    // The rounded root can square to a value just inside the range, so w moves outward one
    // representable number at a time until w * w reaches the bound. The 2.0 and 0.0 merely give
    // the direction.
    double w = std::sqrt(c.squared_norm);
    while (c.squared_norm > 1.0 ? w * w < c.squared_norm : w * w > c.squared_norm) {
      w = std::nextafter(w, c.squared_norm > 1.0 ? 2.0 : 0.0);
    }
    for (int i = 0; i < 4; ++i) blocks[c.block][start + i] = i == 3 ? w : 0.0;
    // Mode 1 is the lowest with an intrinsics block. Construction stays outside EXPECT_DEATH, so
    // the abort has to come from the evaluation.
    TemporalImuErrorTerm term(f.samples, &integrator, 1);
    Eigen::VectorXd r;
    EXPECT_DEATH(EvaluateTerm(term, blocks, &r), c.message) << c.block << " " << c.squared_norm;
  }
}

}  // namespace
}  // namespace bundle_error_terms
