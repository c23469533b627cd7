/*
 * Runs a short-lived copy of a full visual-inertial filter on one camera frame at a time, giving
 * poses between the full filter's own steps. The constructor copies the filter's state and
 * prepares one extra newest clone. Each call to ProcessImuAndFeatures then integrates the IMU up
 * to the image time, and Update stamps that same clone with the frame and corrects it, first with
 * map points and then with feature tracks. Afterwards the frame's own samples and measurements are
 * dropped, so the window does not grow from frame to frame. The full filter must have been
 * initialized and have taken IMU data before the copy is made.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_filter.h"

#include <algorithm>
#include <utility>

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_block_update.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

namespace visual_inertial_odometry {

namespace {

// Clones at which the window is full (as the full filter counts them).
constexpr uint64_t kFullWindowClones = 5;
constexpr int kMapUpdateDimension = 24;
// The velocity occupies entries 3 to 5 of the state, matching the width of 3 given with this index
// in Update.
constexpr int kVelocityIndex = 3;
constexpr double kReadoutMargin = 0.01;  // s

}  // namespace

// The source filter is read through a const reference. The state, the integrator and the map
// update are copied as objects instead of sharing the filter's pointers, so corrections made here
// stay here.
LightFilter::LightFilter(const VisualInertialFilter& filter)
    : config_(filter.config_),
      camera_ids_(filter.camera_ids_),
      time_sync_integration_buffer_(filter.time_sync_integration_buffer_),
      vio_state_(std::make_unique<engine_data::VioState>(*filter.vio_state_)),
      clone_number_(filter.clone_number_),
      integrator_(*filter.integrator_),
      map_based_update_(std::make_unique<VisualUpdate>(*filter.visual_map_based_update_)),
      active_image_measurements_(filter.active_image_measurements_),
      processed_imu_measurements_(filter.processed_imu_measurements_),
      first_imu_(filter.first_imu_),
      previous_imu_(filter.previous_imu_),
      status_(filter.status_),
      map_points_(filter.map_points_),
      imu_buffer_per_keyframe_(filter.imu_buffer_per_keyframe_),
      rs_pose_integrators_(filter.rs_pose_integrators_) {
  CameraModels cameras;
  BuildCameraModels(*filter.calibration_provider_, camera_ids_, &cameras);
  light_update_ = std::make_unique<LightVisualUpdate>(
      /*process_temporal_features=*/true, /*include_map_alignment=*/false,
      vio_state_->estimate_time_offset, config_, "Light visual feature update", cameras,
      FLAGS_keypoint_sigma_VIO);
  light_update_->set_max_dim_of_measurement_information(
      TemporalMeasurementDimension(static_cast<int>(camera_ids_.size())));
  // Update hands these points to the bundle builder, so features already tracked by the full
  // filter keep the linearization points it chose for them.
  light_update_->inverse_depth_linearization_points =
      filter.visual_temporal_update_->inverse_depth_linearization_points;

  // LightFilter clone state and covariance: the one clone every light frame re-stamps.
  if (vio_state_->keyframes.size() > 0 && vio_state_->keyframes.newest().timestamp >= 0.0) {
    // Cloning may push a keyframe out of the window; its IMU samples go with it, or the
    // per-keyframe buffer would keep an entry for a frame that no longer exists.
    const generic::UniqueId removed = vio_state_->CloneNewestKeyframe();
    if (removed.IsValid()) imu_buffer_per_keyframe_.erase(removed);
    // A full window also gives up its oldest image measurements. With clone_number_ at 5 the front
    // entry goes, with 4 nothing does.
    if (clone_number_ >= kFullWindowClones && !active_image_measurements_.empty()) {
      active_image_measurements_.pop_front();
    }
  }
}

LightFilter::~LightFilter() = default;

