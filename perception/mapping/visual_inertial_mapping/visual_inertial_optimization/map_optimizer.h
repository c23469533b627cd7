#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_OPTIMIZER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_OPTIMIZER_H_

// The mapping drivers' entry to the back end. Every operation but FormulateIncrementalProblem
// holds the map's mutex for its whole run.
//
// Batch driver, per solve:
//   optimizer.InvalidateUnderobservedLandmarks(&map, nullptr);
//   optimizer.Optimize(ceres_config, {}, {}, {}, true, {}, &associator, &map, &buffers);
// Incremental driver, per solve (its problem does not own its cost functions):
//   std::vector<generic::UniqueId> invalid;
//   optimizer.InvalidateUnderobservedLandmarks(&map, &invalid);
//   problem.RemoveLandmarks(invalid);
//   optimizer.OptimizeIncrementally(ceres_config, {}, {}, {}, latest, updated, first_new,
//                                   &associator, &map, &buffers, &problem);
//
// Landmark covariances (when WlsOptions::calculate_landmark_covariance) collect in a table that
// lives as long as the optimiser; the first value of each landmark is kept.

#include <cstddef>
#include <vector>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"

namespace visual_inertial_optimization {

class MapOptimizer {
 public:
  MapOptimizer(const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
               const DebugOptions& debug_options);

  // Valid landmarks with fewer than min_landmark_observations observations become invalid; their
  // ids are appended to `invalidated_ids` when given. Returns how many.
  size_t InvalidateUnderobservedLandmarks(map_structure::Map* map,
                                          std::vector<generic::UniqueId>* invalidated_ids);

  // With calibration estimated and keep_camera_tables false, the camera tables are not handed on
  // (they describe the calibration before the solve).
  bool Optimize(const CeresConfig& ceres_config, const DistortionTables& distortion_tables,
                const UndistortionTables& undistortion_tables,
                const KeyframeIdSet& stationary_keyframes, bool keep_camera_tables,
                const KeyframeDPtrs& latest_keyframes, LandmarkAssociator* landmark_associator,
                map_structure::Map* map, StateBuffers* state_buffers);

  // Optimize with state buffers of its own and no keyframe list.
  bool OptimizeStandalone(const CeresConfig& ceres_config,
                          const DistortionTables& distortion_tables,
                          const UndistortionTables& undistortion_tables,
                          const KeyframeIdSet& stationary_keyframes, bool keep_camera_tables,
                          LandmarkAssociator* landmark_associator, map_structure::Map* map);

  bool OptimizeIncrementally(const CeresConfig& ceres_config,
                             const DistortionTables& distortion_tables,
                             const UndistortionTables& undistortion_tables,
                             const KeyframeIdSet& stationary_keyframes,
                             const KeyframeDPtrs& latest_keyframes,
                             const std::vector<generic::UniqueId>& updated_landmark_ids,
                             size_t first_new_state_index,
                             LandmarkAssociator* landmark_associator, map_structure::Map* map,
                             StateBuffers* state_buffers, ViwlsProblem* viwls_problem);

  // Call with the map's lock held, or from the only thread using the map.
  void FormulateIncrementalProblem(const generic::UniqueId& first_state_id,
                                   const DistortionTables& distortion_tables,
                                   map_structure::Map* map, size_t first_new_state_index,
                                   const KeyframeIdSet& stationary_keyframes,
                                   const std::vector<generic::UniqueId>& newly_valid_landmark_ids,
                                   const std::vector<generic::UniqueId>& updated_landmark_ids,
                                   const std::vector<generic::UniqueId>& newly_invalid_landmark_ids,
                                   StateBuffers* state_buffers, ViwlsProblem* viwls_problem);

  // Triangulates what the latest keyframes see; both lists may be null.
  void Triangulate(const DistortionTables& distortion_tables,
                   const UndistortionTables& undistortion_tables,
                   const KeyframeDPtrs& latest_keyframes, LandmarkAssociator* landmark_associator,
                   map_structure::Map* map,
                   std::vector<generic::UniqueId>* newly_valid_landmark_ids,
                   std::vector<generic::UniqueId>* newly_invalid_landmark_ids);

  const LandmarkCovarianceTable& landmark_covariances() const { return landmark_covariances_; }

 private:
  LandmarkCovarianceTable* LandmarkCovariancesOutput() {
    return wls_options_.calculate_landmark_covariance ? &landmark_covariances_ : nullptr;
  }

  LandmarkCovarianceTable landmark_covariances_;
  const WlsOptions wls_options_;
  const MapLandmarkConfig map_landmark_config_;
  const DebugOptions debug_options_;
};

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_OPTIMIZER_H_
