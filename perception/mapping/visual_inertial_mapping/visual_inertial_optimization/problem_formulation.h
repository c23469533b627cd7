#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_PROBLEM_FORMULATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_PROBLEM_FORMULATION_H_

// A map as one VIWLS problem: the state buffers are filled from the map, every keyframe gets a
// pose block (the first of each trajectory on the first-pose manifold: roll and pitch only) and a
// speed/bias block, and the terms are added:
//
//   term                          when                                     blocks
//   GeneralizedVIErrorTerm        kMarginalizedViwls, keyframe has a GVI   pose, sb, next pose, next sb
//   TemporalImuErrorTerm          otherwise, keyframe has IMU samples      same (+ IMU intrinsics)
//   visual (geometric)            every valid observation of a landmark    visual_residual_blocks.h
//                                 with enough observations
//   photometric                   minimize_photometric_error, inverse-depth landmarks only
//   ZeroVelocityError (0.1)       stationary keyframes                     sb
//   MarginalLandmarkKeyframePair  kMarginalizedViwls, per marginal pair    pose, sb, pose, sb, G_point
//
//   StateBuffers buffers;
//   ViwlsProblem problem;
//   FormulateViwlsProblem(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(), {}, {},
//                         &map, &buffers, &problem);
//   ceres::Solve(options, problem.problem.get(), &summary);
//   CopyInertialStatesToMap(buffers.inertial_states, buffers.keyframe_id_to_state_index, &map);
//
// Photometric terms read the keyframe's photometric record: images[0] the image, images[1] and
// images[2] its x and y gradients, each a bundle_error_terms::PhotometricImage.

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/camera_tables.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

using IdSet = std::unordered_set<generic::UniqueId, generic::UniqueIdHash>;
// (first, last) keyframe id of a trajectory.
using TrajectoryPair = std::pair<generic::UniqueId, generic::UniqueId>;

// The largest patch difference (Euclidean norm of the 13 intensity differences) at which a
// photometric observation is kept: 20 sqrt(13).
constexpr double kMaxPhotometricPatchDifference = 72.11102550927978;

void FormulateViwlsProblem(const WlsOptions& wls_options,
                           const MapLandmarkConfig& map_landmark_config,
                           const IdSet& stationary_keyframes,
                           const DistortionTables& distortion_tables, map_structure::Map* map,
                           StateBuffers* state_buffers_ptr, ViwlsProblem* problem);

void PrepareStateBuffers(ViwlsProblemType problem_type, const map_structure::Map& map,
                         StateBuffers* state_buffers);

void AddStatesAndErrorTerms(const WlsOptions& wls_options,
                            const MapLandmarkConfig& map_landmark_config,
                            const IdSet& stationary_keyframes,
                            const DistortionTables& distortion_tables, map_structure::Map* map,
                            StateBuffers* state_buffers_ptr, ViwlsProblem* problem);

// The state blocks and terms of every IMU trajectory of the map: each keyframe with the next one
// of its trajectory, the last with none. A trajectory of one keyframe is left out when asked.
void AddTrajectoryStatesAndErrorTerms(const WlsOptions& wls_options,
                                      const MapLandmarkConfig& map_landmark_config,
                                      const IdSet& stationary_keyframes,
                                      const DistortionTables& distortion_tables,
                                      map_structure::Map* map_ptr,
                                      bool skip_single_keyframe_trajectories,
                                      StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                                      uint64_t* num_added_visual_cost_terms);

void AddInertialStateBlocks(const map_structure::Map& map, size_t start_inertial_state_index,
                            size_t end_inertial_state_index,
                            std::vector<InertialState>* inertial_states_ptr,
                            ViwlsProblem* viwls_problem);

// next_keyframe_id is invalid for the last keyframe of a trajectory.
void AddErrorTermsOfKeyframe(const generic::UniqueId& keyframe_id,
                             const generic::UniqueId& next_keyframe_id,
                             const TrajectoryPair& trajectory, const WlsOptions& wls_options,
                             const MapLandmarkConfig& map_landmark_config,
                             const IdSet& stationary_keyframes,
                             const DistortionTables& distortion_tables, map_structure::Map* map,
                             const IdSet& skip_landmarks, bool store_imu_residual_block,
                             StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                             uint64_t* num_added_visual_cost_terms);

void AddInertialErrorTerm(const WlsOptions& wls_options, const map_structure::Map& map,
                          bool store_imu_residual_block, InertialState* inertial_state,
                          InertialState* next_inertial_state,
                          SensorCalibrationStates* sensor_calibration_states,
                          ViwlsProblem* problem_ptr);

void AddVisualErrorTermsOfKeyframe(const generic::UniqueId& keyframe_id,
                                   const TrajectoryPair& trajectory,
                                   const WlsOptions& wls_options,
                                   const MapLandmarkConfig& map_landmark_config,
                                   const DistortionTables& distortion_tables,
                                   map_structure::Map* map, const IdSet& skip_landmarks,
                                   bool fail_on_missing_inv_depth_base_keyframe,
                                   StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                                   uint64_t* num_added_visual_cost_terms);

// One observation: keypoint `keypoint_index` of camera `camera_index` of the keyframe.
void AddVisualErrorTerm(const map_structure::DPtr<map_structure::Keyframe>& curr_keyframe,
                        size_t camera_index, size_t keypoint_index,
                        const TrajectoryPair& trajectory, const WlsOptions& wls_options,
                        const MapLandmarkConfig& map_landmark_config,
                        const geometry_toolbox::DistortionLUTBase* distortion_table,
                        bool fail_on_missing_inv_depth_base_keyframe, map_structure::Map* map,
                        StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                        uint64_t* num_added_visual_cost_terms);

void AddPhotometricErrorTermsOfKeyframe(const generic::UniqueId& keyframe_id,
                                        const WlsOptions& wls_options,
                                        const MapLandmarkConfig& map_landmark_config,
                                        map_structure::Map* map, StateBuffers* state_buffers_ptr,
                                        ViwlsProblem* problem,
                                        uint64_t* num_added_visual_cost_terms);

void AddMotionConstraint(const IdSet& stationary_keyframes, InertialState* inertial_state,
                         ViwlsProblem* problem);

void AddMarginalLandmarkKeyframePairErrorTerm(
    StateBuffers* state_buffers_ptr, ceres::Problem* problem,
    const std::shared_ptr<map_structure::MarginalLandmarkKeyframePairConstraint>& constraint);

void SetCalibrationBlocks(const WlsOptions& wls_options, const generic::UniqueId& map_id,
                          StateBuffers* state_buffers_ptr, ViwlsProblem* problem);

// Holds the cameras' extrinsics and intrinsics constant unless they are estimated.
void SetCalibrationConstant(const WlsOptions& wls_options,
                            SensorCalibrationStates* sensor_calibration_states_ptr,
                            ceres::Problem* problem_ptr);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_PROBLEM_FORMULATION_H_
