// MapManager: building a keyframe from a pair of odometry records and inserting it into the map.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

#include "base/generic/files.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/sm_timing/timing.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_utils.h"

namespace visual_inertial_wls {
namespace {

// Upper limit handed to PruneKeypoints for one camera image; it has no effect when keypoint
// pruning is switched off.
constexpr uint64_t kMaxKeypoints = 250;
constexpr uint64_t kPruningOctaves = 4;
constexpr uint64_t kPruningGrid = 10;
// Shortest time between two loop closure queries, in the unit of the keyframe timestamps; the
// offline setting queries more often.
constexpr double kLoopClosureQueryInterval = 0.5;
constexpr double kLoopClosureQueryIntervalOffline = 0.1;
// At most one accepted loop closure per queried camera.
constexpr int kMaxLoopClosureMatches = 1;

}  // namespace

// Fills a new keyframe in a fixed order: state first, then each camera with its keypoints, then
// the rolling-shutter IMU data. It only reads the map; AddToMap does the insertion. Both keypoint
// outputs are optional and may be null.
void MapManager::ConstructKeyframe(bool first, const map_structure::Map& map,
                                   const engine_data::VioStatus& status_record,
                                   const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
                                   KeyframeEntry* keyframe_entry,
                                   Matrix2XdVector* keypoints_undistorted,
                                   Matrix2XdVector* keypoints_rolling_shutter) {
  CHECK(keyframe_entry != nullptr) << "'keyframe' Must be non NULL";
  if (first) {
    // The flag has to agree with the map: a first keyframe starts the map's frame, while a later
    // one is chained to the last optimized pose. A wrong flag would silently place the keyframe in
    // the wrong frame.
    CHECK_EQ(map.GetNumKeyframes(), 0u);
  } else {
    CHECK_GT(map.GetNumKeyframes(), 0u);
  }
  // Has to come before the camera loop, because it creates the keyframe object and may update the
  // camera calibration that the loop then uses.
  InitializeKeyframeState(first, status_record, keyframe_entry);
  const KeyframeEntry* keyframe = keyframe_entry;
  const engine_data::FeatureTracksAndIMUMeasurements* feature_tracks = &feature_record;
  CHECK(!feature_tracks->feature_measurements.empty());
  // The keyframe id came from the status record, so this check proves that the status and the
  // features belong to the same frame.
  CHECK_EQ(keyframe->GetId(), feature_tracks->feature_measurements.front().id);

  // Surplus feature sets or cameras are ignored: two feature sets with one camera give n = 1.
  const size_t n = std::min(feature_record.feature_measurements.size(), cameras_.size());
  if (keypoints_undistorted != nullptr) {
    // Sized by the number of cameras and not by n, so a camera without features still has an
    // entry, an empty 2 x 0 matrix.
    keypoints_undistorted->assign(cameras_.size(), Eigen::Matrix2Xd(2, 0));
  }
  if (keypoints_rolling_shutter != nullptr) {
    keypoints_rolling_shutter->assign(cameras_.size(), Eigen::Matrix2Xd(2, 0));
  }
  // A named object, because the reference below may be bound to it and is used throughout the
  // loop.
  const engine_data::GeoLocation default_location;
  const engine_data::GeoLocation& geo_location = calibration_provider_->GetGeoLocation() != nullptr
                                                     ? *calibration_provider_->GetGeoLocation()
                                                     : default_location;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d C_gravity = ComputeGravityInCameraFrame(geo_location, status_record, i);
    (*keyframe_entry)
        ->AddCamera(map_structure::DPtr<map_structure::Camera>(cameras_[i].first,
                                                               cameras_[i].second),
                    C_gravity);
    // n takes only the plain feature sets and the cameras into account, so the undistorted sets
    // need their own bounds check before the access below.
    CHECK_LT(i, feature_record.undistorted_feature_measurements.size());
    AddKeypoints(i, feature_record.feature_measurements[i],
                 feature_record.undistorted_feature_measurements[i], *keyframe_entry,
                 keypoints_undistorted != nullptr ? &(*keypoints_undistorted)[i] : nullptr,
                 keypoints_rolling_shutter != nullptr ? &(*keypoints_rolling_shutter)[i] : nullptr);
  }
  // Left out for the first keyframe: the readout time is taken from the map, which holds no
  // keyframe at that point.
  if (!first) AttachRollingShutterImu(map, *keyframe_entry);
}

