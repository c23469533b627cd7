// Covariances of a solved problem against a dense inverse of its Gauss-Newton Hessian.

#include <cstdio>
#include <limits>
#include <map>
#include <random>

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::PointLandmark;
using viwls_testing::BuildViwlsTestMap;
using viwls_testing::ViwlsTestMap;

// The inverse of J^T J over every variable block, in tangent space. J^T J of these problems is
// too ill-conditioned to be formed and factorised in double precision to 1e-6 (see
// ImuIntrinsicsEqualDenseInverse); the reference comes from the singular value decomposition of
// the Jacobi-scaled Jacobian itself, whose condition number is only the square root of that.
struct DenseCovariance {
  std::map<const double*, int> offset;
  Eigen::MatrixXd J;
  Eigen::MatrixXd H;
  Eigen::MatrixXd C;
  // Condition number of the Jacobi-scaled J^T J.
  double condition_number = 0.0;

  Eigen::MatrixXd Block(const double* a, int size_a, const double* b, int size_b) const {
    return C.block(offset.at(a), offset.at(b), size_a, size_b);
  }
};

DenseCovariance DenseInverse(ceres::Problem* problem) {
  std::vector<double*> all, blocks;
  problem->GetParameterBlocks(&all);
  DenseCovariance out;
  int n = 0;
  for (double* block : all) {
    if (problem->IsParameterBlockConstant(block)) continue;
    blocks.push_back(block);
    out.offset[block] = n;
    n += problem->ParameterBlockTangentSize(block);
  }
  ceres::Problem::EvaluateOptions options;
  options.parameter_blocks = blocks;
  options.num_threads = 1;
  ceres::CRSMatrix crs;
  EXPECT_TRUE(problem->Evaluate(options, nullptr, nullptr, nullptr, &crs));
  EXPECT_EQ(crs.num_cols, n);
  out.J = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
  for (int r = 0; r < crs.num_rows; ++r) {
    for (int k = crs.rows[r]; k < crs.rows[r + 1]; ++k) out.J(r, crs.cols[k]) = crs.values[k];
  }
  out.H = out.J.transpose() * out.J;
  // Jacobi scaling first: the blocks' scales differ by many orders of magnitude.
  const Eigen::VectorXd d = out.J.colwise().norm().cwiseInverse();
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(out.J * d.asDiagonal(), Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  out.condition_number = std::pow(sigma(0) / sigma(n - 1), 2);
  out.C = d.asDiagonal() * svd.matrixV() * sigma.array().square().inverse().matrix().asDiagonal() *
          svd.matrixV().transpose() * d.asDiagonal();
  return out;
}

double RelativeError(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return (a - b).norm() / b.norm();
}

// The small map: one trajectory of 8 keyframes 0.5 s apart and 80 points, Huber off. Over
// shorter spans tilt and accelerometer bias become nearly interchangeable.
struct SmallProblem {
  explicit SmallProblem(bool estimate_extrinsics, bool estimate_imu_intrinsics = false)
      : world(Build()) {
    wls_options.use_huber_loss_visual_cost_term = false;
    wls_options.estimate_imu_camera_extrinsics = estimate_extrinsics;
    wls_options.estimate_imu_intrinsics = estimate_imu_intrinsics;
    landmark_config.min_landmark_observations = 5;
    FormulateViwlsProblem(wls_options, landmark_config, {}, {}, map(), &buffers, &problem);
  }
  static ViwlsTestMap Build() {
    viwls_testing::ViwlsTestMapOptions options;
    options.num_trajectories = 1;
    options.keyframes_per_trajectory = 8;
    options.keyframe_interval = 0.5;
    options.num_points = 80;
    options.min_valid_observations = 5;
    return BuildViwlsTestMap(options);
  }
  map_structure::Map* map() { return world.built.map.get(); }
  SensorCalibrationStates& calibration() {
    return buffers.sensor_calibration_states.at(map()->GetId());
  }

  ViwlsTestMap world;
  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  StateBuffers buffers;
  ViwlsProblem problem;
};

TEST(CovarianceTest, BlocksEqualDenseInverseOfGaussNewtonHessian) {
  SmallProblem small(/*estimate_extrinsics=*/true);
  ceres::Problem* problem = small.problem.problem.get();
  const DenseCovariance dense = DenseInverse(problem);

  LandmarkCovarianceTable exact, approximate;
  ASSERT_TRUE(ComputeLandmarkCovariancesExact(*small.map(), problem, &exact));
  ASSERT_TRUE(ComputeLandmarkCovariancesApproximate(small.landmark_config, *small.map(), problem,
                                                    &approximate));
  size_t checked = 0;
  for (const DPtr<PointLandmark>& landmark : small.map()->point_landmarks()) {
    if (!problem->HasParameterBlock(landmark->G_point.data())) continue;
    ++checked;
    const double* block = landmark->G_point.data();
    const Eigen::Matrix3d reference = dense.Block(block, 3, block, 3);
    ASSERT_EQ(exact.count(landmark.GetId()), 1u);
    EXPECT_LT(RelativeError(exact.at(landmark.GetId()), reference), 1e-6);
    // The approximation: the landmark's own 3x3 block of J^T J, inverted.
    const int o = dense.offset.at(block);
    const Eigen::Matrix3d own = dense.H.block<3, 3>(o, o);
    ASSERT_EQ(approximate.count(landmark.GetId()), 1u);
    EXPECT_LT(RelativeError(approximate.at(landmark.GetId()), own.inverse()), 1e-9);
    // Holding the other states fixed can only shrink the covariance.
    const Eigen::Matrix3d difference = exact.at(landmark.GetId()) - approximate.at(landmark.GetId());
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(difference).eigenvalues().minCoeff(),
              -1e-9 * reference.norm());
  }
  EXPECT_GT(checked, 10u);

  const CameraCalibrationState& camera = small.calibration().camera_states.begin()->second;
  Eigen::Matrix<double, 6, 6> extrinsics;
  ASSERT_TRUE(ComputeImuCameraExtrinsicsCovariance(camera.I_q_C, camera.I_p_C, problem,
                                                   extrinsics.data()));
  Eigen::Matrix<double, 6, 6> extrinsics_reference;
  extrinsics_reference << dense.Block(camera.I_q_C, 3, camera.I_q_C, 3),
      dense.Block(camera.I_q_C, 3, camera.I_p_C, 3), dense.Block(camera.I_p_C, 3, camera.I_q_C, 3),
      dense.Block(camera.I_p_C, 3, camera.I_p_C, 3);
  EXPECT_LT(RelativeError(extrinsics, extrinsics_reference), 1e-6);

  // Inertial states: [dtheta, speed/bias, dp] of the tangent [dtheta, dp] x speed/bias.
  InertialStateCovarianceTable states;
  ASSERT_TRUE(ComputeInertialStatesCovariances(*small.map(), small.buffers.inertial_states,
                                               problem, &states));
  ASSERT_EQ(states.size(), 8u);
  const InertialState& second = small.buffers.inertial_states[1];
  const double* p = second.pose;
  const double* sb = second.speed_and_bias;
  const Eigen::MatrixXd pose = dense.Block(p, 6, p, 6);
  const Eigen::Matrix<double, 15, 15>& mine = states.at(second.id);
  EXPECT_LT(RelativeError(mine.block<3, 3>(0, 0), pose.block<3, 3>(0, 0)), 1e-6);
  EXPECT_LT(RelativeError(mine.block<3, 3>(12, 12), pose.block<3, 3>(3, 3)), 1e-6);
  EXPECT_LT(RelativeError(mine.block<3, 3>(0, 12), pose.block<3, 3>(0, 3)), 1e-6);
  EXPECT_LT(RelativeError(mine.block<9, 9>(3, 3), dense.Block(sb, 9, sb, 9)), 1e-6);
  EXPECT_LT(RelativeError(mine.block<3, 9>(0, 3), dense.Block(p, 3, sb, 9)), 1e-6);
  EXPECT_LT(RelativeError(mine.block<9, 3>(3, 12), dense.Block(sb, 9, p + 0, 6).rightCols(3)),
            1e-6);

  // The first keyframe turns in roll and pitch only: rank 2, no variance about gravity.
  const InertialState& first = small.buffers.inertial_states[0];
  const Eigen::Matrix<double, 15, 15>& first_covariance = states.at(first.id);
  EXPECT_TRUE((first_covariance.block<3, 3>(12, 12).isZero(0.0)));
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(first_covariance.block<3, 3>(0, 0));
  EXPECT_LT(eigen.eigenvalues()(0), 1e-12 * eigen.eigenvalues()(2));
  EXPECT_GT(eigen.eigenvalues()(1), 1e-6 * eigen.eigenvalues()(2));
  const Eigen::Vector3d gravity_in_imu =
      geometry_toolbox::QuaternionToRotationMatrix(Eigen::Vector4d(first.pose)) *
      Eigen::Vector3d::UnitZ();
  EXPECT_NEAR(std::abs(eigen.eigenvectors().col(0).dot(gravity_in_imu)), 1.0, 1e-9);
}

