#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_TARNEL_GRAPH_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_TARNEL_GRAPH_H_

// The multi-map graph: maps are nodes, an edge carries this_T_neighbour (the neighbour's frame
// into this map's frame). A well-formed graph stores both directions of every edge, one the
// inverse of the other.

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace map_structure {

class Map;

using TransformationMap =
    std::unordered_map<generic::UniqueId, geometry_toolbox::TypedTransformation<double>,
                       generic::UniqueIdHash,
                       std::equal_to<generic::UniqueId>,
                       Eigen::aligned_allocator<std::pair<
                           const generic::UniqueId, geometry_toolbox::TypedTransformation<double>>>>;

struct TarnelNode {
  std::shared_ptr<Map> tarnel;
  TransformationMap neighbors;
  bool transformation_convergence_status = false;
};

using TarnelGraph = std::unordered_map<generic::UniqueId, TarnelNode, generic::UniqueIdHash>;

// tarnel1_T_tarnel2 along the first path found breadth-first; false (identity) when the maps are
// not connected. A map to itself is the identity even when it is not in the graph.
bool GetRelativeTransformation(const generic::UniqueId& tarnel1_id,
                               const generic::UniqueId& tarnel2_id, const TarnelGraph& graph,
                               geometry_toolbox::TypedTransformation<double>* tarnel1_T_tarnel2);

// base_T_map of every map reachable from the base, the first breadth-first path winning. An
// unknown base logs an ERROR and gives an empty result.
void GetTransformationsToBaseMap(const generic::UniqueId& base_tarnel_id, const TarnelGraph& graph,
                                 TransformationMap* transformations_to_base_map);

// Re-derives the edges among the maps of `tarnel_id_transformation` (ll_T_tarnel, the fixed
// map's being the identity) and links the directly related maps to the fixed one.
void UpdateSubGraphTransformations(const generic::UniqueId& id_of_map_to_hold_fixed,
                                   const std::vector<generic::UniqueId>& directly_related_tarnel_ids,
                                   const TransformationMap& tarnel_id_transformation,
                                   TarnelGraph* tarnel_sub_graph_ptr);

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_TARNEL_GRAPH_H_