// Creates the keyframe under the frame id of the status record and gives it a starting pose,
// velocity and biases in the map's frame. The status must come from running odometry; anything
// else aborts, so callers have to deal with resets earlier.
void MapManager::InitializeKeyframeState(bool first, const engine_data::VioStatus& status_record,
                                         KeyframeEntry* keyframe_dptr) {
  CHECK_NOTNULL(keyframe_dptr);
  *keyframe_dptr = KeyframeEntry(status_record.state.frame_id,
                                 std::make_shared<map_structure::Keyframe>());
  map_structure::Keyframe& keyframe = **keyframe_dptr;
  const bool is_vio_running = status_record.running_state == engine_data::kRunning;
  CHECK(is_vio_running) << "Currently, VIWLS needs valid initial state estimates from VIO.";
  const geometry_toolbox::TypedTransformation<double> G_T_I_vio(status_record.state.orientation,
                                                                status_record.state.position);
  // Copied whole here; for later keyframes the velocity part is replaced below.
  keyframe.bw_v_ba = status_record.state.imu_biases_and_velocity;
  if (first) {
    // The first keyframe takes the odometry pose unchanged, which makes the map's frame equal to
    // the odometry frame. The keyframe and its odometry pose are then remembered as the pair from
    // which later poses are predicted.
    keyframe.G_T_I = G_T_I_vio;
    last_optimized_keyframe_ = *keyframe_dptr;
    last_optimized_vio_pose_ = G_T_I_vio;
  } else {
    CHECK(last_optimized_keyframe_.IsResident());
    // Applies the odometry motion since the last optimized keyframe to that keyframe's map pose.
    // Without rotation, a map position of 5.2, an odometry position of 5.0 then and 6.0 now give
    // 5.2 - 5.0 + 6.0 = 6.2, so the correction of 0.2 is kept.
    keyframe.G_T_I = last_optimized_keyframe_->G_T_I * last_optimized_vio_pose_.Inverse() * G_T_I_vio;
    // Entries 3 to 5 are the velocity, given in the odometry frame. The transposed odometry
    // rotation brings it into the body frame and the map rotation into the map's frame; the
    // remaining entries are not turned.
    keyframe.bw_v_ba.segment<3>(3) =
        geometry_toolbox::QuaternionToRotationMatrix(keyframe.G_T_I.quaternion()) *
        geometry_toolbox::QuaternionToRotationMatrix(G_T_I_vio.quaternion()).transpose() *
        status_record.state.imu_biases_and_velocity.segment<3>(3);
  }
  // Writes into the camera and IMU objects held by this manager, not into fields of the keyframe
  // alone. It runs before the keyframe receives its IMU below and its cameras in
  // ConstructKeyframe.
  if (map_formulation_config_.use_vio_calibration_estimate) {
    const size_t n = std::min(status_record.state.I_T_C_vector.size(), cameras_.size());
    for (size_t i = 0; i < n; ++i) cameras_[i].second->I_T_C = status_record.state.I_T_C_vector[i];
    const engine_data::OdometryState& state = status_record.state;
    imu_->set_gyro_scale(state.imu_scales.head<3>());
    imu_->set_accel_scale(state.imu_scales.tail<3>());
    imu_->set_gyro_misalignment(state.imu_misalignments.head<3>());
    imu_->set_accel_misalignment(state.imu_misalignments.tail<3>());
    imu_->set_gyro_q_accel(state.gyro_q_accel);
  }
  keyframe.imu = imu_;
  keyframe.dataset_id = engine_data::DatasetId(dataset_id_);
  keyframe.timestamp = StatusTime(status_record);
  // The run id keeps keyframes from different odometry runs apart, since a reset starts a new
  // frame.
  keyframe.trajectory_id = status_record.run_id;
}

