/*
 * Stores the maps of a session, links each to the one before it, and answers how a map lies
 * relative to the base map. AddTimeBasedTransformation must run before AddTarnel of the later map,
 * because the link is looked up once, at the moment that map is stored. AddTarnel then writes the
 * edge into both graph nodes and, if the previous map is connected, extends the table of
 * transformations to the base map. The queries read that table and do not walk the graph. The
 * graph, the history and the table are guarded by mutex_, while the contents of a map are guarded
 * by the map's own lock.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"

#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/map_data/map_structure/map.h"

namespace visual_inertial_wls {

bool TarnelNodesEqual(const map_structure::TarnelNode& a, const map_structure::TarnelNode& b) {
  if (a.transformation_convergence_status != b.transformation_convergence_status ||
      a.neighbors.size() != b.neighbors.size()) {
    return false;
  }
  // One direction is enough: with equal sizes, finding each neighbour of a in b leaves no room for
  // an extra one in b. The comparison is exact, so even a rounding difference counts as a change.
  for (const auto& [id, a_T_other] : a.neighbors) {
    const auto it = b.neighbors.find(id);
    if (it == b.neighbors.end() || a_T_other.T() != it->second.T()) return false;
  }
  return true;
}

MultiMapManager::MultiMapManager(
    const MultiMapManagerConfig& config,
    const visual_inertial_optimization::WlsOptions& wls_options,
    const visual_inertial_optimization::MapLandmarkConfig& map_landmark_config,
    const loop_closure::LoopClosureFileProvider* lc_file_provider)
    : config_(config),
      wls_options_(wls_options),
      map_landmark_config_(map_landmark_config),
      lc_file_provider_(lc_file_provider),
      localizer_factory_([](const loop_closure::LoopDetectorInitOptions& options) {
        return std::static_pointer_cast<localization::LocalizerBase>(
            localization::Localizer::Create(options));
      }) {
  // The flags are cleared in the member, which is why wls_options_ is not const like the other
  // settings.
  if (wls_options_.estimate_camera_intrinsics) {
    LOG(WARNING) << "For multi map merge, turn off camera intrinsics estimation.";
    wls_options_.estimate_camera_intrinsics = false;
  }
  if (wls_options_.estimate_imu_intrinsics) {
    LOG(WARNING) << "For multi map merge, turn off imu intrinsics estimation.";
    wls_options_.estimate_imu_intrinsics = false;
  }
  if (wls_options_.estimate_imu_camera_extrinsics) {
    LOG(WARNING) << "For multi map merge, turn off camera-imu extrinsics estimation.";
    wls_options_.estimate_imu_camera_extrinsics = false;
  }
}

void MultiMapManager::AddTarnel(const std::shared_ptr<map_structure::Map>& map) {
  CHECK_NOTNULL(map.get());
  std::lock_guard<std::mutex> lock(mutex_);
  const generic::UniqueId tarnel_id = map->GetId();
  // A map that is still too small may be offered again: with a minimum of 25 it is ignored at 24
  // keyframes and stored at 25. Offering it again after that does nothing.
  if (tarnel_graph_.count(tarnel_id) != 0 ||
      map->GetNumKeyframes() < config_.min_number_of_keyframes_to_add_tarnel) {
    return;
  }
  map_structure::TarnelNode tarnel_node;
  tarnel_node.tarnel = map;
  if (tarnel_graph_.empty()) {
    tarnel_node.transformation_convergence_status = true;
    transformations_to_base_map_.emplace(tarnel_id, Transformation());
  } else {
    // The history is not empty here, since it and the graph are filled together at the end of this
    // method.
    const generic::UniqueId prev_tarnel_id = map_history_buffer_.back()->GetId();
    // The previous map is the last one stored, not the last one recorded. If B was too small to be
    // stored between A and C, the pairs (A, B) and (B, C) do not help: (A, C) is looked up, not
    // found, and C stays without neighbours until a merge.
    const auto time_based = time_based_transformation_.find({prev_tarnel_id, tarnel_id});
    if (time_based != time_based_transformation_.end()) {
      const Transformation& prev_T_tarnel = time_based->second;
      map_structure::TarnelNode& prev_node = generic::GetValueOrDie(tarnel_graph_, prev_tarnel_id);
      CHECK(tarnel_node.neighbors.find(prev_tarnel_id) == tarnel_node.neighbors.end());
      CHECK(prev_node.neighbors.find(tarnel_id) == prev_node.neighbors.end());
      // An edge holds this_T_other, so the new node gets the inverse and the previous node the
      // transformation as registered.
      tarnel_node.neighbors[prev_tarnel_id] = prev_T_tarnel.Inverse();
      // An odometry link counts as settled, so by itself it does not make NeedToMergeMaps ask for
      // a merge.
      tarnel_node.transformation_convergence_status = true;
      prev_node.neighbors[tarnel_id] = prev_T_tarnel;
      // base_T_tarnel = base_T_prev * prev_T_tarnel. Without rotation, offsets of 1 m and 2 m
      // along x give 3 m. If the previous map is not connected, the new one gets its edges but no
      // table entry.
      const auto base_T_prev = transformations_to_base_map_.find(prev_tarnel_id);
      if (base_T_prev != transformations_to_base_map_.end()) {
        const auto iterator_bool =
            transformations_to_base_map_.emplace(tarnel_id, base_T_prev->second * prev_T_tarnel);
        CHECK(iterator_bool.second);
      }
    }
  }
  tarnel_graph_.emplace(tarnel_id, std::move(tarnel_node));
  // The last element is the active map for the merge, which also requires the history and the
  // graph to have equal sizes.
  map_history_buffer_.push_back(map);
  LOG(INFO) << "Added Tarnel into multi_map_manager: " << tarnel_id;
}

void MultiMapManager::AddTimeBasedTransformation(const generic::UniqueId& previous_id,
                                                 const generic::UniqueId& next_id,
                                                 const Transformation& previous_T_next) {
  // The pair is ordered. TarnelIdPairHash gives (a, b) and (b, a) the same hash, but the key
  // comparison keeps them apart.
  const std::pair<generic::UniqueId, generic::UniqueId> tarnel_id_pair(previous_id, next_id);
  CHECK(time_based_transformation_.find(tarnel_id_pair) == time_based_transformation_.end());
  time_based_transformation_.emplace(tarnel_id_pair, previous_T_next);
  LOG(INFO) << "Added transformation of tarnel " << previous_id << " and " << next_id
            << " computed from VIO : " << previous_T_next << "into multi-map-manager database.";
}

size_t MultiMapManager::GetNumberOfTarnels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tarnel_graph_.size();
}

void MultiMapManager::GetMaps(std::vector<std::shared_ptr<map_structure::Map>>* maps) const {
  CHECK_NOTNULL(maps);
  std::lock_guard<std::mutex> lock(mutex_);
  *maps = map_history_buffer_;
}

bool MultiMapManager::IsTarnelConnectedWithBaseTarnel(const generic::UniqueId& map_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transformations_to_base_map_.count(map_id) != 0;
}

bool MultiMapManager::GetTransformationToBaseMap(const generic::UniqueId& map_id,
                                                 Transformation* base_T_tarnel) const {
  CHECK(map_id.IsValid());
  CHECK_NOTNULL(base_T_tarnel);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = transformations_to_base_map_.find(map_id);
  if (it != transformations_to_base_map_.end()) {
    *base_T_tarnel = it->second;
    return true;
  }
  // A stored map without a connection is a normal answer and logs nothing. The output stays as it
  // was whenever false is returned.
  if (tarnel_graph_.count(map_id) == 0) {
    LOG(ERROR) << "Map " << map_id << " is not in the multi-map database.";
  }
  return false;
}

bool MultiMapManager::SetEcefToTarnelFromBaseMap(const generic::UniqueId& map_id) {
  Transformation base_T_tarnel;
  // This call takes mutex_ itself, so it must come before the lock below; std::mutex cannot be
  // locked twice by one thread.
  if (!GetTransformationToBaseMap(map_id, &base_T_tarnel)) return false;
  std::shared_ptr<map_structure::Map> base_map;
  std::shared_ptr<map_structure::Map> tarnel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared pointers keep both maps alive once mutex_ is released.
    base_map = map_history_buffer_.front();
    tarnel = generic::GetValueOrDie(tarnel_graph_, map_id).tarnel;
  }
  // Loop detection reads a map's earth-centred transformation under the map's own lock; that
  // lock is never taken inside mutex_.
  Transformation ecef_T_base;
  {
    // This lock must end before the next one starts: when map_id is the base map, both are the
    // same mutex and nesting them would deadlock.
    std::lock_guard<std::mutex> lock(base_map->mutex());
    base_map->GetEcefToTarnel(&ecef_T_base);
  }
  std::lock_guard<std::mutex> lock(tarnel->mutex());
  tarnel->SetEcefToTarnel(ecef_T_base * base_T_tarnel);
  return true;
}

}  // namespace visual_inertial_wls