TEST(CovarianceTest, LandmarkMethodsEdgeCases) {
  SmallProblem small(/*estimate_extrinsics=*/false);
  ceres::Problem* problem = small.problem.problem.get();
  // Seen too rarely for the approximation, still in the problem for the exact method.
  MapLandmarkConfig strict = small.landmark_config;
  DPtr<PointLandmark> rare;
  size_t most = 0;
  for (const DPtr<PointLandmark>& landmark : small.map()->point_landmarks()) {
    if (problem->HasParameterBlock(landmark->G_point.data())) {
      most = std::max(most, landmark->incoming_visual_constraints.size());
    }
  }
  strict.min_landmark_observations = most;
  LandmarkCovarianceTable approximate, exact;
  ASSERT_TRUE(ComputeLandmarkCovariancesApproximate(strict, *small.map(), problem, &approximate));
  ASSERT_TRUE(ComputeLandmarkCovariancesExact(*small.map(), problem, &exact));
  EXPECT_LT(approximate.size(), exact.size());
  EXPECT_GT(approximate.size(), 0u);

  // Existing entries are kept by both methods.
  LandmarkCovarianceTable kept;
  const generic::UniqueId some_id = approximate.begin()->first;
  kept[some_id] = Eigen::Matrix3d::Identity() * 7.0;
  ASSERT_TRUE(ComputeLandmarkCovariancesApproximate(small.landmark_config, *small.map(), problem,
                                                    &kept));
  ASSERT_TRUE(ComputeLandmarkCovariancesExact(*small.map(), problem, &kept));
  EXPECT_EQ(kept.at(some_id), Eigen::Matrix3d::Identity() * 7.0);

  // No valid, well-observed landmark: an empty Jacobian, nothing added.
  MapLandmarkConfig impossible = small.landmark_config;
  impossible.min_landmark_observations = 1000;
  LandmarkCovarianceTable none;
  EXPECT_TRUE(ComputeLandmarkCovariancesApproximate(impossible, *small.map(), problem, &none));
  EXPECT_TRUE(none.empty());

  // A landmark held constant has a zero block: no entry, its stored covariance untouched, and a
  // valid landmark without terms is left out of the exact method instead of aborting Ceres.
  const DPtr<PointLandmark> held = small.map()->GetPointLandmark(some_id);
  problem->SetParameterBlockConstant(held->G_point.data());
  DPtr<PointLandmark> orphan = map_structure::Map::NewPointLandmark();
  orphan->is_valid = true;
  small.map()->AddPointLandmark(orphan);
  LandmarkCovarianceTable after_hold, exact_after;
  ASSERT_TRUE(ComputeLandmarkCovariancesApproximate(small.landmark_config, *small.map(), problem,
                                                    &after_hold));
  EXPECT_EQ(after_hold.count(some_id), 0u);
  for (const auto& [id, covariance] : after_hold) EXPECT_TRUE(covariance.allFinite());
  StoreLandmarkCovariancesInMap(after_hold, small.map());
  EXPECT_TRUE(held->covariance.array().isNaN().all());
  ASSERT_TRUE(ComputeLandmarkCovariancesExact(*small.map(), problem, &exact_after));
  EXPECT_EQ(exact_after.count(orphan.GetId()), 0u);
  // Ceres gives a constant block a zero covariance.
  EXPECT_TRUE(exact_after.at(some_id).isZero(0.0));
}

