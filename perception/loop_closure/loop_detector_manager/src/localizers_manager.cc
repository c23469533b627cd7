/*
 * Keeps one localizer per map and brings it up to date as maps change. An update finds the
 * localizer by map id, creating it through the factory the first time, then feeds it the added
 * keyframes, the landmark removals and the landmark updates, and last refreshes the map's MapInfo.
 * The localizers, the MapInfo records and the optional rendering data sit in separate containers
 * sharing the map id as key, and the lookup, sorting and relocalization methods read from them.
 * Two free functions at the end set up a localizer from a summary map instead, without going
 * through the manager.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/localizers_manager.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/map_data/map_structure/keyframe.h"
#include "perception/map_data/map_structure/map.h"

namespace localization {
namespace {

using LandmarkIdSet = std::unordered_set<generic::UniqueId, generic::UniqueIdHash>;

}  // namespace

// Default factory, used when the manager is constructed without one. A localizer whose Init fails
// ends the process, so callers do not get a half-initialized one back.
std::shared_ptr<LocalizerBase> CreateLocalizer(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& file_provider) {
  std::shared_ptr<LocalizerBase> localizer = Localizer::Create(options);
  const loop_closure::LoopClosureFileProvider* lc_file_provider = &file_provider;
  CHECK(localizer->Init(lc_file_provider));
  return localizer;
}

// The file provider is held as a raw pointer and passed to the factory whenever a new map arrives,
// so it must outlive the manager's updates. Null options are accepted here and rejected only when
// the first localizer has to be created.
LocalizersManager::LocalizersManager(
    std::shared_ptr<const loop_closure::LoopDetectorInitOptions> options,
    const loop_closure::LoopClosureFileProvider* lc_file_provider, bool fill_map_gl_data,
    LocalizerFactory localizer_factory)
    : options_(std::move(options)),
      lc_file_provider_(lc_file_provider),
      fill_map_gl_data_(fill_map_gl_data),
      localizer_factory_(localizer_factory ? std::move(localizer_factory)
                                           : LocalizerFactory(&CreateLocalizer)) {
  // CHECK_NOTNULL puts the variable's name into its message, so renaming this local changes the
  // text that the death test expects.
  const loop_closure::LoopClosureFileProvider* file_provider = lc_file_provider_;
  CHECK_NOTNULL(file_provider);
  localizers_.max_load_factor(1.0f);
}

bool LocalizersManager::HasLocalizer(const generic::UniqueId& map_id) const {
  return localizers_.count(map_id) != 0;
}

// Dies when the map id is unknown or its entry holds a null pointer; ask HasLocalizer first when
// the id may be absent. The reference is to the object the manager shares, not to a copy.
LocalizerBase& LocalizersManager::GetLocalizer(const generic::UniqueId& map_id) {
  const std::shared_ptr<LocalizerBase>& localizer_ptr = generic::GetValueOrDie(localizers_, map_id);
  CHECK(localizer_ptr);
  return *localizer_ptr;
}

const LocalizerBase& LocalizersManager::GetLocalizer(const generic::UniqueId& map_id) const {
  const std::shared_ptr<LocalizerBase>& localizer_ptr = generic::GetValueOrDie(localizers_, map_id);
  CHECK(localizer_ptr);
  return *localizer_ptr;
}

// Dies for an id without a record. Callers write last_localization_time and tarnel_T_vio through
// this reference, and those values later steer GetTrackedMapIds and the sort order.
LocalizersManager::MapInfo& LocalizersManager::GetMapInfo(const generic::UniqueId& map_id) {
  return generic::GetValueOrDie(map_infos_, map_id);
}

const LocalizersManager::MapInfo& LocalizersManager::GetMapInfo(
    const generic::UniqueId& map_id) const {
  return generic::GetValueOrDie(map_infos_, map_id);
}

// A map counts as tracked once its tarnel_T_vio differs from identity, which is the value a new
// record starts with. A map that was loaded but not yet aligned is therefore left out here and
// still returned by GetMapIds.
std::vector<generic::UniqueId> LocalizersManager::GetTrackedMapIds() const {
  std::vector<generic::UniqueId> ids;
  for (const auto& entry : localizers_) {
    if (!GetMapInfo(entry.first).tarnel_T_vio.IsIdentity()) ids.push_back(entry.first);
  }
  SortMapIdsByLastLocalization(&ids);
  return ids;
}

std::vector<generic::UniqueId> LocalizersManager::GetMapIds() const {
  std::vector<generic::UniqueId> ids;
  ids.reserve(localizers_.size());
  for (const auto& entry : localizers_) ids.push_back(entry.first);
  SortMapIdsByLastLocalization(&ids);
  return ids;
}

// Sorts newest first: times 5.0, 7.0 and -1.0 come out as 7.0, 5.0, -1.0. Ids being compared need
// a MapInfo, since GetMapInfo dies otherwise. Maps with equal times have no guaranteed order
// because std::sort is not stable.
void LocalizersManager::SortMapIdsByLastLocalization(std::vector<generic::UniqueId>* maps) const {
  CHECK_NOTNULL(maps);
  std::sort(maps->begin(), maps->end(),
            [this](const generic::UniqueId& a, const generic::UniqueId& b) {
              return GetMapInfo(a).last_localization_time > GetMapInfo(b).last_localization_time;
            });
}

// Returns false and leaves gl_data as it was when nothing is stored for the map, which is also the
// case when the manager was built without fill_map_gl_data.
bool LocalizersManager::GetMapGLDataForMapId(const generic::UniqueId& map_id,
                                             map_transport::MapGlData* gl_data) const {
  CHECK_NOTNULL(gl_data);
  const auto it = map_gl_data_.find(map_id);
  if (it == map_gl_data_.end()) return false;
  *gl_data = it->second;
  return true;
}

// Takes whatever entry the container yields first, so callers must not rely on which map it is
// when several are loaded.
bool LocalizersManager::GetAnyMapGLData(map_transport::MapGlData* gl_data) const {
  CHECK_NOTNULL(gl_data);
  if (map_gl_data_.empty()) return false;
  *gl_data = map_gl_data_.begin()->second;
  return true;
}

// Using the first localizer is enough because UpdateLockedMap builds them from the same options
// and file provider. The returned function captures a raw pointer, so it may be called only while
// that localizer is alive.
loop_closure::DescriptorProjectionFunction LocalizersManager::GetDescriptorProjectionFunction()
    const {
  CHECK(!localizers_.empty());
  const LocalizerBase* localizer = localizers_.begin()->second.get();
  return [localizer](const loop_closure::DescriptorRefs& descriptors,
                     Eigen::MatrixXf* projected_descriptors) {
    localizer->ProjectDescriptors(descriptors, projected_descriptors);
  };
}

// An unknown map gives false here, whereas GetLocalizer would die.
bool LocalizersManager::HasLandmarkIndex(int landmark_index,
                                         const generic::UniqueId& map_id) const {
  const auto it = localizers_.find(map_id);
  if (it == localizers_.end()) return false;
  return it->second->HasLandmarkIndex(landmark_index);
}

// Holds the map's mutex for the whole update. A caller that already owns the mutex must call
// UpdateLockedMap instead, because std::mutex cannot be locked twice by one thread. The null check
// comes first since taking the lock dereferences the map.
void LocalizersManager::UpdateMap(const MapLoadingInformation& map_information) {
  CHECK(map_information.map != nullptr);
  std::lock_guard<std::mutex> map_lock(map_information.map->mutex());
  UpdateLockedMap(map_information);
}

// Requires the caller to hold the map's mutex, as UpdateMap does. An update with no changes listed
// is valid and still refreshes the MapInfo.
void LocalizersManager::UpdateLockedMap(const MapLoadingInformation& map_information) {
  CHECK(map_information.map != nullptr);
  const map_structure::Map& map = *map_information.map;
  const generic::UniqueId map_id = map.GetId();
  // Runs only for the first update of a map; later updates reuse the localizer and what it has
  // gathered. A factory that returns null is caught by the check in GetLocalizer just below.
  if (localizers_.count(map_id) == 0) {
    CHECK(options_ != nullptr);
    localizers_[map_id] = localizer_factory_(*options_, *lc_file_provider_);
  }
  LocalizerBase& localizer = GetLocalizer(map_id);

  std::vector<generic::UniqueId> landmarks_to_remove;
  LandmarkIdSet landmarks_to_update;
  // Kinds other than removed and added put the landmark in neither list. If an added keyframe sees
  // such a landmark, it is treated as unlisted and removed.
  for (const MapLoadingInformation::Change& change : map_information.landmark_changes) {
    if (change.kind == MapLoadingInformation::kRemoved) {
      landmarks_to_remove.push_back(change.id);
    } else if (change.kind == MapLoadingInformation::kAdded) {
      landmarks_to_update.insert(change.id);
    }
  }

  if (fill_map_gl_data_) {
    map_transport::MapGlData& gl_data = map_gl_data_[map_id];
    gl_data.kind = 3;
    gl_data.UpdateFromMap(map, /*color_keyframes=*/false, /*draw_all_imu_constraints=*/true);
  }

  for (const MapLoadingInformation::Change& change : map_information.keyframe_changes) {
    // Other kinds of keyframe change have no effect on the localizer.
    if (change.kind != MapLoadingInformation::kAdded) continue;
    // A keyframe absent from the map is logged and skipped, and the remaining changes are still
    // applied.
    if (!map.HasKeyframe(change.id)) {
      LOG(ERROR) << "Map doesn't contain keyframe " << change.id;
      continue;
    }
    const map_structure::DPtr<map_structure::Keyframe> keyframe = map.GetKeyframe(change.id);
    InsertKeyframe(*keyframe, keyframe, &localizer);
    // Valid landmarks the keyframe sees and the update does not list leave the localizer.
    for (size_t camera = 0; camera < keyframe->GetNumCameras(); ++camera) {
      for (const map_structure::DPtr<map_structure::PointLandmark>& landmark :
           keyframe->GetVisualConstraints(camera).point_landmarks()) {
        // The order of the tests matters: the landmark is dereferenced only after it is known to
        // have a valid id and to be resident.
        if (!landmark.GetId().IsValid() || !landmark.IsResident() || !landmark->is_valid) {
          continue;
        }
        if (landmarks_to_update.count(landmark.GetId()) != 0) continue;
        // Nothing filters out repeats, so a landmark seen by two cameras or by two added keyframes
        // can appear in the removal list more than once.
        landmarks_to_remove.push_back(landmark.GetId());
      }
    }
  }

  // Removal has to follow the keyframe insertion, since the new images may bring in landmarks that
  // the update does not list. Updating last means that an id listed both as removed and as added
  // ends with the update.
  localizer.RemoveLandmarks(landmarks_to_remove);
  localizer.UpdateLandmarks(landmarks_to_update, map);

  // Creates the record on the first update. Later only the three map-derived fields are rewritten,
  // so last_localization_time and tarnel_T_vio survive. An identity ecef_T_tarnel is read as no
  // alignment being available.
  MapInfo& map_info = map_infos_[map_id];
  map_info.num_map_optimizations = map.GetUpdateCount();
  map.GetEcefToTarnel(&map_info.ecef_T_tarnel);
  map_info.is_ecef_T_tarnel_valid = !map_info.ecef_T_tarnel.IsIdentity();
}

