#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MULTI_MAP_MANAGER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MULTI_MAP_MANAGER_H_

// The maps of one session in a graph: each stored map is a node, an edge carries this_T_other,
// and the first map stored is the base map that every connected map is expressed in. The manager
// also merges the newest (active) map into the older ones by relocalising its keyframes against
// them and co-optimising the transformations.
//
//   MultiMapManager manager(CreateMultiMapManagerConfig(25, false), wls_options, landmark_config,
//                           &file_provider);
//   manager.AddTarnel(map);                                  // stored once it has 25 keyframes
//   manager.AddTimeBasedTransformation(map->GetId(), next->GetId(), map_T_next);
//   manager.AddTarnel(next);                                 // linked to `map` by the odometry
//   if (manager.NeedToMergeMaps()) manager.MergeMaps(distortion_tables, &changed);
//   Transformation base_T_next;
//   manager.GetTransformationToBaseMap(next->GetId(), &base_T_next);
//
// Thread use: one thread stores maps (AddTarnel, AddTimeBasedTransformation), another merges and
// publishes (NeedToMergeMaps, MergeMaps, SetEcefToTarnelFromBaseMap); the queries may come from
// either. The merge works on copies and holds the manager's lock only to take and apply them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/map_data/map_structure/tarnel_graph.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/merge_constraints.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_merge.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/camera_tables.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager_config.h"

namespace visual_inertial_wls {

// Same map state: equal convergence flags and the same neighbours with bit-identical 4 x 4
// transformations. The map pointers are not compared.
bool TarnelNodesEqual(const map_structure::TarnelNode& a, const map_structure::TarnelNode& b);

class MultiMapManager {
 public:
  using Transformation = geometry_toolbox::TypedTransformation<double>;
  using LocalizerFactory = std::function<std::shared_ptr<localization::LocalizerBase>(
      const loop_closure::LoopDetectorInitOptions&)>;

  // Intrinsics and extrinsics estimation is switched off in the manager's copy of `wls_options`
  // (with a WARNING each): merged maps must keep their calibration.
  MultiMapManager(const MultiMapManagerConfig& config,
                  const visual_inertial_optimization::WlsOptions& wls_options,
                  const visual_inertial_optimization::MapLandmarkConfig& map_landmark_config,
                  const loop_closure::LoopClosureFileProvider* lc_file_provider);
  MultiMapManager(const MultiMapManager&) = delete;
  MultiMapManager& operator=(const MultiMapManager&) = delete;

  // Stores a map once it has enough keyframes; a known or small map is ignored. The first map
  // stored is the base map; a later one is linked to the map stored before it when the odometry
  // transformation between the two was registered.
  void AddTarnel(const std::shared_ptr<map_structure::Map>& map);
  // previous_T_next across a map split. Each pair is registered once. Called on the thread that
  // stores maps, which is the only reader.
  void AddTimeBasedTransformation(const generic::UniqueId& previous_id,
                                  const generic::UniqueId& next_id,
                                  const Transformation& previous_T_next);

  size_t GetNumberOfTarnels() const;
  // In the order they were stored: base map first, active map last.
  void GetMaps(std::vector<std::shared_ptr<map_structure::Map>>* maps) const;
  bool IsTarnelConnectedWithBaseTarnel(const generic::UniqueId& map_id) const;
  // False for a map not connected to the base map (with an ERROR when it is not stored at all).
  bool GetTransformationToBaseMap(const generic::UniqueId& map_id,
                                  Transformation* base_T_tarnel) const;
  // Gives the map ecef_T_base * base_T_tarnel under the map's own lock; false when the map is not
  // connected to the base map.
  bool SetEcefToTarnelFromBaseMap(const generic::UniqueId& map_id);

  // Whether the active map still has to be merged: it has no neighbour, its transformations have
  // not settled, or some stored map is not connected to the base map.
  bool NeedToMergeMaps() const;
  // One merge attempt of the active map; `tarnels_changed_info_during_merge` receives the maps
  // whose graph nodes changed (nothing when the attempt did not merge).
  void MergeMaps(const visual_inertial_optimization::DistortionTables& distortion_luts,
                 std::vector<std::shared_ptr<map_structure::Map>>* tarnels_changed_info_during_merge);

  // Replaces how the older maps' relocalisers are made (a localization::Localizer by default).
  void SetLocalizerFactoryForTesting(LocalizerFactory factory) {
    localizer_factory_ = std::move(factory);
  }

 private:
  friend class MultiMapManagerPeer;

  struct TarnelIdPairHash {
    size_t operator()(const std::pair<generic::UniqueId, generic::UniqueId>& pair) const {
      const generic::UniqueIdHash hash;
      return hash(pair.first) ^ hash(pair.second);
    }
  };
  using TimeBasedTransformations =
      std::unordered_map<std::pair<generic::UniqueId, generic::UniqueId>, Transformation,
                         TarnelIdPairHash, std::equal_to<std::pair<generic::UniqueId, generic::UniqueId>>,
                         Eigen::aligned_allocator<std::pair<
                             const std::pair<generic::UniqueId, generic::UniqueId>, Transformation>>>;

  bool UpdateLocalizersAndMerge(
      bool check_query_budget, const generic::UniqueId& active_tarnel_id,
      const visual_inertial_optimization::DistortionTables& distortion_luts,
      const std::vector<std::shared_ptr<map_structure::Map>>& map_history_buffer,
      map_structure::TarnelGraph* tarnel_graph_ptr);
  bool PrepareQueryKeyframes(bool check_query_budget, int num_cameras_to_use,
                             const map_structure::Map& active_map,
                             multi_map_merging::KeyframeList* keyframes);
  void UpdateQueryResultPoses(const map_structure::Map& active_map);
  static bool IsTransformationConverged(const map_structure::TransformationMap& previous_neighbors,
                                        const map_structure::TransformationMap& neighbors);
  // Under mutex_.
  void UpdateTarnelGraph(
      const map_structure::TarnelGraph& merged_graph,
      std::vector<std::shared_ptr<map_structure::Map>>* tarnels_changed_info_during_merge);
  // Under mutex_.
  void UpdateTransformationLookupTable();
  static void UpdateActiveTarnel(const map_structure::Map& source, map_structure::Map* dest_map);

  const MultiMapManagerConfig config_;
  visual_inertial_optimization::WlsOptions wls_options_;
  const visual_inertial_optimization::MapLandmarkConfig map_landmark_config_;
  const loop_closure::LoopClosureFileProvider* const lc_file_provider_;

  mutable std::mutex mutex_;
  map_structure::TarnelGraph tarnel_graph_;
  std::vector<std::shared_ptr<map_structure::Map>> map_history_buffer_;
  // Used by the merge only, which runs on one thread.
  multi_map_merging::LocalizerMap tarnel_loop_detectors_;
  multi_map_merging::ConstraintStore constraints_;
  TimeBasedTransformations time_based_transformation_;
  map_structure::TransformationMap transformations_to_base_map_;
  generic::UniqueId last_query_tarnel_id_;
  double last_query_timestamp_ = 0.0;
  multi_map_merging::QueryResultStore all_query_results_;
  bool abort_merging_ = false;
  LocalizerFactory localizer_factory_;
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MULTI_MAP_MANAGER_H_
