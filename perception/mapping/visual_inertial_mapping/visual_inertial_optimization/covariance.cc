/*
 * Turns a solved ceres::Problem into covariances of landmarks, camera and IMU calibration and
 * inertial states, and can copy the landmark ones into the map. The Compute functions name their
 * parameter blocks by address, so the map and state buffers must still be the ones the problem was
 * built on. Most hand these blocks to Ceres and arrange the tangent-space result for the caller;
 * the approximate landmark path instead evaluates a Jacobian and inverts small diagonal blocks of
 * J^T J itself. When evaluation or Ceres fails, they log, return false and leave the output
 * unwritten.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"

#include <cmath>
#include <utility>

#include <Eigen/Cholesky>
#include <ceres/covariance.h>
#include <ceres/crs_matrix.h>
#include <ceres/problem.h>

#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::PointLandmark;

namespace {

ceres::Covariance::Options CovarianceOptions() {
  ceres::Covariance::Options options;
  options.sparse_linear_algebra_library_type = ceres::SUITE_SPARSE;
  // QR factorises J itself rather than J^T J, whose condition number is the square of J's. It
  // needs full column rank: with a rank-deficient Jacobian, Compute returns false.
  options.algorithm_type = ceres::SPARSE_QR;
  // Poorly conditioned maps still give a covariance; the Ceres default 1e-14 refuses many.
  options.min_reciprocal_condition_number = 1e-32;
  options.null_space_rank = 0;
  options.num_threads = 1;
  options.apply_loss_function = true;
  return options;
}

// The block of a landmark in the problem, and its size; null when the problem does not hold it
// (too few usable observations, or never added). The 1-D inverse-depth block is the third value
// of inverse_depth_point.
const double* LandmarkBlockInProblem(PointLandmark* landmark, ceres::Problem* problem,
                                     int* size) {
  double* candidates[2];
  int sizes[2];
  int n = 0;
  if (landmark->is_inverse_depth) {
    // The start address tells the two parametrisations apart: a 3-value block is registered at
    // data(), a 1-D one at data() + 2.
    candidates[n] = landmark->inverse_depth_point.data();
    sizes[n++] = 3;
    candidates[n] = landmark->inverse_depth_point.data() + 2;
    sizes[n++] = 1;
  } else {
    candidates[n] = landmark->G_point.data();
    sizes[n++] = 3;
  }
  for (int i = 0; i < n; ++i) {
    if (problem->HasParameterBlock(candidates[i])) {
      *size = sizes[i];
      return candidates[i];
    }
  }
  // *size is not written on this path.
  return nullptr;
}

}  // namespace

bool ComputeLandmarkCovariancesApproximate(const MapLandmarkConfig& map_landmark_config,
                                           const map_structure::Map& map, ceres::Problem* problem,
                                           LandmarkCovarianceTable* point_landmark_covariances) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(point_landmark_covariances);
  if (map_landmark_config.landmark_param > 2) LOG(FATAL) << "Unknown landmark parametrization.";
  // Must agree with the size of the blocks GetSolvedLandmarkBlock returns, since it sets the
  // column stride into H below.
  const size_t landmark_dim = map_landmark_config.landmark_param == k1DInverseDepth ? 1 : 3;

  // Parallel vectors: entry i of both belongs to the same landmark, and i also selects that
  // landmark's columns in the Jacobian.
  std::vector<generic::UniqueId> landmark_ids;
  std::vector<double*> parameter_blocks;
  landmark_ids.reserve(map.GetNumPointLandmarks());
  parameter_blocks.reserve(map.GetNumPointLandmarks());
  for (const DPtr<PointLandmark>& landmark : map.point_landmarks()) {
    double* block = GetSolvedLandmarkBlock(map_landmark_config, landmark, *problem);
    if (block == nullptr) continue;
    landmark_ids.push_back(landmark.GetId());
    parameter_blocks.push_back(block);
  }

  Eigen::SparseMatrix<double> sparse_jacobian;
  // Ceres reads an empty parameter_blocks as "all blocks of the problem", so the call must be
  // skipped then. The Jacobian stays 0x0, passes the column check as 0 == landmark_dim * 0, and
  // the function returns true with nothing added.
  if (!parameter_blocks.empty()) {
    ceres::Problem::EvaluateOptions evaluate_options;
    evaluate_options.parameter_blocks = parameter_blocks;
    // Raw residuals here, whereas the exact method applies the loss function. With a Huber loss
    // the two methods therefore differ in more than which states are held fixed.
    evaluate_options.apply_loss_function = false;
    evaluate_options.num_threads = 1;
    ceres::CRSMatrix crs_jacobian;
    if (!problem->Evaluate(evaluate_options, nullptr, nullptr, nullptr, &crs_jacobian)) {
      LOG(ERROR) << "Evaluation of the landmark Jacobian failed.";
      return false;
    }
    CrsMatrixToSparseMatrix(crs_jacobian, &sparse_jacobian);
  }
  // Columns follow the order of parameter_blocks, and a block held constant still has its columns,
  // filled with zeros. With 3-value blocks, landmark 2 owns columns 6 to 8.
  CHECK(static_cast<size_t>(sparse_jacobian.cols()) == landmark_dim * landmark_ids.size());
  const Eigen::SparseMatrix<double> H =
      Eigen::SparseMatrix<double>(sparse_jacobian.transpose()) * sparse_jacobian;

  point_landmark_covariances->reserve(landmark_ids.size());
  for (size_t i = 0; i < landmark_ids.size(); ++i) {
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    if (landmark_dim == 1) {
      // Sum of the squared derivatives in the landmark's single column. The negated comparison
      // below also rejects NaN, which h <= 0.0 would let through.
      const double h = H.coeff(i, i);
      // A landmark held constant has no information: it keeps its covariance.
      if (!(h > 0.0) || !std::isfinite(h)) continue;
      // The first two values of inverse_depth_point are not estimated, so their rows and columns
      // stay zero. An h of 4 gives a variance of 0.25.
      covariance(2, 2) = 1.0 / h;
    } else {
      Eigen::Matrix3d block;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) block(r, c) = H.coeff(3 * i + r, 3 * i + c);
      }
      Eigen::LLT<Eigen::Matrix3d> llt(block);
      // The all-zero block of a constant landmark fails at the first pivot. NaN can slip past the
      // factorisation's comparison with zero, hence the separate finiteness test.
      if (llt.info() != Eigen::Success || !block.allFinite()) continue;
      covariance = llt.solve(Eigen::Matrix3d::Identity());
      // A nearly singular block can factorise and still overflow when inverted.
      if (!covariance.allFinite()) continue;
    }
    point_landmark_covariances->emplace(landmark_ids[i], covariance);
  }
  return true;
}

// Makes two passes around one Compute call: the first lists the blocks, the second finds each
// again and reads its result. Both must see the same blocks, because Ceres can only return pairs
// that were listed. No minimum observation count applies here.
bool ComputeLandmarkCovariancesExact(const map_structure::Map& map, ceres::Problem* problem,
                                     LandmarkCovarianceTable* point_landmark_covariances) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(point_landmark_covariances);
  ceres::Covariance covariance(CovarianceOptions());
  std::vector<generic::UniqueId> landmark_ids;
  std::vector<std::pair<const double*, const double*>> covariance_blocks;
  landmark_ids.reserve(map.GetNumPointLandmarks());
  covariance_blocks.reserve(map.GetNumPointLandmarks());
  for (const DPtr<PointLandmark>& landmark : map.point_landmarks()) {
    if (!landmark->is_valid) continue;
    int size = 0;
    const double* block = LandmarkBlockInProblem(landmark.Get(), problem, &size);
    // Ceres aborts on a block the problem does not hold, so such landmarks have to be dropped
    // before Compute.
    if (block == nullptr) continue;
    landmark_ids.push_back(landmark.GetId());
    // Each landmark is paired only with itself; covariances between landmarks are not requested.
    covariance_blocks.emplace_back(block, block);
  }
  if (!covariance.Compute(covariance_blocks, problem)) {
    LOG(ERROR) << "Ceres failed to compute the covariances.";
    return false;
  }
  point_landmark_covariances->reserve(point_landmark_covariances->size() + landmark_ids.size());
  for (const generic::UniqueId& id : landmark_ids) {
    const DPtr<PointLandmark> landmark = map.GetPointLandmark(id);
    int size = 0;
    const double* block = LandmarkBlockInProblem(landmark.Get(), problem, &size);
    Eigen::Matrix3d landmark_covariance = Eigen::Matrix3d::Zero();
    if (size == 3) {
      // Ceres writes row-major while Matrix3d is column-major; the assignment below converts by
      // index.
      Eigen::Matrix<double, 3, 3, Eigen::RowMajor> row_major;
      covariance.GetCovarianceBlockInTangentSpace(block, block, row_major.data());
      landmark_covariance = row_major;
    } else {
      // A 1-D block yields a single double, written straight into the slot of the third value.
      covariance.GetCovarianceBlockInTangentSpace(block, block, &landmark_covariance(2, 2));
    }
    point_landmark_covariances->emplace(id, landmark_covariance);
  }
  return true;
}

// The vector's data() pointer is the key of the block, so a copy with equal values will not do.
// Ceres writes through the output's data() without knowing its size: 4 intrinsics need room for 16
// doubles.
bool ComputeCameraIntrinsicsCovariance(const std::vector<double>& cam_intrinsics,
                                       ceres::Problem* problem,
                                       Eigen::MatrixXd* cam_intrinsics_covariance) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(cam_intrinsics_covariance);
  ceres::Covariance covariance(CovarianceOptions());
  const double* block = cam_intrinsics.data();
  const std::vector<std::pair<const double*, const double*>> pairs = {{block, block}};
  if (!covariance.Compute(pairs, problem)) {
    LOG(ERROR) << "Ceres failed to compute the covariances camera intrinsics.";
    return false;
  }
  // Symmetric: row- and column-major agree.
  covariance.GetCovarianceBlockInTangentSpace(block, block, cam_intrinsics_covariance->data());
  return true;
}

bool ComputeImuCameraExtrinsicsCovariance(const double* I_q_C, const double* I_p_C,
                                          ceres::Problem* problem,
                                          double* imu_camera_extrinsics_cov_q_p) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(imu_camera_extrinsics_cov_q_p);
  ceres::Covariance covariance(CovarianceOptions());
  // A list of blocks, unlike a list of pairs, makes Ceres compute the cross terms too. Its order
  // sets the layout: rows 0-2 for rotation, 3-5 for position.
  const std::vector<const double*> blocks = {I_q_C, I_p_C};
  if (!covariance.Compute(blocks, problem)) {
    LOG(ERROR) << "Ceres failed to compute the covariances for the imu-camera "
               << "extrinsics.";
    return false;
  }
  covariance.GetCovarianceMatrixInTangentSpace(blocks, imu_camera_extrinsics_cov_q_p);
  return true;
}

bool ComputeImuIntrinsicsCovariance(const double* imu_intrinsics, ceres::Problem* problem,
                                    double* imu_intrinsics_cov) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(imu_intrinsics_cov);
  // Checked ahead of Compute so that a problem built without IMU intrinsics stops with a message
  // naming the cause.
  CHECK(problem->HasParameterBlock(imu_intrinsics))
      << "Problem does not contain intrinsics state. Make sure imu intrinsic "
      << "estimation is enabled.";
  ceres::Covariance covariance(CovarianceOptions());
  const std::vector<std::pair<const double*, const double*>> pairs = {
      {imu_intrinsics, imu_intrinsics}};
  if (!covariance.Compute(pairs, problem)) {
    LOG(ERROR) << "Ceres failed to compute the covariance for the imu "
               << "intrinsics.";
    return false;
  }
  covariance.GetCovarianceBlockInTangentSpace(imu_intrinsics, imu_intrinsics, imu_intrinsics_cov);
  return true;
}

// Reads one joint pose and speed/bias covariance per state, then reorders it with a matrix called
// lift. All states share one Compute call, so a failure there yields no entries at all.
bool ComputeInertialStatesCovariances(const map_structure::Map& map,
                                      const std::vector<InertialState>& inertial_states,
                                      ceres::Problem* problem,
                                      InertialStateCovarianceTable* inertial_states_covariances) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(inertial_states_covariances);
  ceres::Covariance covariance(CovarianceOptions());
  std::vector<std::pair<const double*, const double*>> covariance_blocks;
  std::vector<const InertialState*> states;
  covariance_blocks.reserve(3 * inertial_states.size());
  for (const InertialState& state : inertial_states) {
    // A state lacking either block gets no entry, since the joint matrix needs both.
    if (!problem->HasParameterBlock(state.pose) ||
        !problem->HasParameterBlock(state.speed_and_bias)) {
      continue;
    }
    states.push_back(&state);
    covariance_blocks.emplace_back(state.pose, state.pose);
    // The cross term is requested in one direction only; Ceres supplies the opposite one as its
    // transpose.
    covariance_blocks.emplace_back(state.pose, state.speed_and_bias);
    covariance_blocks.emplace_back(state.speed_and_bias, state.speed_and_bias);
  }
  if (!covariance.Compute(covariance_blocks, problem)) {
    LOG(ERROR) << "Ceres failed to compute the covariances for "
               << "inertial states.";
    return false;
  }
  inertial_states_covariances->reserve(inertial_states_covariances->size() + states.size());
  for (const InertialState* state : states) {
    // The size is 2 for the first state and 6 for the others, so n is 11 or 15.
    const int pose_size = problem->ParameterBlockTangentSize(state->pose);
    const int n = pose_size + 9;
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> tangent(n, n);
    covariance.GetCovarianceMatrixInTangentSpace({state->pose, state->speed_and_bias},
                                                 tangent.data());
    // Tangent order [dtheta, dp, speed/bias] (first state: [two tilt angles, speed/bias]) into
    // [dtheta, speed/bias, dp].
    Eigen::Matrix<double, 15, Eigen::Dynamic> lift = Eigen::MatrixXd::Zero(15, n);
    // J maps the two tilt angles to a 3-D rotation. Rows 12-14 of lift stay zero, which makes the
    // position covariance exactly zero.
    if (pose_size == 2) {
      Eigen::Matrix<double, 3, 2> J;
      bundle_error_terms::FirstStateRotationJacobian(state->pose, J.data());
      lift.block<3, 2>(0, 0) = J;
    } else {
      CHECK_EQ(pose_size, 6);
      lift.block<3, 3>(0, 0).setIdentity();
      lift.block<3, 3>(12, 3).setIdentity();
    }
    // Speed and biases start right after the pose, at column 2 or 6, and land in rows 3-11 either
    // way.
    lift.block<9, 9>(3, pose_size).setIdentity();
    // For a 6-D pose, lift is a permutation and values only move: tangent(3, 6), first position
    // against first speed value, ends up at (12, 3).
    const Eigen::Matrix<double, 15, 15> state_covariance = lift * tangent * lift.transpose();
    inertial_states_covariances->emplace(state->id, state_covariance);
  }
  return true;
}

// A landmark without an entry keeps the covariance it had, and an invalid one is skipped even if
// the table has an entry for it.
void StoreLandmarkCovariancesInMap(const LandmarkCovarianceTable& point_landmark_covariances,
                                   map_structure::Map* map) {
  CHECK_NOTNULL(map);
  for (const DPtr<PointLandmark>& point_land_dptr : map->point_landmarks()) {
    // Precedes the first dereference and covers invalid landmarks too, so one that is not resident
    // aborts the pass.
    CHECK(point_land_dptr.IsResident());
    if (!point_land_dptr->is_valid) continue;
    const auto it = point_landmark_covariances.find(point_land_dptr.GetId());
    if (it != point_landmark_covariances.end()) point_land_dptr->covariance = it->second;
  }
}

// Goes through triplets because the input is compressed by row and Eigen's default sparse matrix
// by column; the columns within a row need not be sorted.
void CrsMatrixToSparseMatrix(const ceres::CRSMatrix& crs, Eigen::SparseMatrix<double>* output) {
  CHECK_NOTNULL(output);
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(crs.values.size());
  for (int row = 0; row < crs.num_rows; ++row) {
    // The entries of a row run from rows[row] up to, but excluding, rows[row + 1]. With rows {0,
    // 2, 3}, cols {0, 0, 2} and values {1, 2, 5}, row 0 gets 1 + 2 = 3 in column 0 and row 1 gets
    // 5 in column 2.
    for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) {
      triplets.emplace_back(row, crs.cols[k], crs.values[k]);
    }
  }
  // Discards earlier contents and must come first, as setFromTriplets does not derive the
  // dimensions from the triplets.
  output->resize(crs.num_rows, crs.num_cols);
  output->setFromTriplets(triplets.begin(), triplets.end());
  output->makeCompressed();
}

}  // namespace visual_inertial_optimization