// Integrates to the frame's offset-corrected time, updates, and fills status from the corrected
// state. The pointer checks come first, so a null status is reported as such even when the filter
// has never run. The deque is handed on for integration, so callers should pass a copy if they
// need their samples afterwards.
void LightFilter::ProcessImuAndFeatures(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks_and_imu,
    std::deque<engine_data::ImuMeasurement>* imu_data, engine_data::OdometryState* status) {
  CHECK(imu_data != nullptr) << "'imu_data' Must be non NULL";
  CHECK(status != nullptr) << "'vins_estimator_status' Must be non NULL";
  CHECK(tracks_and_imu);
  CHECK(!tracks_and_imu->feature_measurements.empty());
  const double t = vio_state_->ApplyTimeOffset(tracks_and_imu->feature_measurements[0].timestamp);
  if (first_imu_) {
    LOG(FATAL) << "Light filter update should NOT be performed before the first normal update.";
  }
  if (status_ != VisualInertialFilter::kStatusInitialized) {
    LOG(FATAL) << "Light filter update should NOT be performed when filter is not initialized.";
  }
  // 2.1 IMU integration.
  const generic::UniqueId& frame_id = tracks_and_imu->feature_measurements[0].id;
  const bool rolling_shutter = vio_state_->camera_intrinsics.rolling_shutter;
  if (rolling_shutter) {
    // The full filter's half-width and 10 ms more.
    const double w = vio_state_->camera_intrinsics.max_readout_time +
                     time_sync_integration_buffer_ + kReadoutMargin;
    engine_data::ImuMeasurementVector& samples = imu_buffer_per_keyframe_[frame_id];
    // Samples must be gathered before PropagateImu, which receives both the deque and
    // previous_imu_ by pointer and may change them.
    samples = SamplesAroundImage(t, w, *imu_data, &previous_imu_);
    CHECK(!samples.empty()) << "Check failed: !imu_buffer_per_keyframe_[feature_meas.id].empty() ";
  }
  PropagateImu(integrator_, &previous_imu_, &first_imu_, &processed_imu_measurements_, imu_data,
               vio_state_.get(), /*stationarity_detector=*/nullptr, t);
  Update(tracks_and_imu, &vio_state_);
  // The next light frame re-stamps this clone and brings its own samples and measurements.
  if (rolling_shutter) imu_buffer_per_keyframe_.erase(vio_state_->keyframes.newest().frame_id);
  // Pairs with AddImageMeasurement in Update; without it, measurements of a frame whose clone has
  // been re-stamped would stay in the list.
  if (!active_image_measurements_.empty()) active_image_measurements_.pop_back();

  engine_data::FillOdometryState(*vio_state_, status);
  // Reports the image's raw timestamp, not t, so callers can match the pose to their frame without
  // knowing the time offset.
  status->timestamp = tracks_and_imu->feature_measurements[0].timestamp;
  status->frame_id = vio_state_->keyframes.newest().frame_id;
}

// Being const, this lets a caller test a frame and skip it without disturbing the filter. No
// readout time means there are no rows to cover, so even an empty buffer passes.
bool LightFilter::ImuCoversReadout(double timestamp,
                                   const std::deque<engine_data::ImuMeasurement>& imu) const {
  const double readout = vio_state_->camera_intrinsics.max_readout_time;
  if (readout <= 0.0) return true;
  if (imu.empty()) return false;
  // The last integrated sample still counts as coverage: with previous_imu_ at 0.995 s and the
  // buffer starting at 1.000 s, coverage begins at 0.995 s.
  const double earliest =
      first_imu_ ? imu.front().timestamp : std::min(previous_imu_.timestamp, imu.front().timestamp);
  return visual_inertial_odometry::ImuCoversReadout(vio_state_->ApplyTimeOffset(timestamp), readout,
                                                    vio_state_->time_sync_integration_buffer,
                                                    earliest, imu.back().timestamp);
}