TEST(CovarianceTest, ImuIntrinsicsEqualDenseInverse) {
  SmallProblem small(/*estimate_extrinsics=*/true, /*estimate_imu_intrinsics=*/true);
  ceres::Problem* problem = small.problem.problem.get();
  const DenseCovariance dense = DenseInverse(problem);
  const double* intrinsics = small.calibration().inertial_intrinsics_state;
  Eigen::Matrix<double, 15, 15> imu_intrinsics;
  ASSERT_TRUE(ComputeImuIntrinsicsCovariance(intrinsics, problem, imu_intrinsics.data()));
  const Eigen::MatrixXd reference = dense.Block(intrinsics, 15, intrinsics, 15);
  EXPECT_LT(RelativeError(imu_intrinsics, reference), 1e-6);

  // The same inverse from J^T J formed and factorised (Jacobi-scaled LDLT), in long double and in
  // double. The scaled J^T J has a condition number above 1e12, so the double-precision
  // factorisation carries errors up to about condition number x machine epsilon (here 1e-4 in
  // this block): as a reference it is the weaker of the two sides. Long double (64-bit mantissa)
  // agrees with the SVD reference and with Ceres.
  EXPECT_GT(dense.condition_number, 1e12);
  const int o = dense.offset.at(intrinsics);
  const auto ldlt_block = [&](auto zero) {
    using Scalar = decltype(zero);
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const Matrix J = dense.J.cast<Scalar>();
    const Matrix H = J.transpose() * J;
    const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> d = H.diagonal().cwiseSqrt().cwiseInverse();
    const Matrix scaled = d.asDiagonal() * H * d.asDiagonal();
    const Matrix C = d.asDiagonal() * scaled.ldlt().solve(Matrix::Identity(H.rows(), H.cols())) *
                     d.asDiagonal();
    return Eigen::MatrixXd(C.block(o, o, 15, 15).template cast<double>());
  };
  const Eigen::MatrixXd long_double_block = ldlt_block(0.0L);
  EXPECT_LT(RelativeError(long_double_block, reference), 1e-6);
  EXPECT_LT(RelativeError(imu_intrinsics, long_double_block), 1e-6);
  const double double_error = RelativeError(ldlt_block(0.0), reference);
  EXPECT_LT(double_error, dense.condition_number * std::numeric_limits<double>::epsilon());
  std::printf("IMU intrinsics block, relative to the SVD reference: Ceres %.1e, long double LDLT "
              "%.1e, double LDLT %.1e; scaled condition number %.1e\n",
              RelativeError(imu_intrinsics, reference),
              RelativeError(long_double_block, reference), double_error, dense.condition_number);

  SmallProblem without(/*estimate_extrinsics=*/false);
  EXPECT_DEATH(ComputeImuIntrinsicsCovariance(without.calibration().inertial_intrinsics_state,
                                              without.problem.problem.get(),
                                              imu_intrinsics.data()),
               "Problem does not contain intrinsics state. Make sure imu intrinsic estimation is "
               "enabled.");
}

