/*
 * Runs the margin computation on a small synthetic map and checks both the constraint it stores
 * and the ways it refuses. MakeRun builds the map, converts its landmarks where asked and updates
 * the calibration before a test touches the IMU integrator. Two of the tests then stack the IMU
 * chain with ComputeImuJacobians, and that chain has to start and end at the same keyframes as the
 * call that consumes it. The stored constraint is read back from the begin keyframe and evaluated
 * in a separate Ceres problem.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_optimization.h"

#include <limits>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/linearized_constraint_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

constexpr int kError = 6;

// Members are destroyed in reverse order, so the associator and the optimisation go before the
// world whose map they were given.
struct MarginRun {
  viwls_testing::ViwlsTestMap world;
  std::unique_ptr<MapSparsifierOptimization> optimization;
  std::unique_ptr<LandmarkAssociator> associator;
  const std::vector<DPtr<Keyframe>>& keyframes() { return world.built.keyframes; }
};

std::unique_ptr<MarginRun> MakeRun(LandmarkParam param) {
  auto run = std::make_unique<MarginRun>();
  viwls_testing::ViwlsTestMapOptions options;
  // Eight keyframes, so a run bounded by keyframes 1 and 6 still has a neighbour outside on both
  // sides, 0 and 7.
  options.num_trajectories = 1;
  options.keyframes_per_trajectory = 8;
  options.num_points = 80;
  options.min_valid_observations = 2;
  run->world = viwls_testing::BuildViwlsTestMap(options);
  // The landmarks in the map must already be in the parameterisation that is handed to the
  // optimisation below.
  if (param != kEuclidean) {
    viwls_testing::ConvertLandmarksToInverseDepth(run->world.built.map.get());
  }
  const auto& built = run->world.built;
  run->optimization = std::make_unique<MapSparsifierOptimization>(
      viwls_testing::ProviderAtTheEquator(*built.imu), built.cameras, built.imu,
      CameraModelLookup(), built.map, false, param);
  run->optimization->UpdateCalibration();
  run->associator = std::make_unique<LandmarkAssociator>(built.map, 5.0);
  return run;
}

// Keyframes 2-5 are marginalised between keyframes 1 and 6.
TEST(MarginProblemTest, StoresTheConstraintInTheSolverOrder) {
  for (const LandmarkParam param : {kEuclidean, k3DInverseDepth}) {
    SCOPED_TRACE(param);
    const std::unique_ptr<MarginRun> run = MakeRun(param);
    const auto& kfs = run->keyframes();
    map_structure::Map& map = *run->world.built.map;
    // The end iterator is exclusive: this takes keyframes 1 to 6, both boundaries included, which
    // makes five IMU links.
    const std::vector<DPtr<Keyframe>> chain(kfs.begin() + 1, kfs.begin() + 7);
    Eigen::VectorXd residual;
    const Eigen::SparseMatrix<double> J =
        ComputeImuJacobians(chain, run->optimization->imu_integrator(), &residual);
    // Taken before the call, which deletes landmarks from the map.
    const size_t landmarks_before = map.point_landmarks().Size();

    std::vector<generic::UniqueId> marginalized, splitted;
    ASSERT_TRUE(run->optimization->ComputeGeneralizedVIConstraint(
        kfs[1], kfs[6], generic::UniqueId(), J, residual, run->associator.get(), &marginalized,
        &splitted));
    ASSERT_NE(kfs[1]->generalized_vi_constraint, nullptr);
    const map_structure::GeneralizedVIConstraint& gvi = *kfs[1]->generalized_vi_constraint;
    EXPECT_EQ(gvi.end_keyframe.GetId(), kfs[6].GetId());
    const Eigen::Vector4d q = kfs[1]->G_T_I.quaternion();
    // The state holds the inverse of the keyframe's rotation, scalar last, so the vector part
    // changes sign. Exact equality is possible because negation does not round.
    EXPECT_EQ(gvi.state_estimate.head<4>(), Eigen::Vector4d(-q(0), -q(1), -q(2), q(3)));
    EXPECT_TRUE(gvi.A.allFinite() && gvi.b.allFinite());
    EXPECT_EQ(Eigen::MatrixXd(gvi.A.triangularView<Eigen::StrictlyLower>()).norm(), 0.0);
    EXPECT_GT(gvi.A.diagonal().cwiseAbs().minCoeff(), 0.0);
    EXPECT_FALSE(splitted.empty());
    for (const generic::UniqueId& id : marginalized) EXPECT_FALSE(map.point_landmarks().Has(id));
    // Split landmarks have to stay in the map, and an id listed twice in marginalized would break
    // this count.
    EXPECT_EQ(map.point_landmarks().Size(), landmarks_before - marginalized.size());

    // Evaluated at its own linearisation point, the stored term gives b, and its Jacobian in the
    // solver's tangent order [d_theta, d_p, speed/bias] x 2 is A.
    Eigen::Matrix<double, 7, 1> pose_begin, pose_end;
    Eigen::Matrix<double, 9, 1> sb_begin, sb_end;
    // A state takes 16 entries: quaternion at 0, speed/bias at 4, position at 13. The end state
    // repeats this from 16, hence 20 and 29. Ceres wants quaternion and position in one block, so
    // they are joined here.
    pose_begin << gvi.state_estimate.segment<4>(0), gvi.state_estimate.segment<3>(13);
    sb_begin = gvi.state_estimate.segment<9>(4);
    pose_end << gvi.state_estimate.segment<4>(16), gvi.state_estimate.segment<3>(29);
    sb_end = gvi.state_estimate.segment<9>(20);
    const std::unique_ptr<ceres::Manifold> manifold = bundle_error_terms::CreatePoseManifold();
    ceres::Problem::Options problem_options;
    // One manifold serves both pose blocks and belongs to the unique_ptr. With the default
    // ownership the problem would delete it as well.
    problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problem_options);
    problem.AddResidualBlock(
        new bundle_error_terms::GeneralizedVIErrorTerm(gvi.state_estimate, gvi.A, gvi.b), nullptr,
        pose_begin.data(), sb_begin.data(), pose_end.data(), sb_end.data());
    problem.SetManifold(pose_begin.data(), manifold.get());
    problem.SetManifold(pose_end.data(), manifold.get());
    ceres::Problem::EvaluateOptions options;
    // This order fixes the Jacobian's columns: 6 + 9 for the begin state, then 6 + 9 for the end
    // state, 30 in all.
    options.parameter_blocks = {pose_begin.data(), sb_begin.data(), pose_end.data(), sb_end.data()};
    std::vector<double> values;
    ceres::CRSMatrix crs;
    ASSERT_TRUE(problem.Evaluate(options, nullptr, &values, nullptr, &crs));
    Eigen::MatrixXd jacobian(30, 30);
    CrsToDense(crs, &jacobian);
    EXPECT_LE((jacobian - gvi.A).norm(), 1e-9 * gvi.A.norm());
    // The floor of 1.0 keeps the tolerance usable when b is close to zero.
    EXPECT_LE((Eigen::Map<const Eigen::VectorXd>(values.data(), 30) - gvi.b).norm(),
              1e-9 * std::max(1.0, gvi.b.norm()));
  }
}

// A prior that cannot be made is not stored; the run's landmarks still leave the map.
TEST(MarginProblemTest, NonFinitePriorStoresNothing) {
  const std::unique_ptr<MarginRun> run = MakeRun(kEuclidean);
  const auto& kfs = run->keyframes();
  const std::vector<DPtr<Keyframe>> chain(kfs.begin() + 1, kfs.begin() + 7);
  Eigen::VectorXd residual;
  const Eigen::SparseMatrix<double> J =
      ComputeImuJacobians(chain, run->optimization->imu_integrator(), &residual);
  // With 15 rows per link, row 20 lies in the second link (rows 15 to 29), so the NaN enters
  // through the IMU terms while the landmarks stay finite.
  residual(20) = std::numeric_limits<double>::quiet_NaN();
  android_stand_in::ScopedLogCapture capture;
  std::vector<generic::UniqueId> marginalized, splitted;
  EXPECT_FALSE(run->optimization->ComputeGeneralizedVIConstraint(
      kfs[1], kfs[6], generic::UniqueId(), J, residual, run->associator.get(), &marginalized,
      &splitted));
  EXPECT_TRUE(capture.Contains(kError, "No generalized VI constraint from keyframe"));
  EXPECT_EQ(kfs[1]->generalized_vi_constraint, nullptr);
  for (const generic::UniqueId& id : marginalized) {
    EXPECT_FALSE(run->world.built.map->point_landmarks().Has(id));
  }
}

// Keyframe 0 opens the trajectory and is refused as a begin keyframe. The matrix still has a
// plausible shape for keyframes 0 to 3: three links of 15 rows and four states of 15 columns.
TEST(MarginProblemDeathTest, BeginMustNotStartTheTrajectory) {
  const std::unique_ptr<MarginRun> run = MakeRun(kEuclidean);
  const auto& kfs = run->keyframes();
  std::vector<generic::UniqueId> marginalized, splitted;
  EXPECT_DEATH(run->optimization->ComputeGeneralizedVIConstraint(
                   kfs[0], kfs[3], generic::UniqueId(), Eigen::SparseMatrix<double>(45, 60),
                   Eigen::VectorXd::Zero(45), run->associator.get(), &marginalized, &splitted),
               "Check failed: !is_first_keyframe_of_trajectory ");
}

}  // namespace
}  // namespace visual_inertial_optimization