void LightFilter::Update(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_data,
    std::unique_ptr<engine_data::VioState>* vio_state_ptr) {
  CHECK(feature_data);
  CHECK(vio_state_ptr != nullptr) << "'vio_state_ptr' Must be non NULL";
  CHECK(vio_state_ptr->get() != nullptr) << "'vio_state_ptr->get()' Must be non NULL";
  CHECK(!feature_data->feature_measurements.empty());
  engine_data::VioState& state = **vio_state_ptr;
  // 2.3 lock clone.
  const double t = state.ApplyTimeOffset(feature_data->feature_measurements.front().timestamp);
  // Stamping comes before the row poses are computed, since those are built from the keyframes in
  // state together with the samples stored under this frame's id.
  state.StampNewestKeyframe(feature_data->feature_measurements.front().id, t);
  if (state.camera_intrinsics.rolling_shutter) {
    // 2.3.1 compute rs poses.
    ComputeRollingShutterPoseIntegrators(state, integrator_.parameters(), imu_buffer_per_keyframe_,
                                         state.gravity, &rs_pose_integrators_);
  }
  AddImageMeasurement(feature_data, &active_image_measurements_);
  const std::vector<RollingShutterPoseIntegratorMap>& integrators = rs_pose_integrators_;
  const int max_bundles = config_.max_number_of_bundles_for_update.value();
  Eigen::VectorXd delta;

  // 2.4 map update in the light filter.
  if (!map_points_.empty()) {
    ObservationVector map_bundles;
    BuildFrameMapLandmarkBundles(integrators, max_bundles, map_points_, feature_data, state,
                                 &map_bundles, time_sync_integration_buffer_);
    if (!map_bundles.empty()) {
      map_based_update_->SetObservations(&map_bundles);
      map_based_update_->set_max_dim_of_measurement_information(kMapUpdateDimension);
      if (map_based_update_->Update(vio_state_ptr, &delta)) {
        map_based_update_->RecordUsedLandmarks();
        CHECK(active_image_measurements_.size() >= 1u);
        // Features the map update has used leave the list before the selection below reads it, so
        // one measurement does not correct the state twice.
        RemoveConsumedFeatures(0, map_based_update_->Observations(), &active_image_measurements_);
      }
    }
  }
  // A window of fewer than 5 clones gets the map update alone. Passing this point also ensures
  // that the index newest - 1 used below refers to a real clone.
  if (clone_number_ < kFullWindowClones) return;

  // 2.5 build observation bundles.
  std::vector<int> feature_ids;
  SelectFeaturesToProcess(static_cast<int>(camera_ids_.size()), active_image_measurements_,
                          **vio_state_ptr, /*final_tracks=*/false, &feature_ids);
  ObservationVector bundles;
  BuildObservationBundles(integrators, max_bundles, feature_ids, active_image_measurements_,
                          **vio_state_ptr, light_update_->inverse_depth_linearization_points,
                          &bundles, time_sync_integration_buffer_);
  if (bundles.empty()) return;

  // 2.7 the update over the two newest clones and the velocity.
  engine_data::VioState& updated = **vio_state_ptr;
  light_update_->SetObservations(&bundles);
  const int newest = updated.keyframes.newest_index();
  // The measurements depend on the two 6-wide clone blocks alone. Velocity is added to the
  // corrected blocks only, so it moves through its correlation with the clones: 6 + 6 + 3 = 15
  // corrected entries.
  const BlockList jacobian_blocks = {{updated.keyframes.CovarianceIndex(newest), 6},
                                     {updated.keyframes.CovarianceIndex(newest - 1), 6}};
  BlockList state_blocks = jacobian_blocks;
  state_blocks.emplace_back(kVelocityIndex, 3);
  updated.PropagateCovariance();
  if (!BlockRestrictedUpdate(light_update_.get(), jacobian_blocks, state_blocks, &updated,
                             &delta)) {
    // After a rejected update no observation may remain marked as used, as none of them changed
    // the state.
    light_update_->ClearObservationUseFlags();
  }
}

}  // namespace visual_inertial_odometry
