// The merge half of the multi-map manager: when to merge the active map, and one merge attempt.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/generic/map_util.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_structure/map_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"

namespace visual_inertial_wls {
namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;
// Largest change between two merges of the active map that still counts as settled.
constexpr double kMaxConvergedTranslationSquared = 0.04;  // m^2
// The translation limit is squared, so 0.04 means 0.2 m: a change of 0.15 m gives 0.0225 and
// passes, 0.25 m gives 0.0625 and does not.
constexpr double kMaxConvergedAngleDegrees = 2.0;

}  // namespace

bool MultiMapManager::NeedToMergeMaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A single map has nothing to be merged with.
  if (tarnel_graph_.size() < 2u) return false;
  const map_structure::TarnelNode& active_node =
      generic::GetValueOrDie(tarnel_graph_, map_history_buffer_.back()->GetId());
  // Connected maps have one entry each in the transformation table, so a size below that of the
  // history means some map is still unconnected. An active map linked by odometry has a neighbour
  // and a settled flag, and then only this last condition can ask for a merge.
  return active_node.neighbors.empty() ||
         (config_.merge_active_map_until_stable_coregistration &&
          !active_node.transformation_convergence_status) ||
         transformations_to_base_map_.size() != map_history_buffer_.size();
}

// Works in three steps: copy the state under the locks, merge on the copies without mutex_, then
// apply the result under mutex_. Maps can thus be stored while the long middle step runs.
void MultiMapManager::MergeMaps(
    const visual_inertial_optimization::DistortionTables& distortion_luts,
    std::vector<std::shared_ptr<map_structure::Map>>* tarnels_changed_info_during_merge) {
  CHECK_NOTNULL(tarnels_changed_info_during_merge);
  std::shared_ptr<map_structure::Map> active_map;
  map_structure::TarnelGraph tarnel_graph;
  std::vector<std::shared_ptr<map_structure::Map>> map_history_buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CHECK(!map_history_buffer_.empty());
    active_map = map_history_buffer_.back();
    // The nodes are copied, so edges changed during the merge do not reach the stored graph before
    // UpdateTarnelGraph. The map pointers inside still refer to the shared maps.
    tarnel_graph = tarnel_graph_;
    map_history_buffer = map_history_buffer_;
  }
  const generic::UniqueId active_tarnel_id = active_map->GetId();
  std::shared_ptr<map_structure::Map> active_copy;
  {
    // The active map may still be changing, so it is copied under its own lock, taken only after
    // mutex_ was released.
    std::lock_guard<std::mutex> lock(active_map->mutex());
    active_copy = std::make_shared<map_structure::Map>(*active_map);
  }
  // The graph and the history must both name the copy, so that queries and optimisation see the
  // same keyframes.
  generic::GetValueOrDie(tarnel_graph, active_tarnel_id).tarnel = active_copy;
  map_history_buffer.back() = active_copy;

  // On failure the local graph, whose active node may have lost its edges, is simply dropped. The
  // stored graph and the caller's list stay as they were.
  if (!UpdateLocalizersAndMerge(/*check_query_budget=*/true, active_tarnel_id, distortion_luts,
                                map_history_buffer, &tarnel_graph)) {
    return;
  }
  // UpdateTarnelGraph assigns whole nodes, pointer included, so the shared map must be back in
  // place first. Otherwise the stored graph would keep the copy.
  generic::GetValueOrDie(tarnel_graph, active_tarnel_id).tarnel = active_map;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UpdateTarnelGraph(tarnel_graph, tarnels_changed_info_during_merge);
    // The table is computed from the graph, so it has to follow the graph update, and under the
    // same lock, so that readers do not see one without the other.
    UpdateTransformationLookupTable();
  }
  // Runs after mutex_ is released, because it takes the active map's own lock.
  if (config_.perform_full_multimap_optimization) {
    UpdateActiveTarnel(*active_copy, active_map.get());
  }
}