// Adds one projected image per camera. Descriptors go through the target localizer's own
// projection, so they match what that localizer works with.
void LocalizersManager::InsertKeyframe(
    const map_structure::Keyframe& keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle,
    LocalizerBase* localizer) const {
  CHECK_NOTNULL(localizer);
  const loop_closure::DescriptorProjectionFunction projection =
      [localizer](const loop_closure::DescriptorRefs& descriptors,
                  Eigen::MatrixXf* projected_descriptors) {
        localizer->ProjectDescriptors(descriptors, projected_descriptors);
      };
  for (size_t camera = 0; camera < keyframe.GetNumCameras(); ++camera) {
    loop_closure::ProjectedImage projected_image;
    LandmarkPositions landmarks;
    loop_closure::FeatureProjection::ProjectKeyframeWithLandmarks(
        projection, keyframe, keyframe_handle.GetId(), static_cast<int>(camera),
        options_->verification_options.skip_bad_landmarks, &landmarks, &projected_image);
    // A camera that yields no projected descriptors adds no image.
    if (projected_image.projected_descriptors.cols() == 0) continue;
    // Chains the camera's extrinsics onto the keyframe's pose to get the pose of this camera.
    const geometry_toolbox::TypedTransformation<double> G_T_C =
        keyframe.G_T_I * keyframe.GetCamera(camera)->I_T_C;
    localizer->AddProjectedImageWithLandmarks(projected_image, G_T_C, landmarks);
  }
}

