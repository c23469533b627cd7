/*
 * Decides for each odometry record whether it becomes a keyframe, and adds the chosen ones to the
 * map with their IMU, loop-closure and landmark-tracking constraints. ProcessNewData drives this:
 * it buffers IMU data, gets up to two keyframes from KeyframingStrategy, offers them to the
 * marginalization strategy and passes them in time order to ProcessKeyframe, which moves
 * last_keyframe_ forward. Motion and elapsed time are measured from that keyframe. A record that
 * adds little is skipped but remembered, since it may have to be built later. After a solve,
 * OnMapOptimized and UpdateLocalMapTracking bring the drift state and the tracked landmarks up to
 * date.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/map_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_utils.h"

namespace visual_inertial_wls {
namespace {

constexpr double kMotionTranslationSquared = 0.0036;      // (0.06 m)^2
constexpr double kLiteMotionTranslationSquared = 0.0144;  // (0.12 m)^2
constexpr double kMotionRotationDegrees = 5.0;
constexpr double kTimeKeyframeInterval = 1.0;
constexpr double kRadiansToDegrees = 57.29577951308232;
// The bound is inclusive for counted feature tracks, where 30 suffice, but strict for local map
// matches, where 31 are needed.
constexpr size_t kMinTrackedFeaturesToSkip = 30;
constexpr int kImuCalibrationId = 100;
constexpr uint64_t kLocalMapLandmarks = 1000;

// The absolute value makes a turn count the same in both directions: 0.1 and -0.1 rad both give
// 5.73 degrees, above kMotionRotationDegrees.
double RotationAngleDegrees(const Eigen::Vector4d& q) {
  return std::abs(geometry_toolbox::QuaternionToAngleAxis(q)(0)) * kRadiansToDegrees;
}

geometry_toolbox::TypedTransformation<double> OdometryPose(
    const engine_data::VioStatus& status_record) {
  return geometry_toolbox::TypedTransformation<double>(status_record.state.orientation,
                                                       status_record.state.position);
}

}  // namespace

// Members are initialised in the order the class declares them, so the null check in the first use
// of loop_closure_file_provider protects the later dereference only while local_map_tracking_ is
// declared before loop_closure_manager_. The NaN query time stands for no loop-closure query so
// far; ordered comparisons with it are false.
MapManager::MapManager(
    bool visualization_enabled, const MapFormulationConfig& map_formulation_config,
    const OnlineMappingConfig& online_mapping_config,
    const MapSparsifierConfig& map_sparsifier_config, const CameraEntries& cameras,
    std::shared_ptr<map_structure::Map> map,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
    const generic::UniqueId& dataset_id)
    : visualization_enabled_(visualization_enabled),
      map_formulation_config_(map_formulation_config),
      online_mapping_config_(online_mapping_config),
      map_sparsifier_config_(map_sparsifier_config),
      local_map_tracking_(
          CHECK_NOTNULL(loop_closure_file_provider)->GetOptions().verification_options, cameras,
          kLocalMapLandmarks, map_formulation_config.local_map_tracking_search_radius),
      loop_closure_manager_(*loop_closure_file_provider),
      landmark_associator_(std::move(map),
                           map_formulation_config.local_reprojection_error_threshold),
      calibration_provider_(std::move(calibration_provider)),
      cameras_(cameras),
      dataset_id_(dataset_id),
      last_loop_closure_query_time_(std::numeric_limits<double>::quiet_NaN()),
      loop_closure_data_(std::make_shared<LoopClosureVisualizationData>()) {
  motion_constraints_.max_load_factor(1.0f);
  map_tracked_feature_ids_.max_load_factor(1.0f);
  CHECK(calibration_provider_ != nullptr);
  CHECK(dataset_id_.IsValid());
  // This has to follow the null check on calibration_provider_. The IMU gets a fresh id once per
  // manager, and Reset keeps it, so keyframes of a new map refer to the same IMU entry.
  imu_ = ImuEntry(generic::UniqueIdGenerator::Instance()->Generate(),
                  std::make_shared<imu_toolbox::LinearImuModel>(
                      calibration_provider_->GetImuModel(kImuCalibrationId)));
  CreateMarginalizationStrategy();
}

MapManager::~MapManager() = default;

void MapManager::CreateMarginalizationStrategy() {
  // The external strategy gets the sum of both counts as one number, for example 5 + 10 = 15,
  // while the fixed one gets them separately, the retained count first. KeyframingStrategy sets
  // its marginalize flag only under this same option, so the flag can be raised only when the
  // external strategy is in use.
  if (map_formulation_config_.marginalize_spatially_close_keyframes) {
    marginalization_strategy_ =
        std::make_unique<visual_inertial_optimization::ExternalMarginalizationStrategy>(
            map_sparsifier_config_.marginalize_n_keyframes +
            map_sparsifier_config_.retain_n_keyframes);
  } else {
    marginalization_strategy_ =
        std::make_unique<visual_inertial_optimization::FixedMarginalizationStrategy>(
            map_sparsifier_config_.retain_n_keyframes,
            map_sparsifier_config_.marginalize_n_keyframes,
            map_sparsifier_config_.enable_debug_output);
  }
}

void MapManager::Reset(std::shared_ptr<map_structure::Map> map) {
  local_map_tracking_.Clear();
  imu_measurements_manager_.Reset();
  loop_closure_manager_.Clear();
  landmark_associator_.Reset(std::move(map));
  motion_constraints_.clear();
  map_updated_.store(false, std::memory_order_release);
  vio_drift_exceeded_ = false;
  loop_closure_drift_measured_ = false;
  has_loop_closure_ = false;
  num_loop_closure_constraints_.store(0, std::memory_order_relaxed);
  max_tracked_landmarks_per_camera_ = 0;
  last_loop_closure_query_time_ = std::numeric_limits<double>::quiet_NaN();
  // An empty last_keyframe_ sends the next record down the first-keyframe path, without any
  // motion, time or skip test.
  last_keyframe_.Reset();
  last_optimized_keyframe_.Reset();
  last_keyframe_vio_pose_ = geometry_toolbox::TypedTransformation<double>();
  last_optimized_vio_pose_ = geometry_toolbox::TypedTransformation<double>();
  skipped_last_vio_keyframe_ = false;
  skipped_status_record_.reset();
  skipped_feature_record_.reset();
  // A new object is made instead of clearing the old one, so whoever still holds the previous
  // shared pointer keeps its data unchanged.
  loop_closure_data_ = std::make_shared<LoopClosureVisualizationData>();
  map_tracked_feature_ids_.clear();
  updated_landmark_ids_.clear();
  removed_landmark_ids_.clear();
  // The strategy is built anew, so its window of keyframes from the old map does not carry over.
  CreateMarginalizationStrategy();
}

// Adds the state's t_s to its timestamp. Keyframe times must go through here, because they are
// compared with IMU timestamps and with the times of other keyframes.
double MapManager::StatusTime(const engine_data::VioStatus& status_record) {
  return status_record.state.timestamp + status_record.state.t_s;
}

// Takes the largest readout time of the cameras, so the IMU check in ProcessNewData holds for the
// slowest one. Without cameras it is 0.
double MapManager::RollingShutterReadoutTime() const {
  double readout = 0.0;
  for (const CameraEntry& camera : cameras_) {
    readout = std::max(readout, camera.second->camera_model().shutter_readout_time());
  }
  return readout;
}

MapManager::KeyframeEntries MapManager::ProcessNewData(
    const std::shared_ptr<const engine_data::VioStatus>& status_record,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record,
    bool run_pipeline, const std::shared_ptr<map_structure::Map>& map) {
  CHECK_NOTNULL(map.get());
  CHECK(status_record != nullptr);
  CHECK(feature_record != nullptr);
  // The measurements are buffered before any keyframe decision, because a later keyframe also
  // needs those that arrived with records that were not kept.
  if (feature_record->imu_measurements != nullptr) {
    imu_measurements_manager_.AddImuMeasurements(std::vector<engine_data::ImuMeasurement>(
        feature_record->imu_measurements->begin(), feature_record->imu_measurements->end()));
  }
  const double keyframe_timestamp = StatusTime(*status_record);
  const double rolling_shutter_readout_time = RollingShutterReadoutTime();
  // Minus infinity for an empty buffer makes the check below fail, and LatestTimestamp is not
  // asked for a measurement that does not exist.
  const double latest_imu_measurement_timestamp =
      imu_measurements_manager_.imu_measurements_buffer().empty()
          ? -std::numeric_limits<double>::infinity()
          : imu_measurements_manager_.LatestTimestamp();
  // IMU data must reach half a readout past the keyframe time: for time 10.0 and readout 0.03 the
  // latest measurement must be at 10.015 or later, otherwise the process aborts.
  CHECK_GE(latest_imu_measurement_timestamp,
           keyframe_timestamp + rolling_shutter_readout_time / 2.)
      << "IMU data not available up to the vio_status meassage.";

  has_loop_closure_ = false;
  MapTrackingConstraints map_tracking_constraints;
  bool marginalize_keyframe = false;
  KeyframeEntries constructed_keyframes =
      KeyframingStrategy(!last_keyframe_.IsResident(), status_record, feature_record, map,
                         &map_tracking_constraints, &marginalize_keyframe);
  CHECK_LE(constructed_keyframes.size(), 2u)
      << "We don't currently support constructing more than 2 keyframes at a time.";

  if (!constructed_keyframes.empty()) {
    std::vector<bool> should_insert_to_loop_closure;
    for (const KeyframeEntry& keyframe : constructed_keyframes) {
      if (run_pipeline) {
        CHECK(keyframe.IsResident());
        bool should_marginalize = false;
        // The strategy sees the keyframes in time order, before they enter the map. One that it
        // wants marginalized is kept out of the loop-closure index, whereas without run_pipeline
        // each keyframe goes in.
        marginalization_strategy_->AddKeyframe(keyframe, marginalize_keyframe,
                                               &should_marginalize);
        should_insert_to_loop_closure.push_back(!should_marginalize);
      } else {
        should_insert_to_loop_closure.push_back(true);
      }
    }
    CHECK(constructed_keyframes.size() == should_insert_to_loop_closure.size());
    // Two keyframes mean that the first comes from the record skipped earlier. It goes in without
    // IMU measurements or matches, and its time becomes the previous timestamp before measurements
    // are collected for the second. ProcessKeyframe lowers the skip flag but leaves the skipped
    // records set, so the references passed here stay valid.
    if (constructed_keyframes.size() == 2) {
      ProcessKeyframe(should_insert_to_loop_closure[0], *skipped_status_record_,
                      *skipped_feature_record_, engine_data::ImuMeasurementVector(),
                      MapTrackingConstraints(), constructed_keyframes[0], map);
      imu_measurements_manager_.set_previous_timestamp(constructed_keyframes[0]->timestamp);
    }
    imu_measurements_manager_.CollectUntil(keyframe_timestamp);
    // A copy is taken because ProcessKeyframe clears the collected measurements before it returns.
    const engine_data::ImuMeasurementVector intermediate =
        imu_measurements_manager_.collected_imu_measurements();
    ProcessKeyframe(should_insert_to_loop_closure.back(), *status_record, *feature_record,
                    intermediate, map_tracking_constraints, constructed_keyframes.back(), map);
    // Sets the baseline for the next skip decision: the match count of the camera with the most
    // matches. Lists of 80 and 50 give 80, so ShouldSkipKeyframe will compare with 40. A keyframe
    // built without tracking sets it to 0.
    max_tracked_landmarks_per_camera_ = 0;
    for (const auto& matches : map_tracking_constraints) {
      max_tracked_landmarks_per_camera_ =
          std::max<uint64_t>(max_tracked_landmarks_per_camera_, matches.size());
    }
  } else if (skipped_last_vio_keyframe_ && skipped_status_record_ != nullptr &&
             last_keyframe_.IsResident() &&
             StatusTime(*skipped_status_record_) - last_keyframe_->timestamp >
                 max_skipped_keyframe_interval_) {
    CHECK(skipped_last_vio_keyframe_);
    // Here the current record was itself just skipped, and it lies far enough from the last
    // keyframe to be built later as a keyframe of its own. That keyframe is added without IMU
    // measurements, so the data up to its time can go, which also keeps the buffer from growing
    // while skipping continues.
    imu_measurements_manager_.TrimBufferUpTo(keyframe_timestamp);
    imu_measurements_manager_.set_previous_timestamp(keyframe_timestamp);
  }
  return constructed_keyframes;
}

void MapManager::ProcessKeyframe(
    bool insert_to_loop_closure, const engine_data::VioStatus& status_record,
    const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
    const engine_data::ImuMeasurementVector& intermediate_imu_measurements,
    const MapTrackingConstraints& map_tracking_constraints, const KeyframeEntry& keyframe,
    const std::shared_ptr<map_structure::Map>& map) {
  CHECK(keyframe.IsResident()) << "'keyframe' Must be non NULL";
  CHECK_NOTNULL(map.get());
  MotionConstraint motion_constraint;
  // Parallax is relative to an earlier keyframe, so for the first one, or with online solving
  // switched off, the constraint keeps its defaults and its keyframe handle stays empty.
  if (last_keyframe_.IsResident() && online_mapping_config_.enable_online_viwls) {
    motion_constraint.low_parallax = feature_record.statistics.low_parallax != 0;
    motion_constraint.zero_parallax = feature_record.statistics.zero_parallax != 0;
    motion_constraint.keyframe = keyframe;
  }
  // Loop closures are queried before the insertion because AddToMap takes the resulting
  // constraints together with the keyframe.
  const LoopClosureConstraints image_to_image_constraints =
      QueryLoopClosures(map, insert_to_loop_closure, keyframe);
  has_loop_closure_ = !image_to_image_constraints.empty();
  AddToMap(keyframe, intermediate_imu_measurements, motion_constraint, image_to_image_constraints,
           map_tracking_constraints, map);
  // This must come before last_keyframe_ is assigned, since the empty handle is what marks the
  // first keyframe.
  if (!last_keyframe_.IsResident()) AttachRollingShutterImu(*map, keyframe);
  last_keyframe_ = keyframe;
  // The raw odometry pose is stored beside the keyframe, so motion is measured between odometry
  // poses and a correction of the map pose does not count as motion.
  last_keyframe_vio_pose_ = OdometryPose(status_record);
  skipped_last_vio_keyframe_ = false;
  imu_measurements_manager_.ClearCollected();
  imu_measurements_manager_.SetId(status_record.state.frame_id);
}

MapManager::KeyframeEntries MapManager::KeyframingStrategy(
    bool first, const std::shared_ptr<const engine_data::VioStatus>& status_record,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record,
    const std::shared_ptr<map_structure::Map>& map,
    MapTrackingConstraints* map_tracking_constraints, bool* marginalize_keyframe) {
  CHECK(map_tracking_constraints != nullptr);
  CHECK(marginalize_keyframe != nullptr);
  *marginalize_keyframe = false;
  KeyframeEntries keyframes;
  if (first) {
    keyframes.emplace_back();
    // The keypoint outputs are null because there is no tracking for the first keyframe.
    ConstructKeyframe(true, *map, *status_record, *feature_record, &keyframes.back(), nullptr,
                      nullptr);
    return keyframes;
  }
  const geometry_toolbox::TypedTransformation<double> I_last_T_I =
      last_keyframe_vio_pose_.Inverse() * OdometryPose(*status_record);
  const bool motion = IsMotionKeyframe(I_last_T_I);
  const bool time = IsTimeKeyframe(StatusTime(*status_record));
  if (!motion && !time) {
    CHECK(!skipped_last_vio_keyframe_) << "skipped_last_vio_keyframe_ should be false here.";
    return keyframes;
  }
  keyframes.emplace_back();
  // This reference is valid only until the insert near the end of the function, which shifts the
  // elements of the vector. It must not be used after that.
  KeyframeEntry& entry = keyframes.back();
  if (motion) {
    Matrix2XdVector undistorted, rolling_shutter;
    ConstructKeyframe(false, *map, *status_record, *feature_record, &entry, &undistorted,
                      &rolling_shutter);
    if (map_formulation_config_.enable_local_map_tracking &&
        online_mapping_config_.enable_online_viwls) {
      RunLocalMapTracking(*map, entry, undistorted, rolling_shutter, map_tracking_constraints);
    }
  } else {
    // A keyframe that is due only by time is dropped when enough known landmarks are still
    // tracked. The check may build the keyframe to run its own tracking and leaves it in `entry`.
    if (ShouldSkipKeyframe(false, *status_record, *feature_record, map, &entry,
                           map_tracking_constraints)) {
      skipped_last_vio_keyframe_ = true;
      // Each skip overwrites the record before it, so only the latest skipped one can be built
      // later.
      skipped_status_record_ = status_record;
      skipped_feature_record_ = feature_record;
      return {};
    }
    // Builds the keyframe only if the skip check decided without one, so it is not constructed
    // twice.
    if (!entry.IsResident()) {
      ConstructKeyframe(false, *map, *status_record, *feature_record, &entry, nullptr, nullptr);
    }
  }
  if (map_formulation_config_.enable_spatial_keyframing &&
      IsSpatiallyCloseToMap(*map, *status_record)) {
    // Where the map already covers the place, the record is either skipped or kept with a request
    // to marginalize it, depending on the configuration.
    if (!map_formulation_config_.marginalize_spatially_close_keyframes) {
      skipped_last_vio_keyframe_ = true;
      skipped_status_record_ = status_record;
      skipped_feature_record_ = feature_record;
      return {};
    }
    *marginalize_keyframe = true;
  }
  // When the latest skipped record is too far in time from the last keyframe, it is built as well,
  // to break up the gap. It goes to the front because ProcessNewData treats the first of two
  // keyframes as the skipped one.
  if (skipped_last_vio_keyframe_ && skipped_status_record_ != nullptr &&
      StatusTime(*skipped_status_record_) - last_keyframe_->timestamp >
          max_skipped_keyframe_interval_) {
    keyframes.insert(keyframes.begin(), KeyframeEntry());
    ConstructKeyframe(false, *map, *skipped_status_record_, *skipped_feature_record_,
                      &keyframes.front(), nullptr, nullptr);
  }
  return keyframes;
}

bool MapManager::IsMotionKeyframe(
    const geometry_toolbox::TypedTransformation<double>& I_last_T_I) const {
  // The larger threshold yields fewer keyframes: a move of 0.08 m squares to 0.0064, which exceeds
  // 0.0036 but not 0.0144.
  const double translation_threshold = online_mapping_config_.enable_lite_com
                                           ? kLiteMotionTranslationSquared
                                           : kMotionTranslationSquared;
  return I_last_T_I.translation().squaredNorm() > translation_threshold ||
         RotationAngleDegrees(I_last_T_I.quaternion()) > kMotionRotationDegrees;
}

bool MapManager::IsTimeKeyframe(double timestamp) const {
  return last_keyframe_.IsResident() &&
         timestamp - last_keyframe_->timestamp > kTimeKeyframeInterval;
}

bool MapManager::ShouldSkipKeyframe(
    bool first, const engine_data::VioStatus& status_record,
    const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
    const std::shared_ptr<map_structure::Map>& map, KeyframeEntry* keyframe,
    MapTrackingConstraints* map_tracking_constraints) {
  if (!online_mapping_config_.enable_online_viwls) return false;
  const double half = static_cast<double>(max_tracked_landmarks_per_camera_) * 0.5;
  std::vector<size_t> num_llc_from_feature_tracks;
  for (size_t c = 0; c < cameras_.size(); ++c) {
    size_t count = 0;
    if (c < feature_record.feature_measurements.size()) {
      for (int32_t id : feature_record.feature_measurements[c].feature_ids) {
        // The lookup adds 1 for a feature that the last tracking run matched to a landmark. It is
        // cheap, since it needs no keyframe and no projection, and therefore comes first.
        count += map_tracked_feature_ids_.count(id);
      }
    }
    num_llc_from_feature_tracks.push_back(count);
  }
  // With a baseline of 80, half is 40: a camera with 45 known features leads to a skip, one with
  // exactly 40 does not.
  for (size_t count : num_llc_from_feature_tracks) {
    if (count < kMinTrackedFeaturesToSkip) break;
    if (static_cast<double>(count) > half) return true;
  }
  // The feature tracks did not settle it, so the keyframe is built and matched against the local
  // map. Even when the answer is false, the keyframe and the matches stay in the output arguments
  // for the caller to use.
  if (map_formulation_config_.enable_local_map_tracking) {
    CHECK_NOTNULL(keyframe);
    CHECK_NOTNULL(map_tracking_constraints);
    Matrix2XdVector undistorted, rolling_shutter;
    ConstructKeyframe(first, *map, status_record, feature_record, keyframe, &undistorted,
                      &rolling_shutter);
    RunLocalMapTracking(*map, *keyframe, undistorted, rolling_shutter, map_tracking_constraints);
  }
  for (const auto& matches : *map_tracking_constraints) {
    if (matches.size() > kMinTrackedFeaturesToSkip && static_cast<double>(matches.size()) > half) {
      return true;
    }
  }
  return false;
}

bool MapManager::IsSpatiallyCloseToMap(const map_structure::Map& map,
                                       const engine_data::VioStatus& status_record) {
  {
    // Guards the inlier count that UpdateRelocalizationStatistics writes, and is released before
    // the longer walk over the keyframes.
    std::lock_guard<std::mutex> lock(relocalization_statistics_mutex_);
    // A negative configured minimum is raised to 0 before the cast; converted directly to unsigned
    // it would become a huge number that no inlier count reaches.
    if (status_record.localization_result.status != 3 ||
        num_relocalization_inliers_ <
            static_cast<uint64_t>(
                std::max(0, map_formulation_config_.min_reloc_inliers_to_skip_keyframe))) {
      return false;
    }
  }
  const geometry_toolbox::TypedTransformation<double> G_T_I = OdometryPose(status_record);
  const double delta = map_formulation_config_.spatial_keyframing_translation_delta;
  int32_t count = 0;
  for (const auto& [id, keyframe] : map.keyframes()) {
    if (!keyframe.IsResident()) continue;
    const geometry_toolbox::TypedTransformation<double> K_T_I = keyframe->G_T_I.Inverse() * G_T_I;
    // Both distance and rotation must be small, because a keyframe at the same spot facing another
    // way sees different landmarks.
    if (K_T_I.translation().squaredNorm() < delta * delta &&
        RotationAngleDegrees(K_T_I.quaternion()) <
            map_formulation_config_.spatial_keyframing_rotation_delta) {
      ++count;
    }
  }
  // A configured minimum of 0 makes this true whatever the map holds.
  return count >= map_formulation_config_.min_num_spatially_close_keyframes;
}

visual_inertial_optimization::MarginalizationStrategy* MapManager::GetMarginalizationStrategy()
    const {
  CHECK(marginalization_strategy_.get() != nullptr);
  // The manager keeps ownership. Reset replaces the strategy, so the pointer must not be kept
  // across that call.
  return marginalization_strategy_.get();
}

void MapManager::GetWindowKeyframes(KeyframeEntries* keyframes) const {
  CHECK_NOTNULL(keyframes);
  keyframes->clear();
  const auto& window = GetMarginalizationStrategy()->keyframes();
  keyframes->assign(window.begin(), window.end());
}

bool MapManager::NeedsOptimization() const {
  // Once a loop closure has measured the drift, that result alone decides. Without a measurement a
  // solve is requested, except with enable_lite_com.
  if (loop_closure_drift_measured_) return vio_drift_exceeded_;
  return !online_mapping_config_.enable_lite_com;
}

void MapManager::OnMapOptimized() {
  // The release store makes the writes before it visible to a thread that reads the flag with
  // acquire ordering.
  map_updated_.store(true, std::memory_order_release);
  vio_drift_exceeded_ = false;
  loop_closure_drift_measured_ = false;
  last_optimized_keyframe_ = last_keyframe_;
  last_optimized_vio_pose_ = last_keyframe_vio_pose_;
}

// Unlike OnMapOptimized, this leaves the last optimized keyframe and its odometry pose as they
// were.
void MapManager::OnMapTriangulated() {
  map_updated_.store(true, std::memory_order_release);
  vio_drift_exceeded_ = false;
  loop_closure_drift_measured_ = false;
}

// Drops only the motion constraints held by this manager; the map itself is not touched.
void MapManager::RemoveKeyframes(const KeyframeEntries& keyframes) {
  for (const KeyframeEntry& keyframe : keyframes) {
    motion_constraints_.erase(keyframe.GetId());
  }
}

void MapManager::UpdateLocalMapTracking(const std::shared_ptr<map_structure::Map>& map) {
  CHECK_NOTNULL(map.get());
  // Tracking works on the landmarks gathered here, so landmarks added to the map later are not
  // candidates until the next call.
  local_map_tracking_.CollectLandmarks(*map);
}

void MapManager::DropImuMeasurementsBefore(double timestamp) {
  // A time later than the last keyframe would remove measurements that the next keyframe still
  // needs.
  imu_measurements_manager_.TrimBufferUpTo(timestamp);
}

void MapManager::UpdateRelocalizationStatistics(
    const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>&
        relocalization_data) {
  // Without new data the previous inlier count stays in force.
  if (relocalization_data == nullptr) return;
  uint64_t inliers = 0;
  for (const auto& camera : relocalization_data->camera_data) {
    for (uint8_t flag : camera.inlier) inliers += flag != 0 ? 1 : 0;
  }
  // The counting is done before the lock is taken, so IsSpatiallyCloseToMap waits at most for one
  // assignment.
  std::lock_guard<std::mutex> lock(relocalization_statistics_mutex_);
  num_relocalization_inliers_ = inliers;
}


void MapManager::RunLocalMapTracking(const map_structure::Map& map, const KeyframeEntry& keyframe,
                                     const Matrix2XdVector& keypoints_undistorted,
                                     const Matrix2XdVector& keypoints_rolling_shutter,
                                     MapTrackingConstraints* map_tracking_constraints) {
  TransformationVector I_T_C_vec;
  // Track requires one transform per keypoint list, so both must follow the order of cameras_.
  for (const CameraEntry& camera : cameras_) I_T_C_vec.push_back(camera.second->I_T_C);
  local_map_tracking_.Track(map, keyframe, keypoints_undistorted, keypoints_rolling_shutter,
                            I_T_C_vec, map_tracking_constraints);
  // Replaces the ids of the previous run with those of all cameras in a single set. A feature
  // keeps its id along its track, which lets ShouldSkipKeyframe recognise it in later records.
  map_tracked_feature_ids_.clear();
  for (const auto& matches : *map_tracking_constraints) {
    for (const MapTrackingMatch& match : matches) map_tracked_feature_ids_.insert(match.feature_id);
  }
}

}  // namespace visual_inertial_wls
