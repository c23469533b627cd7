#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_INCREMENTAL_FORMULATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_INCREMENTAL_FORMULATION_H_

// Growing a long-lived, non-owning ViwlsProblem instead of formulating the map again: the blocks
// and terms of newly appended states, the visual terms of new landmarks (managed one landmark at
// a time through landmark_id_to_state), and the replacement of the terms of changed landmarks.
//
//   AddInertialStates(new_keyframes, &buffers);                          // inertial_states.h
//   AddNewStatesToProblem(wls, landmarks, {}, {}, &map, skip, trajectory, start, &buffers, &problem);
//   AddNewLandmarks(wls, landmarks, trajectory, {}, false, &map, new_ids, &buffers, &problem);
//   UpdateVisualErrorTermsOfLandmarks(wls, landmarks, trajectory, {}, true, false, &map,
//                                     changed_ids, &buffers, &problem);

#include <vector>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"

namespace visual_inertial_optimization {

// States start_index ... end (and every state to marginalise) get blocks; the IMU term from
// start_index - 1 joins them to the problem; each new keyframe gets its terms.
void AddNewStatesToProblem(const WlsOptions& wls_options,
                           const MapLandmarkConfig& map_landmark_config,
                           const IdSet& stationary_keyframes,
                           const DistortionTables& distortion_tables, map_structure::Map* map,
                           const IdSet& skip_landmarks, const TrajectoryPair& trajectory,
                           size_t start_index, StateBuffers* state_buffers_ptr,
                           ViwlsProblem* viwls_problem);

void AddNewLandmarks(const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
                     const TrajectoryPair& trajectory, const DistortionTables& distortion_tables,
                     bool fail_on_missing_inv_depth_base_keyframe, map_structure::Map* map,
                     const std::vector<generic::UniqueId>& landmark_ids,
                     StateBuffers* state_buffers_ptr, ViwlsProblem* problem);

// Landmarks not in landmark_id_to_state are skipped.
void UpdateVisualErrorTermsOfLandmarks(const WlsOptions& wls_options,
                                       const MapLandmarkConfig& map_landmark_config,
                                       const TrajectoryPair& trajectory,
                                       const DistortionTables& distortion_tables,
                                       bool check_min_observations,
                                       bool fail_on_missing_inv_depth_base_keyframe,
                                       map_structure::Map* map,
                                       const std::vector<generic::UniqueId>& landmark_ids,
                                       StateBuffers* state_buffers_ptr, ViwlsProblem* problem_ptr);

void AddVisualErrorTermsOfLandmark(const WlsOptions& wls_options,
                                   const MapLandmarkConfig& map_landmark_config,
                                   const TrajectoryPair& trajectory,
                                   const map_structure::DPtr<map_structure::PointLandmark>& landmark,
                                   const DistortionTables& distortion_tables,
                                   bool fail_on_missing_inv_depth_base_keyframe,
                                   map_structure::Map* map, StateBuffers* state_buffers_ptr,
                                   ViwlsProblem* problem);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_INCREMENTAL_FORMULATION_H_
