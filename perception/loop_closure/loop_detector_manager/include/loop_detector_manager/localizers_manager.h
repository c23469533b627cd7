#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOCALIZERS_MANAGER_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOCALIZERS_MANAGER_H_

// One relocaliser per map handed over by the mapping, with the per-map alignment and tracking
// state that relocalisation keeps across queries.
//
//   localization::LocalizersManager manager(options, &file_provider, /*fill_map_gl_data=*/false);
//   manager.UpdateMap(*map_information);      // creates or incrementally updates the localizer
//   for (const generic::UniqueId& id : manager.GetMapIds()) {   // most recently localised first
//     localization::LocalizerBase& localizer = manager.GetLocalizer(id);
//     ...
//     manager.FillStructureBasedRelocalizationData(id, group, query_image, &camera_data);
//   }
//
// No lock of its own: the relocalisation manager holds its writer lock around UpdateMap and its
// reader lock around everything else.

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/map_loading_information.h"
#include "perception/map_data/map_structure/dptr.h"
#include "perception/map_data/map_structure/localization_summary_map.h"
#include "perception/map_data/map_transport/map_gl_data.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace map_structure {
class Keyframe;
}  // namespace map_structure

namespace localization {

// A localizer built from the options and initialised with the provider; dies when Init fails.
using LocalizerFactory = std::function<std::shared_ptr<LocalizerBase>(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& file_provider)>;

std::shared_ptr<LocalizerBase> CreateLocalizer(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& lc_file_provider);

class LocalizersManager {
 public:
  struct MapInfo {
    // True when ecef_T_tarnel is not the identity.
    bool is_ecef_T_tarnel_valid = false;
    geometry_toolbox::TypedTransformation<double> ecef_T_tarnel;
    // Learnt from the last localisation against the map; identity: never localised.
    geometry_toolbox::TypedTransformation<double> tarnel_T_vio;
    double last_localization_time = -1.0;  // seconds, odometry status clock
    int32_t num_map_optimizations = 0;
  };

  // `localizer_factory` defaults to CreateLocalizer. Dies on a null provider.
  LocalizersManager(std::shared_ptr<const loop_closure::LoopDetectorInitOptions> options,
                    const loop_closure::LoopClosureFileProvider* lc_file_provider,
                    bool fill_map_gl_data, LocalizerFactory localizer_factory = nullptr);
  LocalizersManager(const LocalizersManager&) = delete;
  LocalizersManager& operator=(const LocalizersManager&) = delete;

  bool HasLocalizer(const generic::UniqueId& map_id) const;
  bool HasAnyLocalizer() const { return !localizers_.empty(); }
  // Die when the map has no localizer.
  LocalizerBase& GetLocalizer(const generic::UniqueId& map_id);
  const LocalizerBase& GetLocalizer(const generic::UniqueId& map_id) const;
  // Die when the map was never updated.
  MapInfo& GetMapInfo(const generic::UniqueId& map_id);
  const MapInfo& GetMapInfo(const generic::UniqueId& map_id) const;

  // Maps localised at least once (non-identity tarnel_T_vio), most recently localised first.
  std::vector<generic::UniqueId> GetTrackedMapIds() const;
  // Every map, most recently localised first.
  std::vector<generic::UniqueId> GetMapIds() const;
  // Most recent last_localization_time first; every id must have a MapInfo.
  void SortMapIdsByLastLocalization(std::vector<generic::UniqueId>* maps) const;

  // Copy the map's (or any map's) rendering data; false, output untouched, when there is none.
  bool GetMapGLDataForMapId(const generic::UniqueId& map_id,
                            map_transport::MapGlData* gl_data) const;
  bool GetAnyMapGLData(map_transport::MapGlData* gl_data) const;

  // The projection of the first localizer, which it refers to without owning. Dies when there
  // is no localizer.
  loop_closure::DescriptorProjectionFunction GetDescriptorProjectionFunction() const;

  bool HasLandmarkIndex(int landmark_index, const generic::UniqueId& map_id) const;

  // Creates the map's localizer on its first update, then adds the new keyframes and applies
  // the landmark changes (removals first). Locks the map while reading it.
  void UpdateMap(const MapLoadingInformation& map_information);
  // The same with the map's lock already held by the caller.
  void UpdateLockedMap(const MapLoadingInformation& map_information);

  // Every camera of the keyframe with projected descriptors enters the localizer.
  void InsertKeyframe(const map_structure::Keyframe& keyframe,
                      const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle,
                      LocalizerBase* localizer) const;

  // The group's structure matches as the camera's 2D-3D data (all outliers, landmark positions
  // and covariances from the map's localizer). False, record untouched, without matches.
  bool FillStructureBasedRelocalizationData(
      const generic::UniqueId& map_id, const StructureMatchGroup& matches,
      const loop_closure::ProjectedImage& projected_image,
      map_transport::StructureBasedRelocalizationData::CameraData* sbr_data);

 private:
  std::shared_ptr<const loop_closure::LoopDetectorInitOptions> options_;
  const loop_closure::LoopClosureFileProvider* lc_file_provider_;
  bool fill_map_gl_data_;
  LocalizerFactory localizer_factory_;
  std::unordered_map<generic::UniqueId, std::shared_ptr<LocalizerBase>, generic::UniqueIdHash>
      localizers_;
  std::unordered_map<generic::UniqueId, map_transport::MapGlData, generic::UniqueIdHash>
      map_gl_data_;
  std::unordered_map<generic::UniqueId, MapInfo, generic::UniqueIdHash> map_infos_;
};

// The options fitted to a summary map: its descriptor dimensions and encoder ids, and the engine
// its compression needs, with the encoder ids that engine needs looked up.
loop_closure::LoopDetectorInitOptions AdjustOptionsForSummaryMap(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& lc_file_provider,
    const map_structure::LocalizationSummaryMap& summary_map);

// Prepares a stand-alone localizer for the summary map; `tarnel_id` receives the map's id.
void InitializeLocalizerForSummaryMap(
    const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map,
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& lc_file_provider, LocalizerBase* localizer,
    generic::UniqueId* tarnel_id);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOCALIZERS_MANAGER_H_
