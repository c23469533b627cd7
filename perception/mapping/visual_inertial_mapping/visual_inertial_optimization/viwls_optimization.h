#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VIWLS_OPTIMIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VIWLS_OPTIMIZATION_H_

// One optimisation of a map, end to end:
//   1. triangulate landmarks (the whole map, or those seen by the given keyframes);
//   2. num_outlier_rejection_loops times: formulate from the map, optionally hold old landmarks
//      (Lite-COM), solve, copy the states back when solved, invalidate outlier landmarks;
//   3. evaluation and debug exports;
//   4. covariances, when the last pass was solved.
//
//   StateBuffers buffers;
//   ceres::Solver::Summary summary;
//   bool solved = RunViwlsOptimization(wls, landmarks, CreateCeresConfigFromFlags(...), debug,
//                                      false, {}, {}, {}, {}, &associator, &map, &summary,
//                                      &buffers, nullptr, &landmark_covariances, nullptr,
//                                      nullptr, nullptr);
//
// A pass counts as solved when Ceres ends with CONVERGENCE or USER_SUCCESS; only then are states
// written into the map. The steps are public for the incremental and multi-map optimisers.

#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/camera_tables.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

class LandmarkAssociator;

using KeyframeIdSet = IdSet;
using KeyframeDPtrs = std::vector<map_structure::DPtr<map_structure::Keyframe>>;

// The maximum reprojection error (pixels) of the pipeline's triangulation.
constexpr double kPipelineTriangulationMaxReprojectionError = 10.0;

// Every covariance output may be null (not computed). True when the last pass was solved.
bool RunViwlsOptimization(const WlsOptions& wls_options,
                          const MapLandmarkConfig& map_landmark_config, CeresConfig ceres_config,
                          const DebugOptions& debug_options, bool retriangulate_valid,
                          const DistortionTables& distortion_tables,
                          const UndistortionTables& undistortion_tables,
                          const KeyframeIdSet& stationary_keyframes,
                          const KeyframeDPtrs& keyframes_to_triangulate,
                          LandmarkAssociator* landmark_associator, map_structure::Map* map,
                          ceres::Solver::Summary* summary, StateBuffers* state_buffers,
                          InertialStateCovarianceTable* keyframe_covariances,
                          LandmarkCovarianceTable* landmark_covariances,
                          Eigen::MatrixXd* camera_intrinsics_covariance,
                          Eigen::Matrix<double, 6, 6>* imu_camera_extrinsics_covariance,
                          Eigen::Matrix<double, 15, 15>* imu_intrinsics_covariance);

// Formulate, solve, copy back, reject outliers. False without solving when the problem has no
// residual blocks.
bool RunNonlinearLeastSquares(const WlsOptions& wls_options,
                              const MapLandmarkConfig& map_landmark_config,
                              const KeyframeIdSet& stationary_keyframes,
                              const DistortionTables& distortion_tables, map_structure::Map* map,
                              CeresConfig* ceres_config, ceres::Solver::Summary* summary,
                              StateBuffers* state_buffers_ptr, ViwlsProblem* viwls_problem);

// Solves, logs "MAP SOLVE: <type>" and counts it; the config's initial trust-region radius
// becomes the last iteration's, so that the next pass starts from it.
bool SolveViwlsProblem(CeresConfig* ceres_config, ceres::Solver::Summary* summary,
                       ceres::Problem* problem);

// Lite-COM: holds constant the landmarks whose every observation is 5 s or more older than the
// first of the map's last keyframes.
void FixOldLandmarks(const map_structure::Map& map, const MapLandmarkConfig& map_landmark_config,
                     StateBuffers* state_buffers_ptr, ceres::Problem* problem);

void RemoveOutliersAndUpdateMap(bool solved, const MapLandmarkConfig& map_landmark_config,
                                const DistortionTables& distortion_tables,
                                StateBuffers* state_buffers_ptr, map_structure::Map* map,
                                std::vector<generic::UniqueId>* new_invalid_landmark_ids);

void CopyStatesToMap(const StateBuffers& state_buffers, map_structure::Map* map);

void EvaluateAndLog(const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
                    const DebugOptions& debug_options, const map_structure::Map& map,
                    const StateBuffers& state_buffers, ceres::Problem* problem);

// Failures are logged and leave the outputs cleared or zeroed; they never abort.
void ComputeCovariances(const MapLandmarkConfig& map_landmark_config, ceres::Problem* problem,
                        map_structure::Map* map, StateBuffers* state_buffers,
                        InertialStateCovarianceTable* keyframe_covariances,
                        LandmarkCovarianceTable* landmark_covariances,
                        Eigen::MatrixXd* camera_intrinsics_covariance,
                        Eigen::Matrix<double, 6, 6>* imu_camera_extrinsics_covariance,
                        Eigen::Matrix<double, 15, 15>* imu_intrinsics_covariance);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VIWLS_OPTIMIZATION_H_
