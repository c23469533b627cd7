#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MULTI_MAP_OPTIMIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MULTI_MAP_OPTIMIZATION_H_

// Co-optimisation of the maps of a multi-map sub-graph: the transformation of every map into the
// frame of the active map (held fixed), written into the graph.
//
//   ceres::Solver::Summary summary;
//   if (RunMultiMapOptimization(active_id, false, wls, landmarks, multi_map, 1, tables,
//                               related_ids, initial_transformations, constraints, &graph,
//                               &ceres_config, &summary)) { ... graph edges updated ... }

#include <vector>

#include <ceres/solver.h>

#include "base/generic/unique_id.h"
#include "perception/mapping/map_structure/tarnel_graph.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/merge_constraints.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

// `initial_transformations_to_local_level`: ll_T_tarnel of every map to optimise (the active
// map's the identity). False when the problem could not be built or solved; the graph is then
// unchanged.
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

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MULTI_MAP_OPTIMIZATION_H_
