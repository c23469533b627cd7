#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_MERGE_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_MERGE_H_

// Merging the active map into the multi-map graph: its keyframe images are queried against every
// older map's localizer, the verified localisations give one pre-aligned transformation per older
// map, the maps connected to those are co-optimised with the active map, and the result is kept
// only when the optimised transformations stay close to the pre-alignment. The maps themselves
// stay separate objects; only the graph changes.
//
//   if (MapMerge(config, wls_options, landmark_config, active_id, 1, keyframes, tables,
//                &file_provider, localizers, &query_results, &constraints, &graph)) {
//     // graph[active_id].neighbors holds the maps it was optimised with
//   }

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/map_data/map_structure/tarnel_graph.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/merge_constraints.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager_config.h"

namespace multi_map_merging {

struct TransformationInformation {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  generic::UniqueId tarnel_id;
  // In the merge: active_T_tarnel.
  geometry_toolbox::TypedTransformation<double> transformation;
};
using TransformationInformationList =
    std::vector<TransformationInformation, Eigen::aligned_allocator<TransformationInformation>>;

// Older map id -> its localizer; the active map has none.
using LocalizerMap = std::unordered_map<generic::UniqueId,
                                        std::shared_ptr<localization::LocalizerBase>,
                                        generic::UniqueIdHash>;

// True when the active map was merged: the graph links it to the maps it was optimised with.
// A refusal after the optimisation leaves the active map without edges; an earlier one leaves
// the graph as it was. Every attempt adds to both stores.
bool MapMerge(const visual_inertial_wls::MultiMapManagerConfig& config,
              const visual_inertial_optimization::WlsOptions& wls_options,
              const visual_inertial_optimization::MapLandmarkConfig& map_landmark_config,
              const generic::UniqueId& active_tarnel_id, int num_cameras_to_use,
              const KeyframeList& keyframes,
              const visual_inertial_optimization::DistortionTables& distortion_tables,
              const loop_closure::LoopClosureFileProvider* lc_file_provider,
              const LocalizerMap& loop_detectors, QueryResultStore* all_query_results_ptr,
              ConstraintStore* constraints_ptr, map_structure::TarnelGraph* tarnel_graph_ptr);

// Queries the active map against every older map and keeps, for each that it localises against,
// active_T_tarnel and the pair's keypoint constraints (unless the pair already has an entry in
// `constraints`). The pre-alignment runs over every result ever obtained against that map.
void QueryTarnel(const map_structure::TarnelGraph& tarnel_graph,
                 const QueryInformation& query_information,
                 const visual_inertial_wls::MultiMapManagerConfig& config,
                 const LocalizerMap& loop_detectors, QueryResultStore* all_query_results_ptr,
                 TransformationInformationList* transformation_information_vec,
                 ConstraintStore* constraints);

// One active_T_tarnel per map whose samples agree: maps already linked in the graph are averaged
// together through their graph transformations; inconsistent samples are logged and dropped.
void ComputeAverageTransformations(const map_structure::TarnelGraph& tarnel_graph,
                                   const TransformationInformationList& transformation_information,
                                   TransformationInformationList* average_transformations);

// active_T_tarnel of the averaged maps and of every map reachable from them in the graph,
// composed breadth-first (the first path wins). The active map must have no edges.
void FindSubgraph(const generic::UniqueId& active_tarnel_id,
                  const map_structure::TarnelGraph& tarnel_graph,
                  const TransformationInformationList& average_transformations,
                  map_structure::TransformationMap* transformations_to_active_tarnel);

}  // namespace multi_map_merging

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_MERGE_H_