// Copies the data behind each match into arrays where position i belongs to match i. With no
// matches it returns false before writing anything or looking up the map; otherwise an unknown map
// id dies in GetLocalizer.
bool LocalizersManager::FillStructureBasedRelocalizationData(
    const generic::UniqueId& map_id, const StructureMatchGroup& matches,
    const loop_closure::ProjectedImage& projected_image,
    map_transport::StructureBasedRelocalizationData::CameraData* sbr_data) {
  CHECK_NOTNULL(sbr_data);
  const map_transport::StructureMatches& structure_matches = matches.structure_matches;
  if (structure_matches.empty()) return false;
  LocalizerBase& localizer = GetLocalizer(map_id);
  const int n = static_cast<int>(structure_matches.size());
  sbr_data->distorted_measurements.resize(2, n);
  sbr_data->undistorted_measurements.resize(2, n);
  sbr_data->feature_ids.assign(n, 0);
  sbr_data->landmark_ids.assign(n, -1);
  sbr_data->G_p_landmarks.resize(3, n);
  // Covariances lie side by side as 3x3 blocks, match i starting at column 3 * i. Three matches
  // need 9 columns, the last block filling columns 6 to 8.
  sbr_data->G_p_landmark_covariances.resize(3, 3 * n);
  sbr_data->inlier.assign(n, 0);
  sbr_data->has_valid_G_T_I_ransac = false;
  const bool rolling_shutter = projected_image.rolling_shutter_compensated != 0;
  if (rolling_shutter) {
    sbr_data->has_rolling_shutter_compensation = true;
    sbr_data->uncompensated_distorted_measurements.resize(2, n);
    sbr_data->uncompensated_undistorted_measurements.resize(2, n);
  }
  for (int i = 0; i < n; ++i) {
    const map_transport::StructureMatch& match = structure_matches[i];
    // Matches number the source keypoints, while the image's columns hold only the kept ones, so
    // the index is translated before any column is read. A match must refer to a kept keypoint.
    const int index = projected_image.GetProjectedImageIndex(match.keypoint_index);
    sbr_data->distorted_measurements.col(i) = projected_image.measurements.col(index);
    sbr_data->undistorted_measurements.col(i) = projected_image.measurements_normalized.col(index);
    sbr_data->feature_ids[i] = projected_image.feature_ids[index];
    sbr_data->G_p_landmarks.col(i) = localizer.GetLandmarkPosition(match.landmark_index);
    sbr_data->G_p_landmark_covariances.block<3, 3>(0, 3 * i) =
        localizer.GetLandmarkCovariance(match.landmark_index);
    sbr_data->landmark_ids[i] = match.landmark_index;
    if (rolling_shutter) {
      sbr_data->uncompensated_distorted_measurements.col(i) =
          projected_image.measurements_uncompensated.col(index);
      sbr_data->uncompensated_undistorted_measurements.col(i) =
          projected_image.measurements_normalized_uncompensated.col(index);
    }
  }
  return true;
}