// Makes sure that each older map has a localizer, picks the keyframes to query, cuts the active
// map's old edges and lets MapMerge set new ones. Returns whether a merge took place; on false the
// graph passed in may already be changed and must not be used.
bool MultiMapManager::UpdateLocalizersAndMerge(
    bool check_query_budget, const generic::UniqueId& active_tarnel_id,
    const visual_inertial_optimization::DistortionTables& distortion_luts,
    const std::vector<std::shared_ptr<map_structure::Map>>& map_history_buffer,
    map_structure::TarnelGraph* tarnel_graph_ptr) {
  CHECK_NOTNULL(tarnel_graph_ptr);
  map_structure::TarnelGraph& tarnel_graph = *tarnel_graph_ptr;
  CHECK_EQ(map_history_buffer.size(), tarnel_graph.size());
  CHECK_EQ(map_history_buffer.back()->GetId(), active_tarnel_id);

  // The active map must not be among the maps it is matched against. It gets a localizer only once
  // a newer map has been stored after it.
  CHECK_EQ(tarnel_loop_detectors_.count(active_tarnel_id), 0u);
  // Stops before the last element, the active map: with three maps, 0 and 1 are visited.
  for (size_t i = 0; i + 1 < map_history_buffer.size(); ++i) {
    const std::shared_ptr<map_structure::Map>& map = map_history_buffer[i];
    // Localizers outlive a merge attempt, so an older map is loaded into its localizer once and
    // skipped afterwards.
    if (tarnel_loop_detectors_.count(map->GetId()) != 0) continue;
    std::shared_ptr<localization::LocalizerBase> localizer =
        localizer_factory_(config_.loop_detector_options);
    tarnel_loop_detectors_[map->GetId()] = localizer;
    localizer->Init(lc_file_provider_);
    LOG(INFO) << "Adding/Updating Tarnel " << map->GetId() << " to localizer.";
    // Older maps are the shared ones, not copies, so reading them needs their lock.
    std::lock_guard<std::mutex> lock(map->mutex());
    multi_map_merging::UpdateLocalizer(*map, localizer.get());
  }

  const map_structure::Map& active_map = *map_history_buffer.back();
  const int num_cameras_to_use =
      config_.query_all_cameras ? static_cast<int>(active_map.GetNumCameras()) : 1;
  multi_map_merging::KeyframeList query_keyframes;
  // Comes before the edges are cut, so an attempt that stops here leaves the graph alone.
  if (!PrepareQueryKeyframes(check_query_budget, num_cameras_to_use, active_map,
                             &query_keyframes)) {
    return false;
  }

  map_structure::TarnelNode& active_node = generic::GetValueOrDie(tarnel_graph, active_tarnel_id);
  // A copy and not a reference, since the edges are cleared below and compared with the new ones
  // after the merge.
  const map_structure::TransformationMap previous_neighbors = active_node.neighbors;
  for (const auto& neighbor : previous_neighbors) {
    map_structure::TarnelNode& tarnel_node = generic::GetValueOrDie(tarnel_graph, neighbor.first);
    // Edges exist in both directions, so each neighbour must know the active map. Removing both
    // sides keeps the graph symmetric for MapMerge.
    CHECK(tarnel_node.neighbors.find(active_tarnel_id) != tarnel_node.neighbors.end());
    tarnel_node.neighbors.erase(active_tarnel_id);
  }
  active_node.neighbors.clear();

  const bool merged = multi_map_merging::MapMerge(
      config_, wls_options_, map_landmark_config_, active_tarnel_id, num_cameras_to_use,
      query_keyframes, distortion_luts, lc_file_provider_, tarnel_loop_detectors_,
      &all_query_results_, &constraints_, &tarnel_graph);
  if (merged) {
    map_structure::TarnelNode& merged_node =
        generic::GetValueOrDie(tarnel_graph, active_tarnel_id);
    // A first merge of a map without neighbours compares 0 edges with at least one new edge, so it
    // is not settled and the map is merged again if the config asks for that.
    merged_node.transformation_convergence_status =
        IsTransformationConverged(previous_neighbors, merged_node.neighbors);
    LOG(INFO) << "The transformation convergency status is "
              << merged_node.transformation_convergence_status;
  }
  return merged;
}