TEST(CovarianceTest, SingleParameterInverseDepth) {
  ViwlsTestMap world = SmallProblem::Build();
  viwls_testing::ConvertLandmarksToInverseDepth(world.built.map.get());
  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  wls_options.use_huber_loss_visual_cost_term = false;
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  config.landmark_param = k1DInverseDepth;
  StateBuffers buffers;
  ViwlsProblem viwls_problem;
  FormulateViwlsProblem(wls_options, config, {}, {}, world.built.map.get(), &buffers,
                        &viwls_problem);
  ceres::Problem* problem = viwls_problem.problem.get();
  const DenseCovariance dense = DenseInverse(problem);
  LandmarkCovarianceTable approximate, exact;
  ASSERT_TRUE(ComputeLandmarkCovariancesApproximate(config, *world.built.map, problem, &approximate));
  ASSERT_TRUE(ComputeLandmarkCovariancesExact(*world.built.map, problem, &exact));
  ASSERT_FALSE(approximate.empty());
  for (const auto& [id, covariance] : approximate) {
    const double* rho = world.built.map->GetPointLandmark(id)->inverse_depth_point.data() + 2;
    const int o = dense.offset.at(rho);
    Eigen::Matrix3d expected = Eigen::Matrix3d::Zero();
    expected(2, 2) = 1.0 / dense.H(o, o);
    EXPECT_LT(RelativeError(covariance, expected), 1e-9);
    Eigen::Matrix3d expected_exact = Eigen::Matrix3d::Zero();
    expected_exact(2, 2) = dense.C(o, o);
    EXPECT_LT(RelativeError(exact.at(id), expected_exact), 1e-6);
  }
}

// A block the measurements cannot fix: Ceres's rank test fails, the table is left as it was.
class ZeroJacobianTerm : public ceres::SizedCostFunction<1, 3> {
 public:
  bool Evaluate(double const* const*, double* residuals, double** jacobians) const override {
    residuals[0] = 1.0;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
      jacobians[0][0] = jacobians[0][1] = jacobians[0][2] = 0.0;
    }
    return true;
  }
};

TEST(CovarianceTest, FailedExactComputationLeavesTableAndLogs) {
  map_structure::Map map;
  DPtr<PointLandmark> landmark = map_structure::Map::NewPointLandmark();
  landmark->is_valid = true;
  map.AddPointLandmark(landmark);
  ceres::Problem problem;
  problem.AddResidualBlock(new ZeroJacobianTerm, nullptr, landmark->G_point.data());
  LandmarkCovarianceTable table;
  table[landmark.GetId()] = Eigen::Matrix3d::Identity();
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(ComputeLandmarkCovariancesExact(map, &problem, &table));
  EXPECT_TRUE(capture.Contains(6, "Ceres failed to compute the covariances."));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(landmark.GetId()), Eigen::Matrix3d::Identity());
}

TEST(CovarianceTest, CrsMatrixToSparseMatrixSumsDuplicates) {
  ceres::CRSMatrix crs;
  crs.num_rows = 2;
  crs.num_cols = 3;
  crs.rows = {0, 2, 3};
  crs.cols = {0, 0, 2};
  crs.values = {1.0, 2.0, 5.0};
  Eigen::SparseMatrix<double> sparse;
  CrsMatrixToSparseMatrix(crs, &sparse);
  Eigen::MatrixXd expected(2, 3);
  expected << 3, 0, 0, 0, 0, 5;
  EXPECT_EQ(Eigen::MatrixXd(sparse), expected);
  EXPECT_TRUE(sparse.isCompressed());
}

}  // namespace
}  // namespace visual_inertial_optimization