// Starts from a copy of the base options, takes dimensions and ids from the summary map, then
// looks up the ids that the chosen engine still lacks. Dies when a required id is invalid or the
// engine is unknown.
loop_closure::LoopDetectorInitOptions AdjustOptionsForSummaryMap(
    const loop_closure::LoopDetectorInitOptions& base_options,
    const loop_closure::LoopClosureFileProvider& lc_file_provider,
    const map_structure::LocalizationSummaryMap& summary_map) {
  loop_closure::LoopDetectorInitOptions options = base_options;
  options.matching_engine_options.set_projected_descriptor_dimensions(
      summary_map.projected_descriptor_dimensionality);
  options.requested_projection_matrix_id_ = summary_map.projection_matrix_id;
  options.requested_product_quantizer_id_ = summary_map.product_quantizer_id;
  // Compressed maps force the product quantizer engine whatever the base options asked for.
  // Compression values outside the listed cases keep the base engine and skip these id checks.
  switch (summary_map.compression_type()) {
    case map_structure::LocalizationSummaryMap::kPQCompressed:
    case map_structure::LocalizationSummaryMap::LKCompressed:
      CHECK(options.requested_product_quantizer_id_.IsValid());
      options.loop_detector_engine = "inverted_multi_index_pq";
      break;
    case map_structure::LocalizationSummaryMap::kUncompressed:
      CHECK(options.requested_projection_matrix_id_.IsValid());
      break;
    default:
      break;
  }
  // Being a reference into options, this sees the engine name that the switch may just have
  // replaced.
  const std::string& engine = options.loop_detector_engine;
  const auto look_up_quantizer = [&]() {
    CHECK(options.requested_projection_matrix_id_.IsValid());
    options.requested_quantizer_id_ = lc_file_provider.GetQuantizerIdForProjectionMatrix(
        options.feature_descriptor, options.requested_projection_matrix_id_);
  };
  // This engine needs no quantizer id. The empty branch keeps it from reaching the fatal error at
  // the end of the chain.
  if (engine == "kd_tree") {
  } else if (engine == "inverted_multi_index") {
    if (!options.requested_quantizer_id_.IsValid()) look_up_quantizer();
  } else if (engine == "inverted_multi_index_pq") {
    // Without a product quantizer id the lookup goes from projection matrix to quantizer to
    // product quantizer, replacing any quantizer id from the base options. With one already given,
    // the quantizer id stays as it was.
    if (!options.requested_product_quantizer_id_.IsValid()) {
      look_up_quantizer();
      options.requested_product_quantizer_id_ = lc_file_provider.GetProductQuantizerIdForQuantizer(
          options.feature_descriptor, options.requested_quantizer_id_);
    }
  } else {
    LOG(FATAL) << "Invalid selection for loop-detector " << engine;
  }
  return options;
}

// Initializes the localizer with the adjusted options before loading the summary map into it, and
// reports the summary map's id through tarnel_id. A failing Init ends the process, so nothing is
// loaded into an uninitialized localizer.
void InitializeLocalizerForSummaryMap(
    const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map,
    const loop_closure::LoopDetectorInitOptions& base_options,
    const loop_closure::LoopClosureFileProvider& file_provider, LocalizerBase* localizer,
    generic::UniqueId* tarnel_id) {
  CHECK_NOTNULL(localizer);
  CHECK_NOTNULL(tarnel_id);
  CHECK(summary_map != nullptr);
  *tarnel_id = summary_map->map_id;
  const loop_closure::LoopDetectorInitOptions options =
      AdjustOptionsForSummaryMap(base_options, file_provider, *summary_map);
  const loop_closure::LoopClosureFileProvider* lc_file_provider = &file_provider;
  CHECK(localizer->Init(options, lc_file_provider));
  localizer->LoadSummaryMap(summary_map);
}

}  // namespace localization
