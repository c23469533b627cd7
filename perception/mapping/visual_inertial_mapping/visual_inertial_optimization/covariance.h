#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_COVARIANCE_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_COVARIANCE_H_

// Marginal covariances from a solved VIWLS problem, all in the tangent space of their blocks:
//
//   result                 size   rows
//   landmark               3x3    G_point, or inverse_depth_point (1-D inverse depth: only (2,2))
//   camera intrinsics      nxn    the intrinsics vector
//   IMU-camera extrinsics  6x6    rotation tangent of I_q_C, then I_p_C
//   IMU intrinsics         15x15  tangent of the 16-value intrinsics block
//   inertial state         15x15  dtheta (0-2), speed and biases (3-11), position (12-14)
//
//   LandmarkCovarianceTable covariances;
//   if (ComputeLandmarkCovariancesApproximate(config, map, problem, &covariances)) {
//     StoreLandmarkCovariancesInMap(covariances, &map);
//   }
//
// The approximate landmark method inverts each landmark's own 3x3 block of J^T J, i.e. the
// covariance with every other state held fixed; the exact one asks ceres::Covariance (sparse QR)
// for the marginal. Tables are insert-only: an id that has an entry keeps it.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "base/generic/unique_id.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace ceres {
class Problem;
struct CRSMatrix;
}  // namespace ceres

namespace visual_inertial_optimization {

using LandmarkCovarianceTable =
    std::unordered_map<generic::UniqueId, Eigen::Matrix3d, generic::UniqueIdHash>;
using InertialStateCovarianceTable =
    std::unordered_map<generic::UniqueId, Eigen::Matrix<double, 15, 15>, generic::UniqueIdHash>;

// Valid landmarks with at least min_landmark_observations observations whose block is in the
// problem. A block that is not positive definite (e.g. a landmark held constant) gets no entry.
// False only when the problem cannot be evaluated.
bool ComputeLandmarkCovariancesApproximate(const MapLandmarkConfig& map_landmark_config,
                                           const map_structure::Map& map, ceres::Problem* problem,
                                           LandmarkCovarianceTable* point_landmark_covariances);

// Every valid landmark whose block is in the problem. False, table untouched, when Ceres cannot
// compute the covariance (logged at ERROR).
bool ComputeLandmarkCovariancesExact(const map_structure::Map& map, ceres::Problem* problem,
                                     LandmarkCovarianceTable* point_landmark_covariances);

// The output must already be n x n.
bool ComputeCameraIntrinsicsCovariance(const std::vector<double>& cam_intrinsics,
                                       ceres::Problem* problem,
                                       Eigen::MatrixXd* cam_intrinsics_covariance);

// 6x6 column-major output, rotation first.
bool ComputeImuCameraExtrinsicsCovariance(const double* I_q_C, const double* I_p_C,
                                          ceres::Problem* problem,
                                          double* imu_camera_extrinsics_cov_q_p);

// 15x15 column-major output; the block must be in the problem (fatal otherwise).
bool ComputeImuIntrinsicsCovariance(const double* imu_intrinsics, ceres::Problem* problem,
                                    double* imu_intrinsics_cov);

// One 15x15 entry per inertial state, keyed by keyframe id. The first keyframe of a trajectory
// has a 2-D rotation tangent: its orientation block is J C J^T (J the first-state rotation
// Jacobian) and its position block is zero.
bool ComputeInertialStatesCovariances(const map_structure::Map& map,
                                      const std::vector<InertialState>& inertial_states,
                                      ceres::Problem* problem,
                                      InertialStateCovarianceTable* inertial_states_covariances);

// Copies the entries of valid landmarks into their `covariance`.
void StoreLandmarkCovariancesInMap(const LandmarkCovarianceTable& point_landmark_covariances,
                                   map_structure::Map* map);

// Duplicate positions are summed; the result is compressed.
void CrsMatrixToSparseMatrix(const ceres::CRSMatrix& crs, Eigen::SparseMatrix<double>* output);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_COVARIANCE_H_