// Copies one camera's features into the keyframe, pruning them first if configured. Keypoints,
// descriptors, feature ids and the compensated positions must keep the same order, because matches
// refer to them by index.
void MapManager::AddKeypoints(
    size_t camera_index, const engine_data::FeatureMeasurements& feature_measurements,
    const engine_data::UndistortedFeatureMeasurements& undistorted_measurements,
    const KeyframeEntry& keyframe_entry, Eigen::Matrix2Xd* keypoints_undistorted,
    Eigen::Matrix2Xd* keypoints_rolling_shutter) {
  CHECK(keyframe_entry.IsResident()) << "'keyframe' Must be non NULL";
  const size_t input_num_keypoints = feature_measurements.feature_ids.size();
  // An image without features is valid input: the optional outputs keep the empty matrices that
  // ConstructKeyframe assigned, and no visual constraints are written.
  if (input_num_keypoints == 0) return;
  CHECK_EQ(input_num_keypoints, feature_measurements.orientations.size())
      << "Make sure that FLAGS_quarlo_feature_detector is set.";
  CHECK_EQ(input_num_keypoints, feature_measurements.scales.size())
      << "Make sure that FLAGS_quarlo_feature_detector is set.";
  CHECK_EQ(input_num_keypoints, undistorted_measurements.valid_undistorted_measurements.size());
  CHECK_EQ(static_cast<size_t>(feature_measurements.measurements.cols()), input_num_keypoints);

  // The Laplacian and edge values are optional. A vector that is missing or too short yields
  // zeros, whereas orientations and scales of the wrong length abort above.
  auto value_or_zero = [](const auto& values, size_t i) {
    return i < values.size() ? static_cast<float>(values[i]) : 0.0f;
  };
  map_structure::KeypointVector keypoints;
  // Maps each position in the output to its column in the input. It starts as the identity and
  // changes only through pruning.
  std::vector<uint64_t> keypoints_index(input_num_keypoints);
  for (size_t k = 0; k < input_num_keypoints; ++k) {
    map_structure::Keypoint keypoint = map_structure::Keypoint::Zero();
    keypoint(map_structure::kKeypointX) = static_cast<float>(feature_measurements.measurements(0, k));
    keypoint(map_structure::kKeypointY) = static_cast<float>(feature_measurements.measurements(1, k));
    keypoint(map_structure::kKeypointOrientation) = feature_measurements.orientations[k];
    keypoint(map_structure::kKeypointScale) = feature_measurements.scales[k];
    keypoint(kKeypointLaplacianFlag) =
        value_or_zero(feature_measurements.laplacian_minima, k) != 0.0f ? 1.0f : 0.0f;
    keypoint(kKeypointLaplacianScore) = value_or_zero(feature_measurements.laplacian_scores, k);
    keypoint(kKeypointEdgeScore) = value_or_zero(feature_measurements.edge_scores, k);
    keypoints.push_back(keypoint);
    keypoints_index[k] = k;
  }
  CHECK_EQ(keypoints.size(), input_num_keypoints);

  if (map_formulation_config_.enable_keypoint_pruning) {
    std::vector<int> lengths;
    landmark_associator_.GetTrackLengths(feature_measurements.feature_ids, keypoints, &lengths);
    // The associator delivers int lengths, while the pruning step is given unsigned 64-bit ones.
    const std::vector<uint64_t> track_lengths(lengths.begin(), lengths.end());
    const map_structure::Camera& camera = *cameras_[camera_index].second;
    // Keypoints and indices are passed together because both must shrink in step; the index is the
    // only way back to the descriptor, id and undistorted position of a kept keypoint.
    PruneKeypoints(kMaxKeypoints, camera.image_width(), camera.image_height(), kPruningOctaves,
                   kPruningGrid, track_lengths, &keypoints, &keypoints_index);
  }
  const size_t output_num_keypoints = keypoints.size();
  CHECK_EQ(keypoints_index.size(), output_num_keypoints);

  const engine_data::BinaryFeatureStore& input_descriptors = feature_measurements.descriptors;
  // Falls back to 64 when the input store reports no size, so that the output store can be set up
  // even without descriptors.
  const int descriptor_size =
      input_descriptors.DescriptorSize() > 0 ? input_descriptors.DescriptorSize() : 64;
  engine_data::BinaryFeatureStore descriptors(descriptor_size,
                                              static_cast<int>(output_num_keypoints));
  descriptors.Resize(static_cast<int>(output_num_keypoints));
  std::vector<int32_t> ids(output_num_keypoints);
  // A rolling-shutter camera's set carries, beside the plain positions, each keypoint moved to
  // where the middle row's time would have seen it (pixel and undistorted).
  const Eigen::Matrix2Xd& compensated_pixels = feature_measurements.previous_measurements;
  const Eigen::Matrix2Xd& compensated_undistorted =
      undistorted_measurements.previous_undistorted_measurements;
  // Both sets need one column per input keypoint. If either has a different number, the camera is
  // handled as having no compensated positions at all, so the two lists never differ in length.
  const bool compensated =
      static_cast<size_t>(compensated_pixels.cols()) == input_num_keypoints &&
      static_cast<size_t>(compensated_undistorted.cols()) == input_num_keypoints;
  map_structure::Vector2dVector rs_compensated_keypoints;
  map_structure::Vector2dVector rs_compensated_undistorted_keypoints;
  if (compensated) {
    rs_compensated_keypoints.reserve(output_num_keypoints);
    rs_compensated_undistorted_keypoints.reserve(output_num_keypoints);
  }
  // Zeroed first, so a keypoint without an undistorted measurement keeps a (0, 0) column and the
  // columns still line up with the keypoints.
  if (keypoints_undistorted != nullptr) keypoints_undistorted->setZero(2, output_num_keypoints);
  if (keypoints_rolling_shutter != nullptr) {
    keypoints_rolling_shutter->setZero(2, compensated ? output_num_keypoints : 0);
  }
  for (size_t m = 0; m < output_num_keypoints; ++m) {
    // With indices {0, 3, 7} left after pruning, output 1 takes its descriptor, id and positions
    // from input 3. Using m on the input side would mix up the features.
    const int k = static_cast<int>(keypoints_index[m]);
    // The descriptor store may hold fewer entries than there are keypoints, so an index past its
    // end is not read.
    if (k < input_descriptors.Size()) {
      std::copy(input_descriptors.GetDescriptor(k), input_descriptors.GetDescriptor(k) + descriptor_size,
                descriptors.GetDescriptor(static_cast<int>(m)));
    }
    ids[m] = feature_measurements.feature_ids[k];
    if (keypoints_undistorted != nullptr &&
        k < undistorted_measurements.undistorted_measurements.cols()) {
      keypoints_undistorted->col(m) = undistorted_measurements.undistorted_measurements.col(k);
    }
    if (compensated) {
      rs_compensated_keypoints.push_back(compensated_pixels.col(k));
      rs_compensated_undistorted_keypoints.push_back(compensated_undistorted.col(k));
      if (keypoints_rolling_shutter != nullptr) {
        keypoints_rolling_shutter->col(m) = compensated_undistorted.col(k);
      }
    }
  }
  // Every keypoint gets the same weight, whatever its scale or score.
  const std::vector<float> sigma_weights(output_num_keypoints, 1.0f);
  // The size checks have to stand before the constructor call below, which moves these containers
  // away.
  CHECK_EQ(keypoints.size(), output_num_keypoints);
  CHECK_EQ(static_cast<size_t>(descriptors.Size()), output_num_keypoints);
  CHECK_EQ(ids.size(), output_num_keypoints);
  // The landmark entries are default-constructed, one per keypoint: at this point no keypoint is
  // tied to a landmark.
  keyframe_entry->GetVisualConstraints(camera_index) = map_structure::VisualConstraints(
      std::move(keypoints), std::move(descriptors), std::move(ids),
      std::vector<LandmarkEntry>(output_num_keypoints), sigma_weights,
      std::move(rs_compensated_keypoints), std::move(rs_compensated_undistorted_keypoints));
}

