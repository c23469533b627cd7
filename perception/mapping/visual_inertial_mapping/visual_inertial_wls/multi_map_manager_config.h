#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MULTI_MAP_MANAGER_CONFIG_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MULTI_MAP_MANAGER_CONFIG_H_

// The settings of merging maps: the pre-alignment thresholds, the localizers' options and the
// co-optimisation's solver and options.
//
//   visual_inertial_wls::MultiMapManagerConfig config(
//       loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice));
//   multi_map_merging::MapMerge(config, ...);

#include <cstdint>

#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_wls {

struct MultiMapManagerConfig {
  // The values the mapping configuration uses: the solver stops on criteria
  // {100.0, 0.002, 0, 0, 4} or after 15 iterations, Levenberg-Marquardt unless use_dogleg; the
  // co-optimisation options and perform_full_multimap_optimization come from the flags.
  explicit MultiMapManagerConfig(const loop_closure::LoopDetectorInitOptions& loop_detector_options,
                                 bool use_dogleg = false);

  double threshold_position_meters = 2.0;
  double threshold_orientation_radians = 0.174;
  // Verified query images, and pre-alignment inliers, needed to merge with a map.
  int32_t min_num_cross_tarnel_constraints = 9;
  bool perform_full_multimap_optimization = false;
  loop_closure::LoopDetectorInitOptions loop_detector_options;
  visual_inertial_optimization::CeresConfig solver_options;
  visual_inertial_optimization::MultiMapOptions multi_map_optimization_options;
  // Merge the active map again until two merges in a row give the same transformations.
  bool merge_active_map_until_stable_coregistration = true;
  // Localizer queries one merge attempt may run.
  int32_t max_number_of_queries = 100;
  // Query every camera of a keyframe instead of the first one.
  bool query_all_cameras = false;
  // Smaller maps are not stored.
  uint64_t min_number_of_keyframes_to_add_tarnel = 0;
};

// The session's settings with the on-device loop-detector options; the mapping passes the
// sparsifier's window (marginalised + retained keyframes) as the smallest map it stores.
MultiMapManagerConfig CreateMultiMapManagerConfig(uint64_t min_number_of_keyframes_to_add_tarnel,
                                                  bool use_dogleg);

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MULTI_MAP_MANAGER_CONFIG_H_
