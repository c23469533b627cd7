/*
 * Feeds paired odometry and feature data into the mapping backend viwls_ and manages the life of
 * the maps it builds. ProcessData is the entry: a running status may first trigger a map split and
 * is then added to the current map, while any other status stores that map and resets the backend.
 * Finished maps go to multi_map_manager_, which links them to a base map; the Publish methods
 * report the linked maps and hand them on. The stopped_ flag, the pose pair of the last keyframe
 * and the image buffers carry state between calls.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"

#include <algorithm>
#include <utility>

#include "base/commandlineflags/commandlineflags.h"
#include "base/logging/logging.h"
#include "base/statistics/statistics.h"
#include "perception/map_data/map_structure/map_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

// These flags are defined elsewhere. The two minimum counts matter only when the deterministic
// split is on.
DECLARE_bool(VIWLS_deterministic_map_split);
DECLARE_uint64(VIWLS_min_keyframes_for_map_split);
DECLARE_uint64(VIWLS_min_landmarks_for_map_split);

namespace visual_inertial_wls {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

Transformation OdometryPose(const engine_data::VioStatus& vio_status) {
  return Transformation(vio_status.state.orientation, vio_status.state.position);
}

// Reset times and map durations use this sum, while image buffer lookups use the bare
// state.timestamp.
double StatusTime(const engine_data::VioStatus& vio_status) {
  return vio_status.state.timestamp + vio_status.state.t_s;
}

// Keyframes of the map not marked as marginalised (the mark can outlive a removed keyframe).
size_t NumNonMarginalizedKeyframes(const map_structure::Map& map) {
  // Takes no lock: callers hold map.mutex(). Subtracting the number of marks from the number of
  // keyframes could go wrong: with keyframes 1, 2, 3 and marks on 3 and on a removed 9, this loop
  // gives 2 where the subtraction gives 1.
  size_t count = 0;
  for (const auto& entry : map.keyframes()) {
    if (!map.IsKeyframeMarginalized(entry.first)) ++count;
  }
  return count;
}

void LogMemoryStop(int32_t memory_kb) {
  LOG(WARNING) << "The used RAM memory size by current process is " << memory_kb
               << " kb which is greater than the threshold, so stop online mapping.";
}

}  // namespace

DataManager::DataManager(
    const MappingConfig& config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
    const std::vector<int32_t>& camera_ids, const engine_data::DatasetId& dataset_id)
    : mapping_config_(config),
      online_mapping_config_(config.viwls_config.online_mapping_config),
      data_manager_config_(config.data_manager_config),
      map_life_cycle_config_(config.map_life_cycle_config),
      data_filter_(std::make_shared<DataFilter>()),
      camera_ids_(camera_ids) {
  published_map_content_.max_load_factor(1.0f);
  LOG(INFO) << "Mapping Config: \n" << mapping_config_;
  viwls_ = VisualInertialWLS::Create(camera_ids_, data_manager_config_.visualization_enabled,
                                     config.viwls_config, std::move(calibration_provider),
                                     loop_closure_file_provider, dataset_id);
  multi_map_manager_ = std::make_unique<MultiMapManager>(
      config.multi_map_manager_config, config.viwls_config.wls_options,
      config.viwls_config.map_landmark_config, loop_closure_file_provider);
}

// Defined where the full backend types are included, so that the owned objects are destroyed as
// complete types.
DataManager::~DataManager() = default;

int32_t DataManager::ReadProcessMemoryKb() const {
  // VmRSS is the resident set in the Linux process status file, so the limit applies to physical
  // memory in use and not to reserved address space.
  return GetProcessMemoryKb("VmRSS", process_status_path_);
}

// The order of the steps matters: faulted states leave early, a split happens before the frame is
// added so that the frame goes to the backend after its reset, and the stop state is tested last
// because adding the frame can change it. Both pointers must be non-null, and calls made once
// stopped_ is set return without effect.
void DataManager::ProcessData(
    const std::shared_ptr<const engine_data::VioStatus>& vio_status,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks_ptr) {
  CHECK(vio_status);
  CHECK(feature_tracks_ptr);
  if (stopped_.load(std::memory_order_acquire)) return;
  CHECK(!last_optimization_performed_.load(std::memory_order_acquire))
      << "Cannot keep processing data once final optimization has started";
  const engine_data::VioStatus& status = *vio_status;

  // A running odometry keeps its frame; anything else means it faulted or is restarting.
  if (status.running_state != engine_data::kRunning) {
    const int32_t memory_kb = ReadProcessMemoryKb();
    // Memory exactly at the limit still counts as acceptable, and enable_lite_com overrides the
    // limit altogether, so such a configuration resets but does not stop here.
    if (memory_kb <= data_manager_config_.max_memory_kb ||
        mapping_config_.viwls_config.wls_options.enable_lite_com) {
      HandleVioReset(StatusTime(status));
    } else {
      LogMemoryStop(memory_kb);
      StopOnlineMapping();
    }
    return;
  }
  // Arms the next reset: HandleVioReset stores a map only if a running frame has arrived since the
  // previous one.
  has_data_since_reset_.store(1, std::memory_order_release);

  if (map_life_cycle_config_.enable_time_base_map_split) {
    // The deterministic split depends on map size alone and not on solver speed, so timing does
    // not influence where it falls. Both thresholds have to be reached.
    if (FLAGS_VIWLS_deterministic_map_split) {
      const std::shared_ptr<map_structure::Map> map = viwls_->GetCurrentMap();
      bool too_large = false;
      if (map != nullptr) {
        // The lock must end before SaveAndResetMap, which reaches StoreActiveMap and locks the
        // same map's mutex again; holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(map->mutex());
        too_large = NumNonMarginalizedKeyframes(*map) >= FLAGS_VIWLS_min_keyframes_for_map_split &&
                    map->GetNumPointLandmarks() >= FLAGS_VIWLS_min_landmarks_for_map_split;
      }
      if (too_large) {
        LOG(INFO) << "The problem grew too large, saving and reseting the map.";
        statistics::StatsCollector("VIWLS_num_map_splits_due_to_slow_solves").IncrementOne();
        SaveAndResetMap(status);
      }
    } else if (viwls_->IsOnlineMappingSlow() &&
               !mapping_config_.viwls_config.wls_options.enable_lite_com) {
      const int32_t memory_kb = ReadProcessMemoryKb();
      if (memory_kb <= data_manager_config_.max_memory_kb) {
        LOG(INFO) << "VIWLS too slow, saving and reseting the map.";
        statistics::StatsCollector("VIWLS_num_map_splits_due_to_slow_solves").IncrementOne();
        SaveAndResetMap(status);
      } else {
        LogMemoryStop(memory_kb);
        // There is no return here: the frame still goes through RunViwlsOperations, which takes
        // the stop state anew from viwls_.
        StopOnlineMapping();
      }
    }
  }

  // Zero means not set yet, so the first running frame fixes the start that first_map_duration_ is
  // measured from.
  if (first_frame_time_ == 0.0) first_frame_time_ = StatusTime(status);

  const bool added = RunViwlsOperations(vio_status, feature_tracks_ptr);
  if (added && data_manager_config_.visualization_enabled) {
    RunVisualizationOperations(feature_tracks_ptr);
  } else {
    // EraseOldImages does not lock by itself. This branch also runs for frames the backend did not
    // add, so their images do not pile up.
    std::lock_guard<std::mutex> lock(image_buffer_mutex_);
    EraseOldImages(status.state.timestamp);
  }

  // Once stopped, buffered images and records have no further use. The inner scope releases the
  // image mutex before the filter takes its own, so the two are not held together here.
  if (stopped_.load(std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> lock(image_buffer_mutex_);
      mono_image_buffer_.clear();
      stereo_image_buffer_.clear();
    }
    data_filter_->Clear();
    data_filter_->Stop();
  }
}

void DataManager::OnStructureBasedRelocalization(
    std::shared_ptr<const map_transport::StructureBasedRelocalizationData> relocalization_data) {
  viwls_->UpdateRelocalizationStatistics(relocalization_data);
}

void DataManager::HandleVioReset(double timestamp) {
  // Runs for each non-running status, even when no data came since the last reset; the steps after
  // the flag test run once per stretch of running frames. Statuses running, faulted, faulted
  // therefore store one map, not two.
  viwls_->map_manager()->DropImuMeasurementsBefore(timestamp);
  if (has_data_since_reset_.load(std::memory_order_acquire) == 0) return;
  has_data_since_reset_.store(0, std::memory_order_release);
  LOG(INFO) << "Mapping backend detected fault.";
  {
    std::lock_guard<std::mutex> lock(image_buffer_mutex_);
    mono_image_buffer_.clear();
  }
  LOG(INFO) << "Saving current map to map buffer.";
  StoreActiveMap();
  // Zero means no map has ended yet, so only the first reset or split records a duration. With a
  // first frame at 100.0 and a reset at 160.0 it stays 60.0 from then on.
  if (first_map_duration_.load(std::memory_order_acquire) == 0.0) {
    first_map_duration_.store(timestamp - first_frame_time_, std::memory_order_release);
  }
}

void DataManager::StopOnlineMapping() {
  // Setting the flag alone would not last, because RunViwlsOperations overwrites it with
  // viwls_->IsStopped(); the backend has to be stopped as well. The current map is neither stored
  // nor reset here.
  stopped_.store(true, std::memory_order_release);
  viwls_->Stop();
}

bool DataManager::RunViwlsOperations(
    const std::shared_ptr<const engine_data::VioStatus>& vio_status,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks_ptr) {
  const bool added = viwls_->ProcessNewVisualInertialData(vio_status, feature_tracks_ptr);
  // Read even when the frame was not added, since the backend can stop by itself and ProcessData
  // relies on this flag for its cleanup.
  stopped_.store(viwls_->IsStopped(), std::memory_order_release);
  if (!added) return false;

  const bool stopped = stopped_.load(std::memory_order_acquire);
  const bool send = viwls_->IsMapUpdated() && online_mapping_config_.enable_online_viwls;
  // A stop publishes a new optimized map even when the online mode is off or the map was not
  // updated in this call, so the last result is still handed out. The status messages further down
  // need the online condition.
  if ((send || stopped) && viwls_->HasNewOptimizedMap()) {
    const std::shared_ptr<map_structure::Map> map = viwls_->GetCurrentMap();
    // The map is handed to the multi-map manager before the callback, because
    // PrepareMapsForLocalizer can offer it only if the manager can link it to the base map.
    if (map != nullptr) multi_map_manager_->AddTarnel(map);
    CHECK(publish_maps_callback_);
    publish_maps_callback_();
  }
  if (send && viwls_->HasNewOptimizedMap()) {
    PublishSparseMappingStatus();
    PublishViwlsStatus();
  }

  const std::shared_ptr<map_structure::Map> map = viwls_->GetCurrentMap();
  if (map != nullptr) {
    std::lock_guard<std::mutex> lock(map->mutex());
    // Both poses are taken from the same frame, and only if that frame became a keyframe.
    // SaveAndResetMap combines them into the link between two maps, so they and the map id must be
    // updated together.
    if (map->HasKeyframe(vio_status->state.frame_id)) {
      last_keyframe_map_pose_ = map->GetKeyframe(vio_status->state.frame_id)->G_T_I;
      last_vio_pose_ = OdometryPose(*vio_status);
      map_id_prev_ = map->GetId();
    }
  }
  return true;
}

void DataManager::RunVisualizationOperations(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks_ptr) {
  CHECK(!feature_tracks_ptr->feature_measurements.empty());
  const engine_data::FeatureMeasurements& frame = feature_tracks_ptr->feature_measurements.front();
  // Display data goes out in both modes; the loop closure part below is skipped in online mode.
  PublishViwlsData();
  if (online_mapping_config_.enable_online_viwls) return;
  // Held to the end of the method, so the loop closure callback runs under it and must not enter
  // code that takes the image buffer mutex.
  std::lock_guard<std::mutex> lock(image_buffer_mutex_);
  if (!viwls_->HasLoopClosure()) return;
  const std::shared_ptr<LoopClosureVisualizationData> data = viwls_->GetLoopClosureData();
  GetImagePtrFromClaimCheckBuffer(frame.id, frame.timestamp);
  if (loop_closure_visualization_callback_ && data != nullptr) {
    loop_closure_visualization_callback_(data);
  }
}

// Compares timestamps exactly and returns end() when none is equal. The caller must hold
// image_buffer_mutex_, and the iterator is good only until the buffer changes.
std::deque<DataManager::ImageClaimCheck>::iterator DataManager::GetImagePtrFromClaimCheckBuffer(
    const generic::UniqueId& keyframe_id, double timestamp) {
  return std::find_if(mono_image_buffer_.begin(), mono_image_buffer_.end(),
                      [&](const ImageClaimCheck& claim) {
                        return claim.metadata() != nullptr &&
                               claim.metadata()->timestamp == timestamp;
                      });
}

void DataManager::EraseOldImages(double timestamp) {
  const auto erase = [timestamp](auto* buffer, auto metadata_of) {
    const auto found = std::find_if(buffer->begin(), buffer->end(), [&](const auto& entry) {
      const auto& metadata = metadata_of(entry);
      return metadata != nullptr && metadata->timestamp == timestamp;
    });
    // Entries without metadata cannot be the match, but they go too if they lie before it.
    if (found != buffer->end()) buffer->erase(buffer->begin(), found + 1);
  };
  if (camera_ids_.size() == 2) {
    // With two cameras the images are kept as pairs, and the first image's metadata dates the
    // whole pair.
    erase(&stereo_image_buffer_,
          [](const ImageClaimCheckPair& pair) { return pair.first.metadata(); });
  } else {
    erase(&mono_image_buffer_, [](const ImageClaimCheck& claim) { return claim.metadata(); });
  }
}

// ---- Map life cycle -------------------------------------------------------------------------

void DataManager::StoreActiveMap() {
  // This pointer keeps the map alive across viwls_->Reset(). FinishMap has to run before the reset
  // because it works on the backend's current map, and the map joins the multi-map manager after
  // that optimization.
  const std::shared_ptr<map_structure::Map> map = viwls_->GetCurrentMap();
  if (map != nullptr && !online_mapping_config_.enable_online_viwls) FinishMap();
  // The reset happens even without a map, so the backend starts anew in either case.
  viwls_->Reset();
  if (map == nullptr) return;
  multi_map_manager_->AddTarnel(map);
  size_t keyframes = 0, landmarks = 0;
  {
    std::lock_guard<std::mutex> lock(map->mutex());
    keyframes = NumNonMarginalizedKeyframes(*map);
    landmarks = map->GetNumPointLandmarks();
  }
  LOG(INFO) << "Generated map # " << multi_map_manager_->GetNumberOfTarnels() << ", ID "
            << map->GetId() << ", non-marginalized keyframes " << keyframes << ", landmarks "
            << landmarks;
}

// Needs a current map, which StoreActiveMap has checked. The full optimization comes first, so the
// published data and the calibration callback see its result.
void DataManager::FinishMap() {
  viwls_->OptimizeFullMap();
  viwls_->SetViwlsStage(kStageFullyOptimized);
  PublishViwlsData();
  PublishSparseMappingStatus();
  if (data_manager_config_.enable_online_calibration && calibration_map_callback_) {
    calibration_map_callback_(viwls_->GetCurrentMap());
  }
}

// Stores the current map and links it to its successor, so that a split, unlike an odometry reset,
// does not lose the relation between the two maps. This works because the odometry runs on across
// the split.
void DataManager::SaveAndResetMap(const engine_data::VioStatus& vio_status) {
  StoreActiveMap();
  if (first_map_duration_.load(std::memory_order_acquire) == 0.0) {
    first_map_duration_.store(StatusTime(vio_status) - first_frame_time_,
                              std::memory_order_release);
  }
  // The odometry frame expressed in the stored map, through the newest keyframe's two poses.
  const Transformation P = OdometryPose(vio_status);
  // P cancels out, which leaves the keyframe's map pose times the inverse of its odometry pose.
  // For plain shifts along one axis with map pose 10, odometry pose 8 and P = 9, this gives 10 +
  // (9 - 8) - 9 = 2, the same as 10 - 8.
  const Transformation T = last_keyframe_map_pose_ * (last_vio_pose_.Inverse() * P) * P.Inverse();
  // Must be read after StoreActiveMap has reset the backend; before that it would name the map
  // just stored, and the link would join a map to itself.
  const generic::UniqueId active_map_id = viwls_->GetMapId();
  CHECK(map_id_prev_ != active_map_id);
  multi_map_manager_->AddTimeBasedTransformation(map_id_prev_, active_map_id, T);
}

// ---- Publishing -----------------------------------------------------------------------------

void DataManager::PublishMaps() {
  std::vector<std::shared_ptr<map_structure::Map>> maps;
  // Preparation can merge maps and so change their transformations. It therefore comes before the
  // status and runs even when the maps are not sent.
  PrepareMapsForLocalizer(&maps);
  PublishSparseMappingStatus();
  if (online_mapping_config_.load_online_map_in_vio) SendMapsToLocalizer(maps);
}

// Fills the list with maps that can be placed through the base map, and may leave it empty.
// Merging is tried only if it is enabled, mapping has not stopped and the manager asks for it;
// otherwise the active map is the sole candidate. SetEcefToTarnelFromBaseMap doubles as the
// connection test, since its result decides whether a map is listed.
void DataManager::PrepareMapsForLocalizer(
    std::vector<std::shared_ptr<map_structure::Map>>* tarnels_to_send_to_localizer) {
  CHECK_NOTNULL(tarnels_to_send_to_localizer);
  tarnels_to_send_to_localizer->clear();
  const std::shared_ptr<map_structure::Map> active_map = viwls_->GetCurrentMap();
  if (active_map == nullptr) return;
  const generic::UniqueId active_id = active_map->GetId();
  const auto send_active_if_connected = [&]() {
    if (multi_map_manager_->SetEcefToTarnelFromBaseMap(active_id)) {
      tarnels_to_send_to_localizer->push_back(active_map);
      return true;
    }
    return false;
  };

  if (!map_life_cycle_config_.enable_multi_map_merging) {
    // Loop detection takes only maps placed in the base frame; a map after an odometry reset
    // has no link to it while merging is off.
    if (!send_active_if_connected()) {
      LOG(WARNING) << "Active map has not been added to multi-map manager yet.";
    }
    return;
  }
  if (stopped_.load(std::memory_order_acquire)) {
    // After a stop no merge is started, and an unconnected active map is left out without a
    // warning.
    send_active_if_connected();
    return;
  }
  if (!multi_map_manager_->NeedToMergeMaps()) {
    if (!send_active_if_connected()) {
      LOG(WARNING) << "Active map has not been added to multi-map manager yet.";
    }
    return;
  }

  const VisualInertialWLS::DistortionLuts& distortion_luts = viwls_->GetDistortionLuts();
  // The stage is set and published on both sides of MergeMaps, so the merging stage is announced
  // before the work starts and not after it.
  viwls_->SetViwlsStage(kStageMerging);
  PublishViwlsData();
  LOG(INFO) << "Start merging maps.";
  std::vector<std::shared_ptr<map_structure::Map>> merged;
  multi_map_manager_->MergeMaps(distortion_luts, &merged);
  viwls_->SetViwlsStage(kStageMerged);
  PublishViwlsData();
  for (const std::shared_ptr<map_structure::Map>& map : merged) {
    if (multi_map_manager_->SetEcefToTarnelFromBaseMap(map->GetId())) {
      tarnels_to_send_to_localizer->push_back(map);
    }
  }
  // If no merged map could be linked to the base, the active map is offered on its own, provided
  // it is connected.
  if (tarnels_to_send_to_localizer->empty()) send_active_if_connected();
}

// Sends each map with a list of changes, built from a per-map record of ids that earlier calls
// have seen. The maps must be non-null and connected to the base map, as those chosen by
// PrepareMapsForLocalizer are.
void DataManager::SendMapsToLocalizer(const std::vector<std::shared_ptr<map_structure::Map>>& maps) {
  for (const std::shared_ptr<map_structure::Map>& map : maps) {
    CHECK(map != nullptr);
    CHECK(multi_map_manager_->IsTarnelConnectedWithBaseTarnel(map->GetId()));
    // The first access for a map id creates an empty record, so a map not sent before reports its
    // keyframes as added in full.
    PublishedMapContent& content = published_map_content_[map->GetId()];
    if (content.keyframe_ids.empty()) {
      content.keyframe_ids.max_load_factor(1.0f);
      content.landmark_ids.max_load_factor(1.0f);
    }
    auto info = std::make_shared<localization::MapLoadingInformation>();
    info->map = map;
    {
      std::lock_guard<std::mutex> lock(map->mutex());
      std::vector<map_structure::DPtr<map_structure::Keyframe>> initial_keyframes;
      map_structure::GetInitialKeyframes(*map, &initial_keyframes);
      for (const auto& initial : initial_keyframes) {
        ForEachKeyframeInChain(initial, [&](const map_structure::DPtr<map_structure::Keyframe>& k) {
          // The insert succeeds once per id, so a keyframe is announced once even if several
          // chains reach it or the map is sent again.
          if (content.keyframe_ids.insert(k.GetId()).second) {
            info->keyframe_changes.push_back(
                {k.GetId(), localization::MapLoadingInformation::kAdded});
          }
        });
      }
      for (const auto& landmark : map->point_landmarks()) {
        const generic::UniqueId& id = landmark.GetId();
        const bool seen_before = !content.landmark_ids.insert(id).second;
        // Unlike keyframes, valid landmarks are reported as added on each call. A landmark valid
        // in the first call and invalid in the second yields kAdded, then kRemoved.
        if (landmark->is_valid) {
          info->landmark_changes.push_back({id, localization::MapLoadingInformation::kAdded});
        } else if (seen_before) {
          info->landmark_changes.push_back({id, localization::MapLoadingInformation::kRemoved});
        }
      }
    }
    // Called after the map's mutex is released, so the receiver can lock the map itself.
    if (map_update_publisher_) map_update_publisher_(info);
  }
}

// Reports the linked maps with their poses in the base map and the keyframes of those maps.
// Nothing is sent without a publisher, without a current map, or while the current map has no link
// to the base. Map mutexes are taken one at a time, so no two are held together here.
void DataManager::PublishSparseMappingStatus() {
  if (!sparse_mapping_status_publisher_) return;
  const std::shared_ptr<map_structure::Map> current_map = viwls_->GetCurrentMap();
  if (current_map == nullptr) return;
  const generic::UniqueId current_map_id = current_map->GetId();
  if (!multi_map_manager_->IsTarnelConnectedWithBaseTarnel(current_map_id)) return;
  Transformation base_T_tarnel;
  CHECK(multi_map_manager_->GetTransformationToBaseMap(current_map_id, &base_T_tarnel));

  engine_data::SparseMappingState state;
  state.status = 2;
  state.map_id = current_map_id;
  {
    std::lock_guard<std::mutex> lock(current_map->mutex());
    // The revision field carries the map type as a number, both here and in the per-map records.
    state.map_revision = static_cast<uint32_t>(current_map->GetMapType());
  }
  std::vector<std::shared_ptr<map_structure::Map>> maps;
  multi_map_manager_->GetMaps(&maps);
  // Eigen's allocator gives the stored transformations the alignment that fixed-size Eigen types
  // can require.
  std::vector<std::pair<std::shared_ptr<map_structure::Map>, Transformation>,
              Eigen::aligned_allocator<std::pair<std::shared_ptr<map_structure::Map>, Transformation>>>
      linked;
  size_t num_keyframes = 0;
  for (const std::shared_ptr<map_structure::Map>& map : maps) {
    Transformation base_T_map;
    // An unlinked map has no pose in the base map, so it is left out of both the transformation
    // list and the keyframe list.
    if (!multi_map_manager_->GetTransformationToBaseMap(map->GetId(), &base_T_map)) continue;
    engine_data::SparseMappingState::MapTransformation record;
    record.map_id = map->GetId();
    record.pose = base_T_map;
    {
      std::lock_guard<std::mutex> lock(map->mutex());
      record.map_revision = static_cast<uint32_t>(map->GetMapType());
      num_keyframes += NumNonMarginalizedKeyframes(*map);
    }
    state.map_transformations.push_back(record);
    linked.emplace_back(map, base_T_map);
  }
  StampedKeyframePoseVector poses;
  // Just a size estimate: the locks were released after counting, so a map may have changed before
  // its poses are collected below.
  poses.reserve(num_keyframes + linked.size());
  for (const auto& [map, base_T_map] : linked) {
    std::lock_guard<std::mutex> lock(map->mutex());
    CollectKeyframePoses(*map, base_T_map, 1, &poses);
  }
  state.map_keyframes.reserve(poses.size());
  for (const StampedKeyframePose& pose : poses) {
    engine_data::SparseMappingState::MapKeyframe keyframe;
    keyframe.timestamp = pose.timestamp;
    keyframe.id = pose.keyframe_id;
    keyframe.base_frame_id = pose.base_frame;
    keyframe.target_frame_id = pose.target_frame;
    keyframe.pose = pose.pose;
    state.map_keyframes.push_back(keyframe);
  }
  sparse_mapping_status_publisher_(state);
}

void DataManager::PublishViwlsStatus() {
  if (!viwls_status_publisher_) return;
  engine_data::ViwlsStatus status;
  viwls_->FillViwlsStatus(&status);
  viwls_status_publisher_(status);
}

void DataManager::PublishViwlsData() {
  auto data = std::make_shared<engine_data::ViwlsData>();
  viwls_->CopyStatsForDisplay(data.get());
  data->number_of_maps = multi_map_manager_->GetNumberOfTarnels();
  // Stays 0.0 until the first map has ended through a reset or a split.
  data->time_to_first_reset = first_map_duration_.load(std::memory_order_acquire);
  viwls_data_publisher_(data);
}

}  // namespace visual_inertial_wls