void MapManager::AttachRollingShutterImu(const map_structure::Map& map,
                                         const KeyframeEntry& keyframe) {
  CHECK(keyframe.IsResident()) << "'keyframe' Must be non NULL";
  // Takes the largest readout time in the map, so the IMU window below is long enough for the
  // slowest camera. Zero means that no row-dependent motion has to be modelled.
  const double r = visual_inertial_optimization::GetMaxRollingShutterReadoutTime(map);
  if (r == 0.0) return;
  if (imu_measurements_manager_.imu_measurements_buffer().empty()) return;
  // The window is centred on the keyframe's timestamp: with t = 10 and r = 0.03 it runs from 9.985
  // to 10.015.
  const double t = keyframe->timestamp;
  visual_inertial_optimization::CreateRollingShutterPoseIntegrator(
      imu_measurements_manager_.GetImuMeasurementsBetween(t - r / 2, t + r / 2), map,
      keyframe.Get());
}

// Limits how often the detector is searched, but not how often it is filled: between two queries a
// keyframe is still inserted if asked for. The result is empty both when no query ran and when a
// query found nothing.
LoopClosureConstraints MapManager::QueryLoopClosures(const std::shared_ptr<map_structure::Map>& map,
                                                     bool insert_to_loop_closure,
                                                     const KeyframeEntry& keyframe_entry) {
  LoopClosureConstraints image_to_image_constraints;
  CHECK(keyframe_entry.IsResident());
  const double t = keyframe_entry->timestamp;
  std::unique_ptr<loop_detector::GeometryVerifier> verifier;
  // The online verifier works against the map and therefore needs a non-null one; the offline
  // verifier is built without it.
  if (online_mapping_config_.enable_online_viwls) {
    verifier = std::make_unique<loop_detector::PTwoPPlusGravityGeometryVerifier>(
        CHECK_NOTNULL(map.get()));
  } else {
    verifier = std::make_unique<loop_detector::StructureLessGeometryVerifier>();
  }
  const double interval = online_mapping_config_.enable_online_viwls
                              ? kLoopClosureQueryInterval
                              : kLoopClosureQueryIntervalOffline;
  // NaN stands for no query so far. It needs its own test, because a comparison with NaN is false
  // and the first query would never run. The interval must be exceeded: online, after a query at
  // 10.0, a keyframe at 10.5 is too early and one at 10.6 is not.
  if (std::isnan(last_loop_closure_query_time_) || t - last_loop_closure_query_time_ > interval) {
    if (insert_to_loop_closure) {
      loop_closure_manager_.QueryAndInsert(verifier.get(), *keyframe_entry, keyframe_entry,
                                           kMaxLoopClosureMatches, &image_to_image_constraints);
    } else {
      loop_closure_manager_.Query(verifier.get(), *keyframe_entry, keyframe_entry,
                                  kMaxLoopClosureMatches, &image_to_image_constraints);
    }
    // Set even if the query found nothing, so an unsuccessful search also uses up the interval.
    last_loop_closure_query_time_ = t;
    if (visualization_enabled_ && !online_mapping_config_.enable_online_viwls) {
      CopyLoopClosureVisualizationData(keyframe_entry, image_to_image_constraints,
                                       loop_closure_data_.get());
      loop_closure_data_->status = image_to_image_constraints.empty() ? 0 : 2;
    }
  } else if (insert_to_loop_closure &&
             loop_closure_manager_.options().loop_detector_engine != "none") {
    // Without a detector there is no database to insert into.
    loop_closure_manager_.Insert(*keyframe_entry, keyframe_entry);
  }
  return image_to_image_constraints;
}