// Chooses the keyframes that are newer than those of the last attempt and refreshes the stored
// results of earlier ones. Progress is remembered for one active map at a time.
bool MultiMapManager::PrepareQueryKeyframes(bool check_query_budget, int num_cameras_to_use,
                                            const map_structure::Map& active_map,
                                            multi_map_merging::KeyframeList* keyframes) {
  CHECK_NOTNULL(keyframes);
  keyframes->clear();
  const generic::UniqueId& active_tarnel_id = active_map.GetId();
  const bool same_tarnel = active_tarnel_id == last_query_tarnel_id_;
  // Once over the budget, a map is not queried again until another map becomes the active one.
  if (same_tarnel && abort_merging_) {
    LOG(INFO) << "Abort merging since we won't query from this Tarnel anymore: "
              << active_tarnel_id;
    return false;
  }
  const double threshold =
      same_tarnel ? last_query_timestamp_ : std::numeric_limits<double>::min();
  double newest_timestamp = threshold;
  for (const auto& [keyframe_id, keyframe] : active_map.keyframes()) {
    // Strictly newer: after an attempt that ended at 12.0, a keyframe at 12.0 is skipped and one
    // at 12.5 is taken.
    if (keyframe->timestamp > threshold) {
      keyframes->emplace_back(engine_data::KeyframeId(keyframe_id), keyframe);
      newest_timestamp = std::max(newest_timestamp, keyframe->timestamp);
    }
  }
  // Returns before the remembered state is touched, so the next call starts from the same point.
  if (keyframes->empty()) {
    LOG(INFO) << "Abort merging since no new keyframe added in the active map.";
    return false;
  }
  // Stored results belong to keyframes of the previous active map. The constraints are kept, as
  // they may still tie older maps together.
  if (!same_tarnel) all_query_results_.clear();
  last_query_tarnel_id_ = active_tarnel_id;
  // Recorded before the merge is tried, so these keyframes are not queried twice even if it fails.
  // Their results stay in all_query_results_ for the next attempt.
  last_query_timestamp_ = newest_timestamp;
  abort_merging_ = false;

  // Each keyframe image is looked up in each older map: 3 maps * 30 keyframes * 1 camera = 90 fits
  // a budget of 100, while 4 maps give 120 and stop the attempt. Exactly 100 is still allowed.
  const int32_t num_queries = static_cast<int32_t>(tarnel_loop_detectors_.size()) *
                              static_cast<int32_t>(keyframes->size()) * num_cameras_to_use;
  if (check_query_budget && num_queries > config_.max_number_of_queries) {
    LOG(INFO) << "Abort merging due to large number of queries.";
    abort_merging_ = true;
    return false;
  }
  // The keyframes are handed on oldest first, whatever order the map returned them in.
  std::sort(keyframes->begin(), keyframes->end(), [](const auto& a, const auto& b) {
    return a.second->timestamp < b.second->timestamp;
  });
  // Runs after results of another map were cleared, because it looks up the remaining ones in this
  // map.
  UpdateQueryResultPoses(active_map);
  return true;
}

