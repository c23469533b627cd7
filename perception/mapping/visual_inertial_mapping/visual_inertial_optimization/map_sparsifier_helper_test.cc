/*
 * Tests for the square-root marginal prior, the IMU linearisation and the calibration records of
 * the sparsifier. The prior tests feed random sparse Jacobians to ComputeMarginalPrior and compare
 * the result with a dense Schur complement and with a second solver. The IMU tests build a small
 * synthetic map, cut keyframe chains out of it and check that the stored constraints, the stacked
 * Jacobian and its re-entered form agree. The calibration tests compare an integrator built from
 * the provider with the one the problem formulation builds. Failing input must leave outputs and
 * map untouched, and broken preconditions must abort.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_helper.h"

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

constexpr int kError = 6;

// ----- The marginal prior. -----

Eigen::SparseMatrix<double> RandomSparse(int rows, int cols, double density, std::mt19937* rng) {
  // The draws come from the caller's generator, so a fixed seed reproduces the matrices only while
  // the order of the calls stays the same.
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::bernoulli_distribution keep(density);
  std::vector<Eigen::Triplet<double>> triplets;
  // With rows >= cols the band gives each column an entry: for 84 rows and 30 columns, column 5
  // gets rows 5, 35 and 65. Band entries skip the density draw because the condition
  // short-circuits.
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // A diagonal band keeps every column well observed.
      if (r % cols == c || keep(*rng)) triplets.emplace_back(r, c, value(*rng));
    }
  }
  Eigen::SparseMatrix<double> m(rows, cols);
  m.setFromTriplets(triplets.begin(), triplets.end());
  return m;
}

// Frobenius norm of the difference over that of the expected value, so the expected value must not
// be zero. Vectors are accepted as one-column matrices.
double RelativeError(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
  return (actual - expected).norm() / expected.norm();
}

// The outputs are sized up front because ComputeMarginalPrior checks their dimensions. The zero
// start lets the failure test see whether final_res was written.
struct Prior {
  Eigen::MatrixXd factor = Eigen::MatrixXd::Zero(30, 30);
  Eigen::VectorXd final_res = Eigen::VectorXd::Zero(30);
};

// The same reduction with Eigen's own sparse LDL^T in place of CHOLMOD.
Prior ReferencePrior(const Eigen::SparseMatrix<double>& J_keep,
                     const Eigen::SparseMatrix<double>& J_marg, const Eigen::VectorXd& residual) {
  // Projects J_marg out of the system instead of forming the Schur complement: each kept column
  // and the residual lose their least-squares fit by the marginalised columns.
  const Eigen::SparseMatrix<double> J_marg_t = J_marg.transpose();
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(J_marg_t * J_marg);
  EXPECT_EQ(ldlt.info(), Eigen::Success);
  const Eigen::MatrixXd X = ldlt.solve(Eigen::MatrixXd(J_marg_t * J_keep));
  const Eigen::VectorXd x_m = ldlt.solve(Eigen::VectorXd(J_marg_t * residual));
  // What remains is orthogonal to the columns of J_marg, so J^T J equals H_kk - H_km H_mm^-1 H_mk,
  // and J^T r is the reduced gradient.
  Eigen::MatrixXd J = Eigen::MatrixXd(J_keep) - J_marg * X;
  Eigen::VectorXd r = residual - J_marg * x_m;
  // Row rotations change neither J^T J nor J^T r, so the system can be triangularised without
  // changing the prior it describes.
  GivensTriangularize(&J, &r);
  Prior prior;
  // J has 30 columns, so below row 30 the triangular form is zero. The residual rows dropped there
  // add a constant to the cost that does not depend on the kept states.
  prior.factor = J.topRows(30).triangularView<Eigen::Upper>();
  prior.final_res = r.head(30);
  return prior;
}

// Checks the prior against the textbook formula H_kk - H_km H_mm^-1 H_mk with dense matrices, then
// against the independent sparse reduction.
TEST(MarginalPriorTest, ReproducesTheDenseSchurComplement) {
  std::mt19937 rng(3);
  for (const int m : {12, 45, 90}) {
    SCOPED_TRACE(m);
    // Twice as many rows as unknowns, so 84, 150 and 240 rows for the three sizes. This keeps H_mm
    // invertible for the dense inverse below.
    const int r = 2 * (30 + m);
    const Eigen::SparseMatrix<double> J_keep = RandomSparse(r, 30, 0.15, &rng);
    const Eigen::SparseMatrix<double> J_marg = RandomSparse(r, m, 0.1, &rng);
    Eigen::VectorXd residual(r);
    for (int i = 0; i < r; ++i) residual(i) = std::uniform_real_distribution<double>(-1, 1)(rng);

    Prior prior;
    ASSERT_TRUE(ComputeMarginalPrior(J_keep, J_marg, residual, &prior.factor, &prior.final_res));

    const Eigen::MatrixXd Jk(J_keep);
    const Eigen::MatrixXd Jm(J_marg);
    const Eigen::MatrixXd H_mm_inv = (Jm.transpose() * Jm).inverse();
    const Eigen::MatrixXd H =
        Jk.transpose() * Jk - Jk.transpose() * Jm * H_mm_inv * Jm.transpose() * Jk;
    const Eigen::VectorXd g =
        Jk.transpose() * residual - Jk.transpose() * Jm * H_mm_inv * Jm.transpose() * residual;
    // The dense formula yields H and g rather than their root, so the factor is compared through
    // its products: factor^T factor = H and factor^T final_res = g.
    EXPECT_LT(RelativeError(prior.factor.transpose() * prior.factor, H), 1e-9);
    EXPECT_LT(RelativeError(prior.factor.transpose() * prior.final_res, g), 1e-9);
    // An exact zero is required: the part below the diagonal has to be cleared, not merely left
    // small by rounding.
    EXPECT_EQ(Eigen::MatrixXd(prior.factor.triangularView<Eigen::StrictlyLower>()).norm(), 0.0);

    const Prior reference = ReferencePrior(J_keep, J_marg, residual);
    // A triangular root is unique only up to the sign of its rows, so this direct comparison also
    // requires both reductions to pick the same signs. The bound is tighter than above because no
    // explicit inverse is involved.
    EXPECT_LT(RelativeError(prior.factor, reference.factor), 1e-12);
    EXPECT_LT(RelativeError(prior.final_res, reference.final_res), 1e-12);
  }
}

// When kept and marginalised variables share no row, H_km is zero and the Schur correction
// vanishes. The prior must then equal the normal equations of the kept block alone.
TEST(MarginalPriorTest, MarginalisedColumnsOrthogonalToTheKeptOnesLeaveThemAlone) {
  std::mt19937 rng(5);
  // Kept variables observed by rows 0-59, marginalised ones by rows 60-99 only.
  const Eigen::SparseMatrix<double> keep_rows = RandomSparse(60, 30, 0.2, &rng);
  const Eigen::SparseMatrix<double> marg_rows = RandomSparse(40, 20, 0.2, &rng);
  std::vector<Eigen::Triplet<double>> keep_t, marg_t;
  for (int k = 0; k < keep_rows.outerSize(); ++k)
    for (Eigen::SparseMatrix<double>::InnerIterator it(keep_rows, k); it; ++it)
      keep_t.emplace_back(it.row(), it.col(), it.value());
  // Shifting by 60 rows places local row 0 at row 60 and local row 39 at row 99, clear of the kept
  // block.
  for (int k = 0; k < marg_rows.outerSize(); ++k)
    for (Eigen::SparseMatrix<double>::InnerIterator it(marg_rows, k); it; ++it)
      marg_t.emplace_back(60 + it.row(), it.col(), it.value());
  Eigen::SparseMatrix<double> J_keep(100, 30), J_marg(100, 20);
  J_keep.setFromTriplets(keep_t.begin(), keep_t.end());
  J_marg.setFromTriplets(marg_t.begin(), marg_t.end());
  const Eigen::VectorXd residual = Eigen::VectorXd::LinSpaced(100, -1.0, 1.0);

  Prior prior;
  ASSERT_TRUE(ComputeMarginalPrior(J_keep, J_marg, residual, &prior.factor, &prior.final_res));
  const Eigen::MatrixXd Jk(J_keep);
  // J_marg does not appear in the expected values, so a leak from the marginalised rows into the
  // prior would show up here.
  EXPECT_LT(RelativeError(prior.factor.transpose() * prior.factor, Jk.transpose() * Jk), 1e-12);
  EXPECT_LT(RelativeError(prior.factor.transpose() * prior.final_res, Jk.transpose() * residual),
            1e-12);
}

// A stationary stretch leaves depth-less landmarks: H_mm is singular, and a prior made from it
// would stay in the map for good.
TEST(MarginalPriorTest, SingularOrNonFiniteInputStoresNothing) {
  // Two failures are provoked at different stages: one stops the factorisation, the other gets
  // past it and is caught on the result.
  std::mt19937 rng(9);
  const Eigen::SparseMatrix<double> J_keep = RandomSparse(80, 30, 0.2, &rng);
  Eigen::SparseMatrix<double> J_marg = RandomSparse(80, 10, 0.2, &rng);
  const Eigen::VectorXd residual = Eigen::VectorXd::Ones(80);

  Eigen::SparseMatrix<double> singular = J_marg;
  // prune keeps the entries for which the predicate is true, so column 4 loses all of its entries.
  // H_mm then has a zero row and column and a rank of at most 9 out of 10.
  singular.prune([](int, int col, double) { return col != 4; });
  Eigen::VectorXd non_finite = residual;
  // H_mm does not depend on the residual, so the factorisation succeeds and the NaN surfaces
  // later, in final_res.
  non_finite(7) = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* name;
    const Eigen::SparseMatrix<double>* J_marg;
    const Eigen::VectorXd* residual;
    const char* message;
  };
  for (const Case& c :
       {Case{"unobserved marginalised variable", &singular, &residual,
             "Marginal prior: factorisation of the marginalised block failed"},
        Case{"non-finite residual", &J_marg, &non_finite, "Marginal prior is not finite"}}) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    Prior prior;
    // A marker value: if a failing call wrote even part of the factor, the comparison with the
    // constant 7 matrix below would notice.
    prior.factor.setConstant(7.0);
    EXPECT_FALSE(
        ComputeMarginalPrior(J_keep, *c.J_marg, *c.residual, &prior.factor, &prior.final_res));
    EXPECT_TRUE(capture.Contains(kError, c.message));
    EXPECT_EQ(prior.factor, Eigen::MatrixXd::Constant(30, 30, 7.0));
    EXPECT_EQ(prior.final_res, Eigen::VectorXd::Zero(30));
  }
}

// The first call passes a 30 x 31 factor, the second a square factor with a residual of 29 rows,
// so each one trips a different size check.
TEST(MarginalPriorDeathTest, SizesMustMatch) {
  const Eigen::SparseMatrix<double> J_keep(40, 30), J_marg(40, 5);
  const Eigen::VectorXd residual = Eigen::VectorXd::Zero(40);
  Eigen::MatrixXd factor(30, 30), wide(30, 31);
  Eigen::VectorXd final_res(30);
  EXPECT_DEATH(ComputeMarginalPrior(J_keep, J_marg, residual, &wide, &final_res),
               "Check failed: factor.cols\\(\\) == factor.rows\\(\\)");
  Eigen::VectorXd short_res(29);
  EXPECT_DEATH(ComputeMarginalPrior(J_keep, J_marg, residual, &factor, &short_res),
               "Check failed: factor.cols\\(\\) == final_res.rows\\(\\)");
}

// ----- IMU linearisation. -----

struct ImuWorld {
  viwls_testing::ViwlsTestMap world;
  StateBuffers buffers;
  // Points into `buffers`, which owns the integrator, so it is valid only as long as this world
  // is.
  const imu_integrator::ImuIntegrator* integrator = nullptr;
  map_structure::Map& map() { return *world.built.map; }
  const std::vector<DPtr<Keyframe>>& keyframes() { return world.built.keyframes; }
};

// Builds one trajectory with its sensor calibration. The world is handed out by unique_ptr, so it
// stays at one address while tests hold references into it.
std::unique_ptr<ImuWorld> MakeImuWorld(int num_keyframes) {
  auto imu_world = std::make_unique<ImuWorld>();
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = 1;
  options.keyframes_per_trajectory = num_keyframes;
  options.num_points = 20;
  imu_world->world = viwls_testing::BuildViwlsTestMap(options);
  // Has to run before the lookup below: operator[] would otherwise create an empty entry and the
  // integrator pointer would be null.
  AddSensorCalibrationStates(imu_world->map(), &imu_world->buffers);
  imu_world->integrator = imu_world->buffers.sensor_calibration_states[imu_world->map().GetId()]
                              .imu_integrator.get();
  return imu_world;
}

std::vector<DPtr<Keyframe>> Slice(const std::vector<DPtr<Keyframe>>& all, size_t first,
                                  size_t count) {
  // Copies the handles of the half-open range [first, first + count), so the slice refers to the
  // same keyframes as the map. The range must lie inside `all`.
  return {all.begin() + first, all.begin() + first + count};
}

TEST(ImuLinearizationTest, PiecesOfTheChain) {
  // Keyframes [first, first + count) of a trajectory of `num_keyframes`.
  struct Case {
    int num_keyframes;
    size_t first;
    size_t count;
    int constraints;  // stored by MarginalizeImuMeasurements
    int jacobian_rows;  // of ComputeImuJacobians; -1: not asked (the chain starts the trajectory)
  };
  const Case cases[] = {
      {3, 0, 3, 1, -1},   // the first keyframe starts the trajectory: only second to third
      {5, 1, 4, 3, 45},   // four keyframes with samples everywhere: 45 x 60
      {5, 1, 2, 1, 15},
      {5, 0, 5, 3, -1},
  };
  // A fresh world for each case, because MarginalizeImuMeasurements stores constraints on the
  // keyframes and would affect the next count. For {5, 0, 5} there are four pairs, and the one
  // leaving the trajectory's first keyframe is skipped, which gives 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num_keyframes << " " << c.first << " " << c.count);
    const std::unique_ptr<ImuWorld> w = MakeImuWorld(c.num_keyframes);
    const std::vector<DPtr<Keyframe>> chain = Slice(w->keyframes(), c.first, c.count);

    // Taken before the marginalisation, while the map is still as built. A chain that begins at
    // the trajectory's first keyframe is left out because ComputeImuJacobians aborts on it.
    if (c.jacobian_rows >= 0) {
      Eigen::VectorXd residual;
      const Eigen::SparseMatrix<double> J = ComputeImuJacobians(chain, *w->integrator, &residual);
      EXPECT_EQ(J.rows(), c.jacobian_rows);
      EXPECT_EQ(J.cols(), 15 * static_cast<int>(c.count));
      EXPECT_EQ(residual.size(), c.jacobian_rows);
      EXPECT_TRUE(Eigen::MatrixXd(J).allFinite());
    }

    MarginalizeImuMeasurements(chain, *w->integrator, &w->map());
    int stored = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
      const DPtr<Keyframe>& kf = chain[i];
      // Samples stay with the keyframe.
      if (i + 1 < chain.size()) EXPECT_FALSE(kf->imu_constraint.imu_measurements.empty());
      // No constraint is expected on the last keyframe of the chain, nor on the first one of the
      // trajectory.
      if (kf->generalized_vi_constraint == nullptr) continue;
      ++stored;
      // Guards the accesses to chain[i + 1] below: a constraint on the last keyframe would have no
      // partner in the chain.
      ASSERT_LT(i + 1, chain.size());
      EXPECT_TRUE(kf->incoming_imu_constraint.IsResident());
      const map_structure::GeneralizedVIConstraint& gvi = *kf->generalized_vi_constraint;
      EXPECT_EQ(gvi.end_keyframe.GetId(), chain[i + 1].GetId());
      EXPECT_EQ(chain[i + 1]->incoming_generalized_vi_constraint.GetId(), kf.GetId());
      // The IMU term fills rows 15-29 only, so the upper 15 rows must be exactly zero.
      EXPECT_TRUE(gvi.A.topRows<15>().isZero(0.0));
      EXPECT_TRUE(gvi.b.head<15>().isZero(0.0));
      Eigen::Matrix<double, 15, 30> A_imu;
      Eigen::Matrix<double, 15, 1> b_imu;
      // Linearising again at the same states must give bit-identical numbers. That also shows the
      // marginalisation changed neither the states nor the samples.
      ASSERT_TRUE(LinearizeImuConstraint(kf, chain[i + 1], *w->integrator, &A_imu, &b_imu));
      EXPECT_EQ(gvi.A.bottomRows<15>(), A_imu);
      EXPECT_EQ(gvi.b.tail<15>(), b_imu);
      EXPECT_GT(A_imu.norm(), 0.0);
      // The linearisation point stores 16 values per state, 7 for the pose and 9 for speed and
      // biases, although the Jacobian has 15 tangent columns per state.
      EXPECT_EQ(gvi.state_estimate.head<16>(), InertialStateVector(MakeInertialState(kf)));
      EXPECT_EQ(gvi.state_estimate.tail<16>(),
                InertialStateVector(MakeInertialState(chain[i + 1])));
    }
    EXPECT_EQ(stored, c.constraints);
  }
}

TEST(ImuLinearizationTest, StateAndMiddleKeyframes) {
  const std::unique_ptr<ImuWorld> w = MakeImuWorld(5);
  const DPtr<Keyframe>& kf = w->keyframes()[2];
  InertialState state;
  InertialStateFromKeyframe(kf, &state);
  const Eigen::Vector4d q = kf->G_T_I.quaternion();
  // The state holds the conjugate of the map's quaternion: the vector part changes sign and the
  // scalar stays last.
  EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(state.pose),
            Eigen::Vector4d(-q(0), -q(1), -q(2), q(3)));
  EXPECT_EQ(Eigen::Map<const Eigen::Vector3d>(state.pose + 4), kf->G_T_I.translation());
  EXPECT_EQ((Eigen::Map<const Eigen::Matrix<double, 9, 1>>(state.speed_and_bias)), kf->bw_v_ba);
  EXPECT_FALSE(state.id.IsValid());

  // Starts with one entry so that the test can tell appending from overwriting.
  std::vector<DPtr<Keyframe>> middle = {w->keyframes()[4]};
  GetMiddleKeyframes(w->keyframes()[1], w->keyframes()[2], &middle);
  ASSERT_EQ(middle.size(), 1u);  // adjacent: nothing appended
  GetMiddleKeyframes(w->keyframes()[0], w->keyframes()[4], &middle);
  // One entry from before plus keyframes 1, 2 and 3; both ends of the range are left out.
  ASSERT_EQ(middle.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(middle[i].GetId(), w->keyframes()[i].GetId());
}

// Re-entered as fixed terms at the same states, the stacked Jacobian comes back unchanged.
TEST(ImuLinearizationTest, PrecomputedTermsReproduceTheJacobian) {
  const std::unique_ptr<ImuWorld> w = MakeImuWorld(5);
  const std::vector<DPtr<Keyframe>> chain = Slice(w->keyframes(), 1, 4);
  Eigen::VectorXd residual;
  const Eigen::SparseMatrix<double> J = ComputeImuJacobians(chain, *w->integrator, &residual);

  // Sized once before the pointers are taken. Growing the vector later would invalidate the
  // pointers held by state_ptrs and by the problem.
  std::vector<InertialState> states(chain.size());
  std::vector<InertialState*> state_ptrs;
  for (size_t i = 0; i < chain.size(); ++i) {
    InertialStateFromKeyframe(chain[i], &states[i]);
    state_ptrs.push_back(&states[i]);
  }
  const std::unique_ptr<ceres::Manifold> pose_manifold = bundle_error_terms::CreatePoseManifold();
  ceres::Problem::Options problem_options;
  // The manifold belongs to the unique_ptr above. If the problem took ownership as well, it would
  // be deleted twice.
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  std::vector<ceres::ResidualBlockId> ids;
  AddPrecomputedImuTerms(J, residual, &ids, pose_manifold.get(), state_ptrs, &problem);
  EXPECT_EQ(ids.size(), 3u);

  ceres::Problem::EvaluateOptions options;
  // Listing the blocks fixes the row order of the evaluation. The columns follow the order in
  // which the parameter blocks were added, so the comparison with J also checks that states enter
  // in chain order.
  options.residual_blocks = ids;
  std::vector<double> values;
  ceres::CRSMatrix crs;
  ASSERT_TRUE(problem.Evaluate(options, nullptr, &values, nullptr, &crs));
  Eigen::MatrixXd evaluated(crs.num_rows, crs.num_cols);
  CrsToDense(crs, &evaluated);
  const Eigen::MatrixXd expected(J);
  // The bound scales with the largest entry of J. For the residual below, max(1.0, ...) keeps the
  // bound from shrinking to nothing when the residual is tiny.
  EXPECT_LE((evaluated - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
  EXPECT_LE((Eigen::Map<const Eigen::VectorXd>(values.data(), values.size()) - residual)
                .cwiseAbs()
                .maxCoeff(),
            1e-12 * std::max(1.0, residual.cwiseAbs().maxCoeff()));
}

// A pair whose samples cannot be integrated keeps its samples and gets no constraint; the rest
// of the chain is still linearised.
TEST(ImuLinearizationTest, FailedLinearisationStoresNothing) {
  const std::unique_ptr<ImuWorld> w = MakeImuWorld(5);
  const DPtr<Keyframe>& broken = w->keyframes()[2];
  // One NaN sample spoils the pair from keyframe 2 to 3 only; the pairs 1 to 2 and 3 to 4 must
  // still get their constraints.
  broken->imu_constraint.imu_measurements[3].accel.measurement.x() =
      std::numeric_limits<double>::quiet_NaN();
  android_stand_in::ScopedLogCapture capture;
  MarginalizeImuMeasurements(w->keyframes(), *w->integrator, &w->map());
  EXPECT_TRUE(capture.Contains(kError, "IMU linearisation"));
  EXPECT_EQ(broken->generalized_vi_constraint, nullptr);
  EXPECT_FALSE(broken->imu_constraint.imu_measurements.empty());
  EXPECT_NE(w->keyframes()[1]->generalized_vi_constraint, nullptr);
  EXPECT_NE(w->keyframes()[3]->generalized_vi_constraint, nullptr);
}

// Each death statement runs in a child process, so the aborts leave this world intact. The edits
// to the samples are made in the parent and carry over to the checks after them.
TEST(ImuLinearizationDeathTest, BrokenPreconditions) {
  const std::unique_ptr<ImuWorld> w = MakeImuWorld(5);
  const auto& kfs = w->keyframes();
  Eigen::VectorXd residual;
  EXPECT_DEATH(ComputeImuJacobians(Slice(kfs, 0, 3), *w->integrator, &residual),
               "Check failed: keyframes.front\\(\\)->incoming_imu_constraint.IsResident\\(\\) "
               "This function does not support the first pose of the system");
  EXPECT_DEATH(ComputeImuJacobians(Slice(kfs, 1, 1), *w->integrator, &residual),
               "keyframes.size\\(\\) > 1u");
  Eigen::Matrix<double, 15, 30> A;
  Eigen::Matrix<double, 15, 1> b;
  EXPECT_DEATH(LinearizeImuConstraint(kfs[0], kfs[1], *w->integrator, &A, &b),
               "This method does not support integration of the very first keyframe.");

  // The stacked Jacobian has no way to leave out a pair, so a non-finite sample is fatal here,
  // whereas MarginalizeImuMeasurements skips the pair and goes on.
  kfs[2]->imu_constraint.imu_measurements[3].gyro.measurement.y() =
      std::numeric_limits<double>::infinity();
  EXPECT_DEATH(ComputeImuJacobians(Slice(kfs, 1, 4), *w->integrator, &residual),
               "Check failed: eval_result IMU Jacobian evaluation failed");

  // The timestamp checks are exact: samples starting 1 us late are refused.
  kfs[3]->imu_constraint.imu_measurements.front().timestamp += 1e-6;
  EXPECT_DEATH(LinearizeImuConstraint(kfs[3], kfs[4], *w->integrator, &A, &b),
               "curr_kf->timestamp == "
               "curr_kf->imu_constraint.imu_measurements.front\\(\\).timestamp");
}

// ----- Calibration. -----

TEST(SparsifierCalibrationTest, IntegratorFromTheProviderMatchesTheFormulation) {
  const std::unique_ptr<ImuWorld> w = MakeImuWorld(4);
  const DPtr<imu_toolbox::LinearImuModel>& imu = w->world.built.imu;
  // Misalignment and scale are set away from identity, so an integrator that ignored the map's IMU
  // model could not pass.
  imu->set_gyro_misalignment(Eigen::Vector3d(0.01, -0.02, 0.005));
  imu->set_accel_scale(Eigen::Vector3d(1.01, 0.99, 1.02));
  // New buffers are needed: those inside the world were filled before the IMU model was changed.
  StateBuffers buffers;
  AddSensorCalibrationStates(w->map(), &buffers);
  const SensorCalibrationStates& formulation = buffers.sensor_calibration_states[w->map().GetId()];

  CalibrationParams params;
  const std::shared_ptr<imu_integrator::ImuIntegrator> integrator =
      CreateImuIntegrator(imu, viwls_testing::ProviderAtTheEquator(*imu), &params);
  EXPECT_EQ(params.gyro_intrinsics, formulation.gyro_calibration_matrix);
  EXPECT_EQ(params.accel_intrinsics, formulation.accel_calibration_matrix);

  const auto& kfs = w->keyframes();
  Eigen::Matrix<double, 15, 30> A, A_ref;
  Eigen::Matrix<double, 15, 1> b, b_ref;
  ASSERT_TRUE(LinearizeImuConstraint(kfs[1], kfs[2], *integrator, &A, &b));
  ASSERT_TRUE(LinearizeImuConstraint(kfs[1], kfs[2], *formulation.imu_integrator, &A_ref, &b_ref));
  EXPECT_LE((A - A_ref).cwiseAbs().maxCoeff(), 1e-9 * A_ref.cwiseAbs().maxCoeff());
  EXPECT_LE((b - b_ref).cwiseAbs().maxCoeff(), 1e-9);

  // Changing a copy keeps the map's IMU as it was, so a difference in the Jacobian can come only
  // from UpdateImuIntegrator.
  imu_toolbox::LinearImuModel changed = *imu;
  changed.set_gyro_scale(Eigen::Vector3d(1.05, 1.0, 0.97));
  UpdateImuIntegrator(changed, &params, integrator.get());
  EXPECT_EQ(params.gyro_intrinsics,
            InverseScaleMisalignmentMatrix(changed.gyro_scale(), changed.gyro_misalignment()));
  Eigen::Matrix<double, 15, 30> A_changed;
  ASSERT_TRUE(LinearizeImuConstraint(kfs[1], kfs[2], *integrator, &A_changed, &b));
  // The integrator was updated in place, so the same pair now has to give a visibly different
  // Jacobian.
  EXPECT_GT((A_changed - A).norm(), 1e-6);

  EXPECT_DEATH(CreateImuIntegrator(imu, nullptr, &params), "Check failed: cal_provider ");
  EXPECT_DEATH(UpdateImuIntegrator(changed, &params, nullptr),
               "Check failed: imu_integrator != nullptr ");
}

TEST(SparsifierCalibrationTest, CameraRecords) {
  const std::unique_ptr<ImuWorld> w = MakeImuWorld(3);
  const std::vector<DPtr<map_structure::Camera>>& cameras = w->world.built.cameras;
  ASSERT_GE(cameras.size(), 1u);
  CameraModelLookup models;
  auto model = std::make_shared<camera_models::PinholeModel<double>>(
      640, 480, Eigen::Vector4d(400, 400, 320, 240));
  // A model is registered for the first camera alone; a second camera, if there is one, must get a
  // record with an empty model.
  models[cameras[0].GetId()] = model;
  CalibrationParams params;
  BuildCalibrationParams(cameras, models, &params);
  ASSERT_EQ(params.cameras.size(), cameras.size());
  // A reference into `params`, so the checks after the update read the current record and not a
  // copy of the old one.
  const CameraCalibrationParams& first = GetCameraCalibration(params, cameras[0].GetId());
  EXPECT_EQ(first.I_p_C, cameras[0]->I_T_C.translation());
  EXPECT_EQ(first.I_q_C, cameras[0]->I_T_C.quaternion());
  EXPECT_EQ(first.intrinsics, Eigen::VectorXd(cameras[0]->params()));
  EXPECT_EQ(first.camera_model, model);
  if (cameras.size() > 1) {
    EXPECT_EQ(GetCameraCalibration(params, cameras[1].GetId()).camera_model, nullptr);
  }

  // Moved extrinsics follow the map; intrinsics and models stay.
  const Eigen::VectorXd intrinsics = first.intrinsics;
  *cameras[0]->I_T_C.mutable_translation() += Eigen::Vector3d(0.01, 0.0, 0.0);
  // Makes the stored intrinsics differ from the map's, so an update that copied them again would
  // be caught.
  params.cameras[cameras[0].GetId()].intrinsics(0) += 1.0;
  UpdateCameraCalibrationParams(w->map(), &params);
  EXPECT_EQ(first.I_p_C, cameras[0]->I_T_C.translation());
  EXPECT_EQ(first.intrinsics(0), intrinsics(0) + 1.0);
  EXPECT_EQ(first.camera_model, model);

  generic::UniqueId unknown;
  unknown.Generate();
  EXPECT_DEATH(GetCameraCalibration(params, unknown), "Check failed: it != map.end\\(\\) Key ");
}

}  // namespace
}  // namespace visual_inertial_optimization