// Registers the keyframe and everything it refers to, then joins feature tracks from loop closures
// and map tracking. The map's mutex is held to the end, so the caller must not hold it already.
void MapManager::AddToMap(const KeyframeEntry& keyframe,
                          const engine_data::ImuMeasurementVector& intermediate_imu_measurements,
                          const MotionConstraint& motion_constraint,
                          const LoopClosureConstraints& image_to_image_constraints,
                          const MapTrackingConstraints& map_tracking_constraints,
                          const std::shared_ptr<map_structure::Map>& map) {
  CHECK_NOTNULL(map.get());
  // Cleared before the keyframe goes in, so that an earlier update is no longer reported as
  // covering the map.
  map_updated_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(map->mutex());
  CHECK(keyframe.IsResident());
  // Cameras, dataset and IMU go in before the keyframe that refers to them, and each only if the
  // map does not have it yet, since successive keyframes share them.
  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    const map_structure::DPtr<map_structure::Camera>& camera = keyframe->GetCamera(c);
    CHECK(camera.IsResident());
    if (!map->HasCamera(camera.GetId())) map->AddCamera(camera);
  }
  CHECK(dataset_id_.IsValid());
  const engine_data::DatasetId dataset_id(dataset_id_);
  if (map->datasets().count(dataset_id) == 0) map->AddDataset(dataset_id);
  if (map->imus().count(imu_.GetId()) == 0) map->AddImu(imu_);
  // The keyframe must be in the map before the loop closures are handled, because those steps look
  // up both of its ends there and abort if one is missing.
  map->AddKeyframe(keyframe);
  landmark_associator_.AddKeyframe(keyframe);
  // The previous keyframe may not exist yet or may belong to an earlier map; in both cases there
  // is nothing in this map to connect to.
  if (last_keyframe_.GetId().IsValid() && map->HasKeyframe(last_keyframe_.GetId())) {
    if (!intermediate_imu_measurements.empty()) {
      // The last IMU sample must carry exactly the keyframe's time, otherwise the constraint would
      // end before or after the keyframe. An empty set passes and is still added as a constraint.
      CHECK_EQ(keyframe->timestamp, intermediate_imu_measurements.back().timestamp);
    }
    map->AddImuConstraint(last_keyframe_.GetId(), keyframe.GetId(), intermediate_imu_measurements);
    if (motion_constraint.low_parallax || motion_constraint.zero_parallax) {
      motion_constraints_[motion_constraint.keyframe.GetId()] = motion_constraint;
    }
  }
  InsertLoopClosureConstraints(*map, image_to_image_constraints);
  for (const auto& matches : map_tracking_constraints) {
    for (const MapTrackingMatch& match : matches) {
      // A landmark that is not loaded or has lost its observations has no feature track to merge
      // with, and calling back() on an empty list would be undefined.
      if (!match.landmark.IsResident() || match.landmark->incoming_visual_constraints.empty()) {
        continue;
      }
      // The landmark is matched through its last listed observation: the feature id stored there
      // names the track that the new feature is merged into.
      const map_structure::ConstraintRef& last = match.landmark->incoming_visual_constraints.back();
      const int32_t observed_feature_id = last.GetKeyframe()
                                              ->GetVisualConstraints(last.GetCameraIndex())
                                              .GetFeatureId(last.GetConstraintIndex());
      generic::UniqueId sink_id, source_id;
      if (landmark_associator_.MergeFeatureTracks(match.feature_id, observed_feature_id, true,
                                                  &sink_id, &source_id)) {
        RecordMergedLandmarks(sink_id, source_id);
      }
    }
  }
  // Logs the timing table when the map holds 50, 100, 150 keyframes and so on, line by line
  // because the table is one multi-line string.
  if (map->GetNumKeyframes() % 50 == 0) {
    std::istringstream table(statistics::Timing::Instance().Print());
    generic::LogPerLine(&table);
  }
}