void MultiMapManager::UpdateQueryResultPoses(const map_structure::Map& active_map) {
  multi_map_merging::QueryResultStore* all_query_results_ptr = &all_query_results_;
  CHECK_NOTNULL(all_query_results_ptr);
  // An earlier attempt may have queried keyframes that the sparsifier has removed from the map
  // since: their results and constraints can no longer be placed.
  size_t num_dropped_results = 0;
  for (auto& [tarnel_id, query_results] : *all_query_results_ptr) {
    const auto removed = std::remove_if(
        query_results.begin(), query_results.end(),
        [&](const multi_map_merging::QueryResult& result) {
          return !active_map.HasKeyframe(result.keyframe_id);
        });
    // remove_if only moves the kept results to the front, so the tail has to be counted before it
    // is erased.
    num_dropped_results += static_cast<size_t>(query_results.end() - removed);
    query_results.erase(removed, query_results.end());
  }
  size_t num_dropped_constraints = 0;
  for (auto it = constraints_.begin(); it != constraints_.end();) {
    std::vector<multi_map_merging::KeypointConstraint>& keypoint_constraints =
        it->second.keypoint_constraints;
    const auto removed = std::remove_if(
        keypoint_constraints.begin(), keypoint_constraints.end(),
        [&](const multi_map_merging::KeypointConstraint& constraint) {
          // Only constraints that start from the active map can be judged by its keyframes. Those
          // of other maps name keyframes that this map does not have and must stay.
          return constraint.source_tarnel_id == active_map.GetId() &&
                 !active_map.HasKeyframe(constraint.keyframe_id);
        });
    num_dropped_constraints += static_cast<size_t>(keypoint_constraints.end() - removed);
    keypoint_constraints.erase(removed, keypoint_constraints.end());
    // An entry without keypoint constraints is still needed while it holds landmark merges. erase
    // returns the next element, so the iterator is advanced in just one of the two branches.
    if (keypoint_constraints.empty() && it->second.landmark_merges.empty()) {
      it = constraints_.erase(it);
    } else {
      ++it;
    }
  }
  if (num_dropped_results != 0u || num_dropped_constraints != 0u) {
    LOG(INFO) << "Dropped " << num_dropped_results << " query results and "
              << num_dropped_constraints
              << " constraints of keyframes no longer in the active map.";
  }

  for (auto& [tarnel_id, query_results] : *all_query_results_ptr) {
    for (multi_map_merging::QueryResult& result : query_results) {
      // The active map's poses may have moved since the query. The lookup relies on the removal
      // above, which left only results whose keyframe is in the map.
      result.G_T_I = active_map.GetKeyframe(result.keyframe_id)->G_T_I;
    }
  }
}

bool MultiMapManager::IsTransformationConverged(
    const map_structure::TransformationMap& previous_neighbors,
    const map_structure::TransformationMap& neighbors) {
  // Gaining or losing a neighbour counts as not settled. With equal sizes, finding each previous
  // neighbour in the new set proves that the sets match.
  if (previous_neighbors.size() != neighbors.size()) return false;
  for (const auto& [other, previous_T] : previous_neighbors) {
    const auto it = neighbors.find(other);
    if (it == neighbors.end()) return false;
    // Identity when both merges agree. Its translation also grows with rotation: for a map origin
    // 20 m away, a turn of 1 degree across that line moves it by about 0.35 m, or 0.12 when
    // squared, which fails although the angle passes.
    const Transformation delta = previous_T * it->second.Inverse();
    const double d2 = delta.translation().squaredNorm();
    // Element 0 of the angle-axis vector is the angle in radians.
    const double angle_degrees =
        kRadiansToDegrees * geometry_toolbox::QuaternionToAngleAxis(delta.quaternion())(0);
    if (d2 > kMaxConvergedTranslationSquared || angle_degrees > kMaxConvergedAngleDegrees) {
      LOG(WARNING) << "The difference between last two merge result transformations is too large: "
                   << delta;
      LOG(WARNING) << "Delta translation norm squared is: " << d2
                   << " Delta angle in degree is: " << angle_degrees;
      return false;
    }
  }
  return true;
}

void MultiMapManager::UpdateTarnelGraph(
    const map_structure::TarnelGraph& merged_graph,
    std::vector<std::shared_ptr<map_structure::Map>>* tarnels_changed_info_during_merge) {
  CHECK_NOTNULL(tarnels_changed_info_during_merge);
  std::vector<generic::UniqueId> stored_during_merge;
  for (auto& [tarnel_id, tarnel_node] : tarnel_graph_) {
    // The merged graph grew from an earlier copy, so a map that AddTarnel stored during the merge
    // is missing from it and must keep its node.
    const auto merged = merged_graph.find(tarnel_id);
    if (merged == merged_graph.end()) {
      stored_during_merge.push_back(tarnel_id);
    } else if (!TarnelNodesEqual(tarnel_node, merged->second)) {
      // Replaces the whole node: map pointer, settled flag and edges. That is what drops an edge
      // to a map stored meanwhile.
      tarnel_node = merged->second;
      tarnels_changed_info_during_merge->push_back(tarnel_node.tarnel);
    }
  }
  // The replaced nodes lost their edges to maps stored meanwhile; give them back.
  for (const generic::UniqueId& tarnel_id : stored_during_merge) {
    const map_structure::TarnelNode& tarnel_node = generic::GetValueOrDie(tarnel_graph_, tarnel_id);
    for (const auto& [neighbor_id, tarnel_T_neighbor] : tarnel_node.neighbors) {
      // Two maps that were both stored meanwhile did not have their nodes replaced and still hold
      // their edges to each other.
      if (merged_graph.count(neighbor_id) == 0) continue;
      map_structure::TarnelNode& neighbor_node = generic::GetValueOrDie(tarnel_graph_, neighbor_id);
      const auto iterator_bool =
          neighbor_node.neighbors.emplace(tarnel_id, tarnel_T_neighbor.Inverse());
      // Holds because a node with an edge to a map stored meanwhile never equals its merged
      // version, so it was replaced above and the edge is gone.
      CHECK(iterator_bool.second);
    }
  }
}

