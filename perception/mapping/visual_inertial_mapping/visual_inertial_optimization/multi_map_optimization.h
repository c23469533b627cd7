#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MULTI_MAP_OPTIMIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MULTI_MAP_OPTIMIZATION_H_

// Co-optimisation of the maps of a multi-map sub-graph: the transformation of every map into the
// frame of the active map (held fixed), written into the graph.
//
//   ceres::Solver::Summary summary;
//   if (RunMultiMapOptimization(active_id, false, wls, landmarks, multi_map, 1, tables,
//                               related_ids, initial_transformations, constraints, &graph,
//                               &ceres_config, &summary)) { ... graph edges updated ... }
//
// Two stages: unless the options ask for visual constraints or a full optimisation, the geometric
// co-optimisation of the maps' common landmarks (geometric_co_optimization.h); otherwise one
// solver problem with a reprojection term per cross-map keypoint constraint, tying each map's
// ll_T_tarnel blocks together, and, with `perform_full_multimap_optimization`, every map's own
// visual-inertial problem (else every map's own states held constant).

#include <cstdint>
#include <vector>

#include <ceres/solver.h>

#include "base/generic/unique_id.h"
#include "perception/map_data/map_structure/tarnel_graph.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/merge_constraints.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/common_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

// `initial_transformations_to_local_level`: ll_T_tarnel of every map to optimise (the active
// map's the identity). In the visual stage each of the `num_iterations` rounds starts from the
// previous round's result, and the graph is written after the last one. False when the problem
// could not be built or solved; the graph is then unchanged.
bool RunMultiMapOptimization(
    const generic::UniqueId& active_tarnel_id, bool perform_full_multimap_optimization,
    const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
    const MultiMapOptions& multi_map_options, int num_iterations,
    const DistortionTables& distortion_tables,
    const std::vector<generic::UniqueId>& directly_related_tarnel_ids,
    const map_structure::TransformationMap& initial_transformations_to_local_level,
    const multi_map_merging::ConstraintStore& constraints,
    map_structure::TarnelGraph* tarnel_sub_graph_ptr, CeresConfig* ceres_options,
    ceres::Solver::Summary* summary);

// The visual stage over `tarnels`: the map `id_of_map_to_hold_fixed` keeps its ll_T_tarnel; maps
// in `maps_with_fixed_states` keep their keyframes and landmarks. On return
// state_buffers->ll_T_tarnel holds the solution. False when the problem has no residuals or the
// solver failed.
bool OptimizeMultipleMaps(
    const generic::UniqueId& id_of_map_to_hold_fixed, const WlsOptions& wls_options,
    const MapLandmarkConfig& map_landmark_config, const DistortionTables& distortion_tables,
    const TarnelMap& tarnels, const KeypointConstraints& keypoint_constraints,
    const std::vector<multi_map_merging::LandmarkMerge>& landmark_merges,
    const map_structure::TransformationMap& initial_transformations_to_local_level,
    const IdSet& maps_with_fixed_states, StateBuffers* state_buffer_ptr,
    CeresConfig* ceres_options, ceres::Solver::Summary* summary);

// The map's own states and terms, every trajectory as in its single-map problem (a trajectory of
// one keyframe is left out).
void AddMapToMultiMapProblem(const WlsOptions& wls_options,
                             const MapLandmarkConfig& map_landmark_config,
                             const DistortionTables& distortion_tables,
                             StateBuffers* state_buffers_ptr, ViwlsProblem* problem_ptr,
                             map_structure::Map* map, uint64_t* num_added_visual_cost_terms);

// A reprojection term per constraint whose target map is among `tarnels` and whose landmark is
// valid with enough observations.
void AddCrossMapKeypointTerms(const KeypointConstraints& keypoint_constraints,
                              const TarnelMap& tarnels,
                              const MapLandmarkConfig& map_landmark_config,
                              const WlsOptions& wls_options,
                              const DistortionTables& distortion_tables,
                              StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                              uint64_t* num_added_visual_cost_terms);

// Holds the map's landmark, pose and speed/bias blocks that the problem has constant.
void SetMapStatesConstant(StateBuffers* state_buffers_ptr, ceres::Problem* problem_ptr,
                          const map_structure::Map* map);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MULTI_MAP_OPTIMIZATION_H_