void MapManager::InsertLoopClosureConstraints(
    const map_structure::Map& map, const LoopClosureConstraints& image_to_image_constraints) {
  for (const loop_closure::ImageToImageMatch& constraint : image_to_image_constraints) {
    // A keyframe matched with itself would merge tracks within one image and report no drift, so
    // it is treated as a programming error.
    CHECK_NE(constraint.match_keyframe_id, constraint.query_keyframe_id);
    AddLoopClosureConstraint(map, constraint);
    // Relaxed order is enough, as the counter does not protect other data.
    num_loop_closure_constraints_.fetch_add(1, std::memory_order_relaxed);
    ProcessLoopClosureConstraints(map, constraint);
  }
}

// Notes which landmarks an incremental problem has to refresh and which to drop after a merge; the
// sink survives and the source goes away. In the non-incremental setting nothing is collected.
void MapManager::RecordMergedLandmarks(const generic::UniqueId& sink_id,
                                       const generic::UniqueId& source_id) {
  if (!online_mapping_config_.incrementally_build_problem) return;
  if (sink_id.IsValid()) updated_landmark_ids_.push_back(sink_id);
  if (source_id.IsValid()) {
    // A removed landmark without a surviving one would lose its observations, so that combination
    // aborts.
    CHECK(sink_id.IsValid());
    removed_landmark_ids_.push_back(source_id);
  }
}

void MapManager::AddLoopClosureConstraint(const map_structure::Map& map,
                                          const loop_closure::ImageToImageMatch& lc_constraint) {
  CHECK(map.HasKeyframe(lc_constraint.match_keyframe_id)) << lc_constraint.match_keyframe_id;
  CHECK(map.HasKeyframe(lc_constraint.query_keyframe_id)) << lc_constraint.query_keyframe_id;
  const map_structure::VisualConstraints& match_constraints =
      map.GetKeyframe(lc_constraint.match_keyframe_id)
          ->GetVisualConstraints(lc_constraint.match_camera_index);
  const map_structure::VisualConstraints& query_constraints =
      map.GetKeyframe(lc_constraint.query_keyframe_id)
          ->GetVisualConstraints(lc_constraint.query_camera_index);
  // Only the verified inliers are used. Their indices refer to the keypoints as stored in the
  // keyframes, that is after pruning, and are turned into feature ids before the tracks are
  // merged.
  for (const loop_closure::DirectMatch& pair : lc_constraint.inlier_matches) {
    generic::UniqueId sink_id, source_id;
    if (landmark_associator_.MergeFeatureTracks(
            match_constraints.GetFeatureId(pair.map_keypoint_index),
            query_constraints.GetFeatureId(pair.query_keypoint_index), false,
                                                &sink_id, &source_id)) {
      RecordMergedLandmarks(sink_id, source_id);
    }
  }
}