void MultiMapManager::UpdateTransformationLookupTable() {
  if (map_history_buffer_.empty()) return;
  // Starts again from the base map, since a changed edge also moves the maps that are connected
  // through it.
  map_structure::GetTransformationsToBaseMap(map_history_buffer_.front()->GetId(), tarnel_graph_,
                                             &transformations_to_base_map_);
}

// Carries the optimised result from the copy to the shared map, which may have gained or lost
// keyframes since. Only items present in both are written; newer keyframes keep their values.
void MultiMapManager::UpdateActiveTarnel(const map_structure::Map& source,
                                         map_structure::Map* dest_map) {
  CHECK_NOTNULL(dest_map);
  std::vector<map_structure::DPtr<map_structure::Keyframe>> first_keyframes;
  map_structure::GetInitialKeyframes(source, &first_keyframes);
  CHECK(!first_keyframes.empty());
  Transformation ecef_T_tarnel;
  // The source is the merge's own copy, so it is read without a lock.
  source.GetEcefToTarnel(&ecef_T_tarnel);

  // Held to the end, so that others who take this lock see either the old poses and points or the
  // new ones, not a mixture.
  std::lock_guard<std::mutex> lock(dest_map->mutex());
  dest_map->SetEcefToTarnel(ecef_T_tarnel);
  for (const map_structure::DPtr<map_structure::Keyframe>& first_keyframe : first_keyframes) {
    map_structure::DPtr<map_structure::Keyframe> current_keyframe = first_keyframe;
    CHECK(current_keyframe.IsResident());
    while (true) {
      // A keyframe removed from the shared map is skipped, but the walk goes on through the copy
      // to those after it.
      if (dest_map->HasKeyframe(current_keyframe.GetId())) {
        const map_structure::DPtr<map_structure::Keyframe> update_keyframe =
            dest_map->GetKeyframe(current_keyframe.GetId());
        CHECK(update_keyframe.IsResident());
        update_keyframe->G_T_I = current_keyframe->G_T_I;
        update_keyframe->bw_v_ba = current_keyframe->bw_v_ba;
      }
      // The generalized link is preferred over the IMU link when a keyframe has both. The walk
      // ends at a keyframe with neither.
      if (current_keyframe->generalized_vi_constraint != nullptr) {
        CHECK(current_keyframe->generalized_vi_constraint->end_keyframe.IsResident());
        current_keyframe = current_keyframe->generalized_vi_constraint->end_keyframe;
      } else if (current_keyframe->imu_constraint.end_keyframe.IsResident()) {
        current_keyframe = current_keyframe->imu_constraint.end_keyframe;
      } else {
        break;
      }
    }
  }
  for (const map_structure::DPtr<map_structure::PointLandmark>& landmark :
       source.point_landmarks()) {
    CHECK(landmark.IsResident());
    // Invalid landmarks, and those the shared map has dropped, have no position worth writing.
    if (!landmark->is_valid || !dest_map->HasPointLandmark(landmark.GetId())) continue;
    const map_structure::DPtr<map_structure::PointLandmark> update_landmark =
        dest_map->GetPointLandmark(landmark.GetId());
    // Only G_point is written, so a landmark stored with inverse depth stops the program here.
    CHECK(!update_landmark->is_inverse_depth)
        << "Currently Multi-map does not support inverse depth.";
    update_landmark->G_point = landmark->G_point;
  }
}

}  // namespace visual_inertial_wls
