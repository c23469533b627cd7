/*
 * Composes poses across a graph of maps and rewrites the edges when maps get new poses. The two
 * queries search breadth-first from a start map, carrying the transformation accumulated so far
 * with each queued id, and rely on each neighbour they expand having a node of its own.
 * UpdateSubGraphTransformations goes the other way: from one pose per map it derives the relative
 * edges, writing both directions together so that they stay inverse.
 */
#include "perception/map_data/map_structure/tarnel_graph.h"

#include <deque>
#include <unordered_set>
#include <utility>

#include "base/generic/map_util.h"
#include "base/logging/logging.h"

namespace map_structure {

using Transformation = geometry_toolbox::TypedTransformation<double>;
using IdSet = std::unordered_set<generic::UniqueId, generic::UniqueIdHash>;

bool GetRelativeTransformation(const generic::UniqueId& tarnel1_id,
                               const generic::UniqueId& tarnel2_id, const TarnelGraph& graph,
                               Transformation* tarnel1_T_tarnel2) {
  CHECK_NOTNULL(tarnel1_T_tarnel2);
  *tarnel1_T_tarnel2 = Transformation();
  if (tarnel1_id == tarnel2_id) return true;
  std::deque<std::pair<generic::UniqueId, Transformation>> queue;
  queue.emplace_back(tarnel1_id, Transformation());
  IdSet visited;
  while (!queue.empty()) {
    const auto [id, a_T_id] = queue.front();
    queue.pop_front();
    // Ids are marked when dequeued, not when queued, so one reached from two sides can be in the
    // queue twice; the later entry is dropped here.
    if (!visited.insert(id).second) continue;
    for (const auto& [neighbor, id_T_neighbor] : generic::GetValueOrDie(graph, id).neighbors) {
      if (visited.count(neighbor) != 0) continue;
      const Transformation a_T_neighbor = a_T_id * id_T_neighbor;
      if (neighbor == tarnel2_id) {
        *tarnel1_T_tarnel2 = a_T_neighbor;
        return true;
      }
      queue.emplace_back(neighbor, a_T_neighbor);
    }
  }
  return false;
}

void GetTransformationsToBaseMap(const generic::UniqueId& base_tarnel_id, const TarnelGraph& graph,
                                 TransformationMap* transformations_to_base_map) {
  CHECK_NOTNULL(transformations_to_base_map);
  transformations_to_base_map->clear();
  if (graph.count(base_tarnel_id) == 0) {
    LOG(ERROR) << "Given base Tarnel id " << base_tarnel_id << " is not in the Tarnel graph";
    return;
  }
  std::deque<std::pair<generic::UniqueId, Transformation>> queue;
  queue.emplace_back(base_tarnel_id, Transformation());
  while (!queue.empty()) {
    const auto [id, base_T_id] = queue.front();
    queue.pop_front();
    // The result doubles as the visited set, and filling it at dequeue time lets the path with the
    // fewest edges win.
    if (transformations_to_base_map->count(id) != 0) continue;
    transformations_to_base_map->emplace(id, base_T_id);
    for (const auto& [neighbor, id_T_neighbor] : generic::GetValueOrDie(graph, id).neighbors) {
      if (transformations_to_base_map->count(neighbor) != 0) continue;
      queue.emplace_back(neighbor, base_T_id * id_T_neighbor);
    }
  }
}

void UpdateSubGraphTransformations(const generic::UniqueId& id_of_map_to_hold_fixed,
                                   const std::vector<generic::UniqueId>& directly_related_tarnel_ids,
                                   const TransformationMap& tarnel_id_transformation,
                                   TarnelGraph* tarnel_sub_graph_ptr) {
  CHECK_NOTNULL(tarnel_sub_graph_ptr);
  TarnelGraph& tarnel_graph = *tarnel_sub_graph_ptr;
  const Transformation& ll_T_tarnel_fixed =
      generic::GetValueOrDie(tarnel_id_transformation, id_of_map_to_hold_fixed);
  // The edges from the fixed map are stored below as plain ll_T_related, which equals
  // fixed_T_related only while the fixed map's own pose is the identity.
  CHECK(ll_T_tarnel_fixed.IsIdentity());
  CHECK(!tarnel_graph.empty());
  CHECK_GE(tarnel_graph.size(), tarnel_id_transformation.size());
  CHECK_GT(tarnel_graph.size(), directly_related_tarnel_ids.size());
  TarnelNode& fixed_tarnel_node = generic::GetValueOrDie(tarnel_graph, id_of_map_to_hold_fixed);
  // The emplace below does not overwrite, so an old edge left here would survive with its former
  // value.
  CHECK(fixed_tarnel_node.neighbors.empty());

  std::deque<generic::UniqueId> queue;
  for (const generic::UniqueId& related_id : directly_related_tarnel_ids) {
    const Transformation& ll_T_related =
        generic::GetValueOrDie(tarnel_id_transformation, related_id);
    fixed_tarnel_node.neighbors.emplace(related_id, ll_T_related);
    TarnelNode& tarnel_node = generic::GetValueOrDie(tarnel_graph, related_id);
    // This also catches an id listed twice: its first pass has already stored the edge back to the
    // fixed map.
    CHECK(tarnel_node.neighbors.find(id_of_map_to_hold_fixed) == tarnel_node.neighbors.end());
    tarnel_node.neighbors[id_of_map_to_hold_fixed] = ll_T_related.Inverse();
    queue.push_back(related_id);
  }

  IdSet visited = {id_of_map_to_hold_fixed};
  while (!queue.empty()) {
    const generic::UniqueId other = queue.front();
    queue.pop_front();
    if (visited.count(other) != 0) continue;
    TarnelNode& other_node = generic::GetValueOrDie(tarnel_graph, other);
    for (auto& [neighbor, other_T_neighbor] : other_node.neighbors) {
      const auto ll_T_neighbor = tarnel_id_transformation.find(neighbor);
      // Maps without a new pose are neither rewritten nor crossed, so edges to them keep their
      // values.
      if (ll_T_neighbor == tarnel_id_transformation.end()) continue;
      // An edge is rewritten when its second end is processed. With 1 fixed, 2 related and 3
      // behind 2, handling 2 queues 3; handling 3 then finds 2 visited, sets 3_T_2 to the inverse
      // of ll_T_3 times ll_T_2, and stores the inverse of that on 2.
      if (visited.count(neighbor) != 0) {
        other_T_neighbor =
            generic::GetValueOrDie(tarnel_id_transformation, other).Inverse() *
            ll_T_neighbor->second;
        generic::GetValueOrDie(tarnel_graph, neighbor).neighbors[other] =
            other_T_neighbor.Inverse();
      } else {
        queue.push_back(neighbor);
      }
    }
    visited.insert(other);
  }
}

}  // namespace map_structure