void MapManager::ProcessLoopClosureConstraints(const map_structure::Map& map,
                                               const loop_closure::ImageToImageMatch& lc_constraint) {
  // The result is a latch: once the drift has been found too large, further constraints are not
  // examined and nothing here clears the flag.
  if (vio_drift_exceeded_) return;
  loop_closure_drift_measured_ = true;
  CHECK(map.HasKeyframe(lc_constraint.match_keyframe_id)) << lc_constraint.match_keyframe_id;
  CHECK(map.HasKeyframe(lc_constraint.query_keyframe_id)) << lc_constraint.query_keyframe_id;
  const KeyframeEntry match = map.GetKeyframe(lc_constraint.match_keyframe_id);
  const KeyframeEntry query = map.GetKeyframe(lc_constraint.query_keyframe_id);
  // Relative camera pose as the present map predicts it, from the query camera to the matched one.
  // It is compared with the pose that the loop closure measured.
  const geometry_toolbox::TypedTransformation<double> Cm_T_Cq =
      (match->G_T_I * match->GetCamera(lc_constraint.match_camera_index)->I_T_C).Inverse() *
      (query->G_T_I * query->GetCamera(lc_constraint.query_camera_index)->I_T_C);
  // The rotation left over between measurement and prediction; if the two agree, its vector part
  // is zero.
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
      geometry_toolbox::QuaternionInverse(lc_constraint.map_q_query), Cm_T_Cq.quaternion());
  // Twice the length of the vector part is 2 sin(angle / 2), close to the angle in radians when it
  // is small: 0.1 rad gives about 0.09996. The norm also makes the sign of the quaternion
  // irrelevant.
  if (2.0 * dq.head<3>().norm() > map_formulation_config_.vio_drift_tolerance_rotation) {
    vio_drift_exceeded_ = true;
  }
  // Translation is tested in the online setting alone, and only if the rotation has not already
  // exceeded its limit. Offline, the rotation decides by itself.
  if (online_mapping_config_.enable_online_viwls && !vio_drift_exceeded_ &&
      (lc_constraint.map_p_query - Cm_T_Cq.translation()).norm() >
          map_formulation_config_.vio_drift_tolerance_translation) {
    vio_drift_exceeded_ = true;
  }
}

void MapManager::CopyLoopClosureVisualizationData(const KeyframeEntry& query_keyframe,
                                                  const LoopClosureConstraints& constraints,
                                                  LoopClosureVisualizationData* data) const {
  CHECK_NOTNULL(data);
  // Returns before clearing, so a query without matches leaves the previous entries in place; the
  // caller marks that case through the status field.
  if (constraints.empty()) return;
  CHECK(query_keyframe.IsResident());
  data->entries.clear();
  data->query_keypoints.clear();
  // The two lists run in parallel: entry i and keypoint set i describe the same constraint.
  data->entries.resize(constraints.size());
  data->query_keypoints.resize(constraints.size());
  for (size_t i = 0; i < constraints.size(); ++i) {
    const loop_closure::ImageToImageMatch& constraint = constraints[i];
    data->entries[i].match_keyframe_id = constraint.match_keyframe_id;
    data->entries[i].G_T_I_query =
        query_keyframe->G_T_I *
        geometry_toolbox::TypedTransformation<double>(constraint.map_q_query, constraint.map_p_query)
            .Inverse();
    const map_structure::VisualConstraints& visual =
        query_keyframe->GetVisualConstraints(constraint.query_camera_index);
    Eigen::Matrix2Xd& points = data->query_keypoints[i];
    // One column per inlier, in the order of the matches, holding the pixel position of the
    // keypoint in the query image.
    points.resize(2, constraint.inlier_matches.size());
    for (size_t j = 0; j < constraint.inlier_matches.size(); ++j) {
      const map_structure::Keypoint& k =
          visual.GetKeypoint(constraint.inlier_matches[j].query_keypoint_index);
      points.col(j) = Eigen::Vector2d(k(map_structure::kKeypointX), k(map_structure::kKeypointY));
    }
  }
}

}  // namespace visual_inertial_wls
