/*
 * Runs an extended Kalman filter over a sliding window of keyframe clones: IMU samples carry the
 * newest state to the image time, then detected rest, held map points and image tracks correct it.
 * CreateVisualUpdates gives an empty state, and InitializeFromGravity or InitializeSlidingWindow
 * must start it before frames go through ProcessImuAndFeatures. That call clones the newest
 * keyframe, propagates, applies the zero-velocity update and then the visual updates, so the order
 * of its steps matters. The steps share one state with its covariance, the queue of active image
 * measurements and tables keyed by frame id, which are trimmed together when a clone leaves the
 * window.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>

#include "base/engine_data/timestamp_constants.h"
#include "base/engine_data/imu_measurement.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/absolute_pose_toolbox.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/chi_square_table.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/ekf_slam.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

namespace visual_inertial_odometry {
namespace {

// Rows and columns 3 to 5 of the covariance belong to the velocity, the same block that
// InitializeSlidingWindow fills from the adjustment.
constexpr int kVelocityIndex = 3;  // of the error state
constexpr double kZeroVelocitySigma = 0.1;            // m/s
// A faster estimate vetoes the zero-velocity update. While tracking is unhealthy the estimate
// itself may have run away, so the veto is lifted and the rest flags decide alone.
constexpr double kMaxSpeedForZeroVelocity = 0.5;  // m/s, while tracking is healthy
// The first still frame brings the counter to 1 and is left uncorrected; the second one in a row
// gets the zero-velocity update.
constexpr int kMinStationaryFrames = 2;
constexpr double kStrictStillStepSigma = 0.001;  // m
constexpr int kMinStillFramesForHold = 8;
constexpr double kWindowOrientationVariance = 4.873878716587338e-05;  // (0.4 deg)^2
// A sample up to this long after the propagation cursor counts as already integrated when the
// window start trims its buffer.
constexpr double kReplayedSampleMargin = 1e-6;                         // s
// Compared with a strict greater-than, after the frame has been counted: counting from zero, the
// fifth frame is the first to get a temporal update.
constexpr uint64_t kFullWindowClones = 4;
// Bound for a map update on a single frame. It equals what MapBasedUpdate computes for one
// distinct clone, 6 * 1 + 18 = 24.
constexpr int kMapUpdateDimension = 24;
constexpr double kAlignmentRotationVariance = 1.949551486634935e-04;  // (0.8 deg)^2
constexpr double kAlignmentPositionVariance = 0.0064;                 // (0.08 m)^2

using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;

// r^T S^-1 r of an update at the state, S = H P H^T + I (whitened); infinite when it cannot be
// evaluated.
double InnovationChi2(FilterUpdateBase* update, int leading_of_index_H, const VioState& state) {
  // Builds the same matrices an update would, but leaves the state as it is, so a caller can gate
  // a measurement before applying it.
  FilterUpdateBase::RowMajorMatrix H;
  Eigen::VectorXd res;
  int rows = 0;
  if (!update->ComputeJacobianAndResidual(state, 0, &H, &res, &rows) || rows <= 0) {
    return std::numeric_limits<double>::infinity();
  }
  Eigen::MatrixXd M_transpose, S;
  update->ComputeInnovation(leading_of_index_H, H.topRows(rows), *state.covariance, &M_transpose,
                            &S);
  const Eigen::LLT<Eigen::MatrixXd> llt(S);
  // The factorisation fails when S is not positive definite. Infinity then makes a test of the
  // form chi2 <= threshold refuse the update.
  if (llt.info() != Eigen::Success) return std::numeric_limits<double>::infinity();
  // Solving S x = r avoids forming the inverse. In one dimension, r = 2 and S = 4 give 2 * (2 / 4)
  // = 1.
  const double chi2 = res.head(rows).dot(llt.solve(res.head(rows)));
  return std::isfinite(chi2) ? chi2 : std::numeric_limits<double>::infinity();
}

}  // namespace

// Loads the IMU calibration, builds the integrator and leaves the filter created but not started.
// The state made in the initialiser list is replaced by a fresh one when CreateVisualUpdates runs
// at the end.
VisualInertialFilter::VisualInertialFilter(
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const FilterConfig& config, const InitializationConfig& initialization_config,
    const std::vector<int>& camera_ids)
    : config_(config),
      initialization_config_(initialization_config),
      camera_ids_(camera_ids),
      time_sync_integration_buffer_(FLAGS_time_sync_integration_buffer),
      calibration_provider_(std::move(calibration_provider)),
      vio_state_(std::make_unique<VioState>(config.use_oc_constraints.value(),
                                            time_sync_integration_buffer_)),
      zero_velocity_update_(std::make_unique<ZeroVelocityUpdate>(
          config.enable_iekf_for_fixed_type_update.value(), kZeroVelocitySigma)),
      strict_zero_velocity_update_(std::make_unique<ZeroVelocityUpdate>(
          config.enable_iekf_for_fixed_type_update.value(), kStrictZeroVelocitySigma)),
      strict_still_position_update_(std::make_unique<StillPositionUpdate>(
          config.enable_iekf_for_fixed_type_update.value(), kStrictStillStepSigma)),
      local_loop_closure_(std::make_unique<LocalLoopClosure>()) {
  // The constructor's argument has been moved from by now, so the body has to read the member.
  CHECK(calibration_provider_ != nullptr) << "'calibration_provider' Must be non NULL";
  CHECK(!camera_ids_.empty() && camera_ids_.size() <= engine_data::kNumberOfCameras)
      << "The odometry uses one or two cameras, not " << camera_ids_.size();
  used_features_per_frame_.max_load_factor(1.0f);
  // One table of scan-line integrators per camera in use; restarts clear the tables but keep this
  // outer size.
  rs_pose_integrators_.resize(camera_ids_.size());

  LoadImuParameters(*calibration_provider_, &default_imu_biases_, &imu_intrinsics_, &imu_noise_);
  imu_integrator::ImuIntegratorParameters parameters;
  parameters.closed_form_quaternion_integration = true;
  parameters.closed_form_state_integration = true;
  // The noise vector is ordered gyro noise, gyro bias, accelerometer noise, accelerometer bias.
  // VelocityUpdate reads entry 2 again, so a change of order has to reach both places.
  parameters.gyro_noise_sigma = imu_noise_(0);
  parameters.gyro_bias_sigma = imu_noise_(1);
  parameters.accel_noise_sigma = imu_noise_(2);
  parameters.accel_bias_sigma = imu_noise_(3);
  parameters.gravity = calibration_provider_->GetGravity();
  integrator_ = std::make_unique<imu_integrator::ImuIntegrator>(
      parameters, imu_intrinsics_.gyro_matrix, imu_intrinsics_.accel_matrix);
  integrator_->SetIoVariableOrder(FilterImuVariableOrder());

  CreateVisualUpdates(geometry_toolbox::TypedTransformation<double>());
  // CreateVisualUpdates marks its argument as a hint. The identity passed above is no real hint,
  // and keeping the mark would make the start turn its heading to that identity pose.
  has_initial_pose_hint_ = false;
  if (calibration_provider_->GetGeoLocation() != nullptr) {
    ecef_position_ = calibration_provider_->GetGeoLocation()->ToEcef();
  }
}

VisualInertialFilter::~VisualInertialFilter() = default;

// Clears the counters that describe the latest updates. The running total of successful map
// updates is not among them; CreateVisualUpdates zeroes that one itself.
void VisualInertialFilter::ResetUpdateCounters() {
  num_retriangulation_rejections_ = 0;
  num_gate_rejections_ = 0;
  num_temporal_bundles_ = 0;
  num_map_bundles_ = 0;
  num_unused_map_bundles_ = 0;
}

// Restarts the filter: new state, new visual updates, empty tables, and the given pose kept as a
// hint for the next start. Afterwards the status is only created, so one of the two initialisation
// methods has to follow.
void VisualInertialFilter::CreateVisualUpdates(
    const geometry_toolbox::TypedTransformation<double>& initial_pose) {
  // Replaced first because the updates below are configured from the new state's time-offset flag.
  // References into the previous state are dangling from here on.
  vio_state_ = std::make_unique<VioState>(config_.use_oc_constraints.value(),
                                          time_sync_integration_buffer_);
  travelled_distance_ = 0.0;
  clone_number_ = 0;
  status_ = kStatusCreated;
  initial_pose_hint_ = initial_pose;
  has_initial_pose_hint_ = true;
  num_successful_map_updates_ = 0;

  CameraModels cameras;
  BuildCameraModels(*calibration_provider_, camera_ids_, &cameras);
  const bool estimate_time_offset = vio_state_->estimate_time_offset;
  visual_temporal_update_ = std::make_unique<VisualUpdate>(
      MakeTemporalVisualUpdate(config_, cameras, estimate_time_offset));
  visual_temporal_update_->set_max_dim_of_measurement_information(
      TemporalMeasurementDimension(static_cast<int>(camera_ids_.size())));
  visual_map_based_update_ =
      std::make_unique<VisualUpdate>(MakeMapVisualUpdate(config_, cameras, estimate_time_offset));
  visual_map_based_update_->set_max_dim_of_measurement_information(kMapUpdateDimension);

  map_points_.clear();
  active_image_measurements_.clear();
  imu_buffer_per_keyframe_.clear();
  for (RollingShutterPoseIntegratorMap& table : rs_pose_integrators_) table.clear();
  used_features_per_frame_.clear();
  OnVisualUpdatesBuilt(*vio_state_);
  ResetUpdateCounters();
}

// Finds a clone by its frame id with a linear search and returns its world-to-IMU orientation, its
// position in the world and its place in the window. That place is a window position, which
// KeyframeSlot turns into a storage slot.
bool VisualInertialFilter::GetClonePose(const generic::UniqueId& frame_key,
                                        Eigen::Vector4d* I_q_G, Eigen::Vector3d* G_p_I,
                                        int* clone_index) const {
  CHECK(I_q_G != nullptr) << "'I_q_G' Must be non NULL";
  CHECK(G_p_I != nullptr) << "'G_p_I' Must be non NULL";
  CHECK(clone_index != nullptr) << "'clone_index' Must be non NULL";
  *clone_index = -1;
  const int count = static_cast<int>(vio_state_->keyframes.size());
  for (int k = 0; k < count; ++k) {
    if (vio_state_->keyframes[KeyframeSlot(k)].frame_id == frame_key) {
      *clone_index = k;
      break;
    }
  }
  // The frame is not in the window. The index stays at -1 and the two pose outputs are left as the
  // caller passed them.
  if (*clone_index < 0) return false;
  CHECK(*clone_index >= 0);
  CHECK(*clone_index < static_cast<int>(vio_state_->keyframes.size()));
  const engine_data::KeyframeState& clone = vio_state_->keyframes[KeyframeSlot(*clone_index)];
  *I_q_G = clone.orientation;
  *G_p_I = clone.position;
  return true;
}

// A landmark slot counts as active when bit 0 of its waiting set is on; slots without that bit
// still take up room in the state.
int VisualInertialFilter::GetNumActiveSlamLandmarks() const {
  int active = 0;
  const int count = static_cast<int>(vio_state_->landmarks.size());
  for (int s = 0; s < count; ++s) {
    if (vio_state_->landmarks[s].waiting.test(0)) ++active;
  }
  return active;
}

// Collects the positions of the map bundles whose use flag is set, from the observations the map
// update last received. With none used the output becomes a matrix of three rows and no columns.
void VisualInertialFilter::GetUsedMapPoints(Eigen::Matrix3Xd* G_used_map_points) const {
  CHECK(G_used_map_points != nullptr) << "'G_used_map_points' Must be non NULL";
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> used;
  for (const auto& bundle : visual_map_based_update_->Observations()) {
    if (bundle->use) used.push_back(bundle->map_landmark_position);
  }
  G_used_map_points->resize(3, static_cast<Eigen::Index>(used.size()));
  for (size_t i = 0; i < used.size(); ++i) G_used_map_points->col(i) = used[i];
}

void VisualInertialFilter::GetMapPoints(Eigen::Matrix3Xd* G_map_points) const {
  CHECK(G_map_points != nullptr) << "'G_map_points' Must be non NULL";
  // With no held points the output is not resized, so it keeps whatever it contained before the
  // call.
  if (map_points_.empty()) return;
  G_map_points->resize(3, static_cast<Eigen::Index>(map_points_.size()));
  Eigen::Index i = 0;
  for (const auto& entry : map_points_) G_map_points->col(i++) = entry.second.position;
}

// Gives the landmarks' positions in camera 0 at the newest keyframe. It walks the bundles of the
// temporal update, not the landmark slots, so a landmark without a bundle there is not reported.
void VisualInertialFilter::GetEstimatedLandmarks(FilterLandmarks* landmarks) const {
  CHECK(landmarks != nullptr) << "'landmarks' Must be non NULL";
  landmarks->clear();
  const VioState& state = *vio_state_;
  const engine_data::KeyframeState& newest = state.keyframes.newest();
  const Eigen::Matrix3d R_newest = QuaternionToRotationMatrix(newest.orientation);
  const Eigen::Matrix3d R_e0 = QuaternionToRotationMatrix(state.GetCameraImuOrientation(0));
  for (const auto& bundle : visual_temporal_update_->Observations()) {
    if (bundle->type != ObservationBundle::kSlamLandmark) continue;
    const int s = SlamLandmarkSlot(state, bundle->id);
    // The landmark may have left the state since the bundles were built; the same holds for its
    // anchor clone below, and both cases are skipped.
    if (s < 0) continue;
    const engine_data::LandmarkState& landmark = state.landmarks[s];
    // Anchor camera -> anchor IMU -> world -> newest IMU -> camera 0.
    Eigen::Vector4d q_anchor;
    Eigen::Vector3d p_anchor;
    int anchor_index = -1;
    if (!GetClonePose(landmark.anchor_keyframe_id, &q_anchor, &p_anchor, &anchor_index)) continue;
    const int c = landmark.camera_index;
    // The stored camera rotation takes camera coordinates to the IMU, while a clone's orientation
    // takes world coordinates to the IMU. That is why the clone's matrix is transposed on the way
    // out and the camera's on the way back.
    const Eigen::Vector3d I_point =
        QuaternionToRotationMatrix(state.GetCameraImuOrientation(c)) *
            landmark.GetAnchoredPosition() +
        state.GetCameraImuPosition(c);
    const Eigen::Vector3d G_point =
        QuaternionToRotationMatrix(q_anchor).transpose() * I_point + p_anchor;
    FilterLandmark out;
    out.position = R_e0.transpose() *
                   (R_newest * (G_point - newest.position) - state.GetCameraImuPosition(0));
    // A landmark has three error components, and the variance reported is that of the third: slot
    // 2 reads the diagonal entry at start + 3 * 2 + 2 = start + 8.
    const int column = engine_data::kLandmarksStartIndex + 3 * s + 2;
    out.variance = (*state.covariance)(column, column);
    out.feature_id = bundle->id;
    landmarks->push_back(out);
  }
}

// Reports for each feature id of a frame what the last updates did with it, plus the remembered
// loop-closure features when their display is switched on.
void VisualInertialFilter::GetLocalLoopClosureFeatures(const std::vector<int>& feature_ids,
                                                       int camera_index,
                                                       std::vector<int>* llc_feature_indices,
                                                       Eigen::Matrix3Xf* llc_feature_positions,
                                                       std::vector<int>* feature_status) const {
  CHECK(camera_index < engine_data::kNumberOfCameras)
      << "Check failed: camera_index < engine_data::kNumberOfCameras ";
  CHECK(camera_index > -1) << "Check failed: camera_index > -1 ";
  CHECK(llc_feature_indices != nullptr) << "'llc_feature_indices' Must be non NULL";
  CHECK(llc_feature_positions != nullptr) << "'llc_feature_positions' Must be non NULL";
  CHECK(feature_status != nullptr) << "'feature_status' Must be non NULL";
  if (active_image_measurements_.empty()) {
    // No image has been taken in yet, so there are no bundles to look up; the two loop-closure
    // outputs are left untouched.
    feature_status->assign(feature_ids.size(), ObservationBundle::kStatusNotProcessed);
    return;
  }
  if (config_.visualize_vio_SLAM_memory_features.value()) {
    *llc_feature_indices = local_loop_closure_->visualization_indices();
    *llc_feature_positions = local_loop_closure_->visualization_positions();
  }
  // Ids that no bundle refers to keep this zero.
  feature_status->assign(feature_ids.size(), 0);
  // (id, index) sorted: an id's first index leads its run, as a hash map's first insertion
  // would keep it, without a node allocated for every feature of the frame. The newest frame's
  // own list was sorted when it was added.
  const SortedFeatureIds* sorted = NewestSortedFeatureIds(feature_ids, camera_index);
  SortedFeatureIds own;
  if (sorted == nullptr) {
    SortFeatureIds(feature_ids, &own);
    sorted = &own;
  }
  const SortedFeatureIds& position = *sorted;
  // The map update comes second, so its status wins for an id that both updates hold.
  for (const VisualUpdate* update :
       {visual_temporal_update_.get(), visual_map_based_update_.get()}) {
    for (const auto& bundle : update->Observations()) {
      // The smallest possible index makes the search land on the first entry of the id's run. With
      // (5,0), (7,1), (7,4), a search for 7 stops at (7,1): index 1 receives the status and the
      // duplicate at index 4 keeps zero.
      const auto it = std::lower_bound(position.begin(), position.end(),
                                       std::make_pair(bundle->id, std::numeric_limits<int>::min()));
      if (it != position.end() && it->first == bundle->id) {
        (*feature_status)[static_cast<size_t>(it->second)] = bundle->status;
      }
    }
  }
}

// Hands out the sorted list stored with the newest frame, or null when the caller must sort for
// itself. The pointer is good only until the queue of active measurements changes.
const SortedFeatureIds* VisualInertialFilter::NewestSortedFeatureIds(
    const std::vector<int32_t>& feature_ids, int camera) const {
  if (active_image_measurements_.empty() || camera < 0 ||
      camera >= engine_data::kNumberOfCameras) {
    return nullptr;
  }
  const ActiveImageMeasurement& newest = active_image_measurements_.back();
  // The test compares addresses, not contents: the list fits only if the caller passed the newest
  // measurement's own id vector. The size comparison catches a list that was not built for the
  // whole vector.
  if (newest.measurement == nullptr ||
      camera >= static_cast<int>(newest.measurement->feature_measurements.size()) ||
      &newest.measurement->feature_measurements[camera].feature_ids != &feature_ids ||
      newest.sorted_ids[camera].size() != feature_ids.size()) {
    return nullptr;
  }
  return &newest.sorted_ids[camera];
}

// Keeps the IMU samples around one image for the scan-line integrators. It has to run before
// propagation, which is handed the same buffer to modify; the earlier argument supplies the
// cursor's sample that is no longer in that buffer.
void VisualInertialFilter::StoreImuAroundFrame(const generic::UniqueId& frame_id, double t_image,
                                               const std::deque<engine_data::ImuMeasurement>& imu,
                                               const engine_data::ImuMeasurement* earlier) {
  // The state holds no exposure time; the scan-line integrators reach half the readout plus half
  // the time-sync buffer either side, which this half-width covers.
  const double w = vio_state_->camera_intrinsics.max_readout_time + time_sync_integration_buffer_;
  engine_data::ImuMeasurementVector& samples = imu_buffer_per_keyframe_[frame_id];
  samples = SamplesAroundImage(t_image, w, imu, earlier);
  // An empty set would leave the scan-line integrators of this frame with nothing to integrate.
  CHECK(!samples.empty()) << "Check failed: !imu_buffer_per_keyframe_[feature_meas.id].empty() ";
}

// Tells whether the buffered samples span the readout of an image taken at this camera timestamp,
// so that a caller can wait for more before processing the frame.
bool VisualInertialFilter::ImuCoversReadout(
    double timestamp, const std::deque<engine_data::ImuMeasurement>& imu) const {
  // Before the window starts the state has no camera yet: the calibration's readout it will get.
  double readout = vio_state_->camera_intrinsics.max_readout_time;
  if (status_ != kStatusInitialized) {
    readout = 0.0;
    for (int id : camera_ids_) {
      // The slowest camera decides, since the samples have to cover the readout of every camera in
      // use.
      readout = std::max(readout, calibration_provider_->GetCameraModel(id).shutter_readout_time());
    }
  }
  // Without a readout time there is no interval to cover, so the answer is yes even with an empty
  // buffer.
  if (readout <= 0.0) return true;
  if (imu.empty()) return false;
  const double t = vio_state_->ApplyTimeOffset(timestamp);
  // The window start takes its replayed frames' first rows from the initialiser's samples.
  double earliest = -std::numeric_limits<double>::infinity();
  if (status_ == kStatusInitialized) {
    // Once propagation has begun, the cursor's sample has left the buffer but still counts as
    // coverage, so the earlier of the two times is taken.
    earliest = first_imu_ ? imu.front().timestamp
                          : std::min(previous_imu_.timestamp, imu.front().timestamp);
  }
  // The qualified name selects the free function; unqualified, the name would find this member
  // first.
  return visual_inertial_odometry::ImuCoversReadout(
      t, readout, vio_state_->time_sync_integration_buffer, earliest, imu.back().timestamp);
}

// Starts the filter from one accelerometer reading. Tilt comes from the direction of gravity, so
// an accelerating device would start tilted; heading and position come from the hint if there is
// one, otherwise the position is the origin.
void VisualInertialFilter::InitializeFromGravity(const Eigen::Vector3d& accelerometer) {
  Eigen::Vector4d I_q_G;
  Eigen::Vector3d G_p_I = Eigen::Vector3d::Zero();
  // The raw reading is corrected by the accelerometer matrix first, as its scale and axis errors
  // would otherwise go straight into the tilt.
  const Eigen::Vector4d gravity_aligned =
      GravityAlignedRotation(*calibration_provider_, imu_intrinsics_.accel_matrix * accelerometer);
  if (has_initial_pose_hint_) {
    // The hint is G_T_I.
    I_q_G = AlignYawToReference(*calibration_provider_,
                                geometry_toolbox::QuaternionInverse(initial_pose_hint_.quaternion()),
                                gravity_aligned);
    // The position is copied from the hint whole, while of its rotation the heading alone is
    // wanted: gravity measures tilt better than a hint does.
    G_p_I = initial_pose_hint_.translation();
  } else {
    I_q_G = gravity_aligned;
  }
  VioState* state = vio_state_.get();
  state->inertial_state = engine_data::InertialState();
  state->inertial_state.imu_intrinsics = imu_intrinsics_;
  CHECK(InitializeFirstKeyframe(false, I_q_G, G_p_I, state));
  InitializeInertialCovariance(default_imu_biases_.head<3>(), default_imu_biases_.tail<3>(),
                               initialization_config_, state);
  InitializeCameraParameters(*calibration_provider_,
                             calibration_provider_->GetExtrinsics(brenvik::kIMUID0,
                                                                  static_cast<brenvik::SensorFrameId>(camera_ids_.front())),
                             camera_ids_, state);
  // Set last because ImuCoversReadout trusts the state's own readout time from this point, and
  // that is filled in by the camera parameters above.
  status_ = kStatusInitialized;
}

// Starts the filter from a bundle-adjusted window. The newest states that fit are moved into the
// filter's frame, and their IMU samples are propagated again to build up the covariance, while
// poses and velocities are taken from the adjustment. State k belongs to image k, and interval k
// runs from image k to image k + 1.
void VisualInertialFilter::InitializeSlidingWindow(
    bool map_based_initialization, const BaStateVectors& ba_states,
    const engine_data::TransformationVector& initial_extrinsics,
    const std::vector<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>&
        processed_images,
    const std::vector<engine_data::ImuMeasurementVector>& imu_measurements_between_images,
    std::deque<engine_data::ImuMeasurement>* imu_buffer, bool in_states_frame,
    const Eigen::Matrix<double, 6, 1>* seed_biases,
    const std::vector<Eigen::Matrix3d>* velocity_covariances) {
  using geometry_toolbox::QuaternionInverse;
  using geometry_toolbox::TypedTransformation;
  CHECK(imu_buffer != nullptr) << "'imu_buffer' Must be non NULL";
  const size_t num_ba_states = ba_states.size();
  CHECK(processed_images.size() == num_ba_states) << "feature_measurements.size() == num_ba_states";
  CHECK(engine_data::kNumberOfKeyframes > 0) << "kBlockCount > 0u";
  CHECK(!initial_extrinsics.empty());
  CHECK(imu_measurements_between_images.size() + 1u == num_ba_states)
      << "imu_measurements_between_images.size() + 1u == num_ba_states";
  const size_t blocks = engine_data::kNumberOfKeyframes;
  // Index of the oldest state kept. With three states more than blocks it is 3; with fewer states
  // than blocks it is 0, the comparison preventing the unsigned difference from wrapping.
  const size_t first = num_ba_states > blocks ? num_ba_states - blocks : 0;

  // W: the first frame to the origin, heading from gravity or from the hint.
  auto pose_of = [&](size_t k) {  // G_T_I in the initialiser's world
    const imu_integrator::StateVector& x = ba_states[k];
    return TypedTransformation<double>(
        QuaternionInverse(x.segment<4>(imu_integrator::kStateQ)),
        x.segment<3>(imu_integrator::kStateP));
  };
  const Eigen::Vector4d q_first = ba_states[first].segment<4>(imu_integrator::kStateQ);
  // The third column of the world-to-IMU rotation is the world's vertical axis seen from the IMU.
  // An accelerometer at rest measures along it, so the gravity alignment can be reused without a
  // reading.
  const Eigen::Vector3d up_in_imu = QuaternionToRotationMatrix(q_first).col(2);
  Eigen::Vector4d I_q_W = GravityAlignedRotation(*calibration_provider_, up_in_imu);
  // In a map-based start the hint is left out: the relation to the initialiser's world is handed
  // to SetInitialMapAlignment further down.
  if (has_initial_pose_hint_ && !map_based_initialization) {
    I_q_W = AlignYawToReference(*calibration_provider_,
                                QuaternionInverse(initial_pose_hint_.quaternion()), I_q_W);
  }
  // States aligned to the odometry's own landmarks of before a restart are already in its frame,
  // which the window then continues.
  const TypedTransformation<double> W_T_G =
      in_states_frame
          ? TypedTransformation<double>()
          : TypedTransformation<double>(QuaternionInverse(I_q_W), Eigen::Vector3d::Zero()) *
                pose_of(first).Inverse();
  // Velocities and their covariance have a direction but no origin, so the rotation alone moves
  // them to the new frame.
  const Eigen::Matrix3d W_R_G = W_T_G.R();
  auto velocity_of = [&](size_t k) -> Eigen::Vector3d {
    return W_R_G * ba_states[k].segment<3>(imu_integrator::kStateV);
  };
  // The composed transform goes from IMU to world, whereas the state keeps world-to-IMU
  // orientations, hence the inverted quaternion.
  auto aligned = [&](size_t k, Eigen::Vector4d* I_q_G, Eigen::Vector3d* G_p_I) {
    const TypedTransformation<double> W_T_I = W_T_G * pose_of(k);
    *I_q_G = QuaternionInverse(W_T_I.quaternion());
    *G_p_I = W_T_I.translation();
  };

  VioState* state = vio_state_.get();
  Eigen::Vector4d I_q_G;
  Eigen::Vector3d G_p_I;
  // Unless the states are already in the filter's frame, the first pose cancels against its own
  // inverse in W_T_G. The frame then sits exactly at the origin, with the orientation I_q_W.
  aligned(first, &I_q_G, &G_p_I);
  CHECK(InitializeFirstKeyframe(false, I_q_G, G_p_I, state));
  // Propagation corrects the raw samples with these, once.
  state->inertial_state.imu_intrinsics = imu_intrinsics_;
  // Biases of the oldest kept frame, because the replay below begins there.
  state->inertial_state.gyro_bias = ba_states[first].segment<3>(imu_integrator::kStateBg);
  state->inertial_state.accel_bias = ba_states[first].segment<3>(imu_integrator::kStateBa);
  state->inertial_state.velocity = velocity_of(first);
  // The first propagation's constrained transition starts from this velocity.
  state->inertial_state.propagated_velocity = state->inertial_state.velocity;
  // A restart's window was adjusted around the last good biases, held to the configured sigmas:
  // the uncalibrated variance would let the first visual update bend them to fit any outlier.
  const Eigen::Matrix<double, 6, 1>& prior_biases =
      seed_biases != nullptr ? *seed_biases : default_imu_biases_;
  InitializeInertialCovariance(prior_biases.head<3>(), prior_biases.tail<3>(),
                               initialization_config_, state);
  // Has to follow the inertial covariance set up above, whose velocity block it replaces with the
  // adjustment's own, rotated as R C R^T. Without it the configured velocity variance stands.
  if (velocity_covariances != nullptr) {
    CHECK_EQ(velocity_covariances->size(), num_ba_states);
    state->covariance->block<3, 3>(3, 3) =
        W_R_G * (*velocity_covariances)[first] * W_R_G.transpose();
    LOG(INFO) << "The window's velocity sigma from the adjustment: "
              << state->covariance->block<3, 3>(3, 3).diagonal().cwiseSqrt().transpose() << " m/s.";
  }
  InitializeCameraParameters(*calibration_provider_, initial_extrinsics.front(), camera_ids_,
                             state);
  if (map_based_initialization) {
    SetInitialMapAlignment(W_T_G, state);
  } else {
    // The odometry's own frame, exactly: the map built from this run shares it, and a map update
    // must not be free to turn it by the unit covariance the state was constructed with.
    state->SetTarnelTVio(engine_data::TarnelTVioState(), Eigen::Matrix<double, 6, 6>::Zero());
  }

  // Interval k - 1 of the initialiser runs from image k - 1 to image k: every interval from the
  // first frame on is propagated once, and the buffer gets back what it has already given away.
  for (size_t k = num_ba_states; k-- > first + 1;) {
    // Intervals are visited from the newest back to the first kept frame. With five states and
    // first at 0, k runs 4, 3, 2, 1 and uses intervals 3, 2, 1, 0.
    const engine_data::ImuMeasurementVector& interval = imu_measurements_between_images[k - 1];
    for (auto it = interval.rbegin(); it != interval.rend(); ++it) {
      // Going backwards in time and adding only samples older than the front keeps the buffer
      // sorted. It also drops samples that neighbouring intervals share or that are still in the
      // buffer.
      if (imu_buffer->empty() || it->timestamp < imu_buffer->front().timestamp) {
        imu_buffer->push_front(*it);
      }
    }
  }

  // The propagation cursor at the first frame's image time.
  first_imu_ = false;
  if (first < imu_measurements_between_images.size()) {
    CHECK(!imu_measurements_between_images[first].empty())
        << "No IMU sample at the first frame of the window.";
    // The interval's first sample becomes the starting point of integration and is removed from
    // the buffer below.
    previous_imu_ = imu_measurements_between_images[first].front();
  } else {
    // Reached when a single state is kept and there is no interval after it; the cursor then comes
    // from the buffer itself.
    CHECK(!imu_buffer->empty()) << "No IMU sample at the first frame of the window.";
    previous_imu_ = imu_buffer->front();
  }
  // The cursor's sample must not be integrated twice. With the cursor at 10.000 s, buffered
  // samples at 10.000 and 10.005 leave only the second.
  while (!imu_buffer->empty() &&
         imu_buffer->front().timestamp <= previous_imu_.timestamp + kReplayedSampleMargin) {
    imu_buffer->pop_front();
  }

  // Done for the whole window before the replay below, since propagation works through the same
  // buffer and earlier samples would be gone by the time later frames need them.
  if (vio_state_->camera_intrinsics.rolling_shutter) {
    for (size_t k = first + 1; k < num_ba_states; ++k) {
      const auto& measurements = processed_images[k]->feature_measurements;
      CHECK(!measurements.empty()) << "!feature_imu.feature_measurements.empty()";
      StoreImuAroundFrame(measurements.front().id,
                          vio_state_->ApplyTimeOffset(measurements.front().timestamp), *imu_buffer,
                          &previous_imu_);
    }
  }
  // Replays the later frames; the first one is skipped because it is the state the replay starts
  // from.
  for (size_t k = first + 1; k < num_ba_states; ++k) {
    const auto& feature_imu = processed_images[k];
    CHECK(feature_imu != nullptr && !feature_imu->feature_measurements.empty())
        << "!feature_imu.feature_measurements.empty()";
    const double t_image =
        vio_state_->ApplyTimeOffset(feature_imu->feature_measurements.front().timestamp);
    // The initialiser's frames come from one stretch of samples without a hole.
    PropagateImu(*integrator_, &previous_imu_, &first_imu_, &processed_imu_measurements_,
                 imu_buffer, vio_state_.get(), &stationarity_detector_, t_image);
    VelocityUpdate(feature_imu->statistics, &vio_state_);
    // Propagation and the velocity update supplied the covariance. The mean is now overwritten
    // with the adjusted pose and velocity, which drew on the images as well.
    engine_data::KeyframeState& newest = vio_state_->keyframes.newest();
    aligned(k, &newest.orientation, &newest.position);
    vio_state_->inertial_state.velocity = velocity_of(k);
    // The id and time must be in place before cloning, so that the copy can be found by its frame
    // id later.
    vio_state_->StampNewestKeyframe(feature_imu->feature_measurements.front().id, t_image);
    vio_state_->CloneNewestKeyframe();
    ++clone_number_;
    AddImageMeasurement(feature_imu, &active_image_measurements_);
    // At most kNumberOfKeyframes - 1 frames are replayed, so this holds when the counter started
    // from zero, as CreateVisualUpdates leaves it.
    CHECK(clone_number_ < engine_data::kNumberOfKeyframes)
        << "Number of accumulated clones should be smaller than the maximum limit of clone size "
           "in initialization.";
  }
  // The new window starts without loop-closure features remembered from an earlier one.
  local_loop_closure_->Clear();
  LOG(INFO) << "VIO sliding window is initialized, with sliding window size " << clone_number_;

  if (!map_based_initialization) {
    // Widens the first two of the newest keyframe's three orientation errors. An entry with no
    // variance at all would end at a sigma of 0.4 degrees; the third entry is left alone.
    const int index = vio_state_->keyframes.CovarianceIndex(vio_state_->keyframes.newest_index());
    (*vio_state_->covariance)(index, index) += kWindowOrientationVariance;
    (*vio_state_->covariance)(index + 1, index + 1) += kWindowOrientationVariance;
  }
  status_ = kStatusInitialized;
}

// Processes one frame and returns the distance travelled so far. The newest keyframe is cloned
// before propagation, so the copy stays at the previous image while the newest one moves on to
// this image.
double VisualInertialFilter::ProcessImuAndFeatures(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_data,
    std::deque<engine_data::ImuMeasurement>* imu_data) {
  CHECK(feature_data) << "Check failed: feature_data ";
  CHECK(!feature_data->feature_measurements.empty())
      << "Check failed: !feature_data->feature_measurements.empty() ";
  CHECK(imu_data != nullptr) << "'imu_data' Must be non NULL";

  // 2.12 clone state and covariance.
  if (vio_state_->keyframes.size() > 0 && vio_state_->keyframes.newest().timestamp >= 0.0) {
    // An invalid id means that no keyframe had to leave. Otherwise the frame's entries go with it,
    // which keeps the tables from growing and from referring to clones the state no longer has.
    const generic::UniqueId removed = vio_state_->CloneNewestKeyframe();
    if (removed.IsValid()) {
      used_features_per_frame_.erase(removed);
      imu_buffer_per_keyframe_.erase(removed);
      if (clone_number_ > kFullWindowClones && !active_image_measurements_.empty()) {
        active_image_measurements_.pop_front();
      }
    }
  }
  // Converts the camera's timestamp to the IMU's clock with the current offset; samples are
  // selected and integrated against this time.
  const double t_image =
      vio_state_->ApplyTimeOffset(feature_data->feature_measurements.front().timestamp);
  // 2.1 IMU integration timer
  if (vio_state_->camera_intrinsics.rolling_shutter) {
    // Before the first sample has been integrated there is no cursor to pass on, so null stands
    // for no earlier sample.
    StoreImuAroundFrame(feature_data->feature_measurements.front().id, t_image, *imu_data,
                        first_imu_ ? nullptr : &previous_imu_);
  }
  stopped_at_imu_gap_ =
      !PropagateImu(*integrator_, &previous_imu_, &first_imu_, &processed_imu_measurements_,
                    imu_data, vio_state_.get(), &stationarity_detector_, t_image);
  if (stopped_at_imu_gap_) {
    // The state is not at the image time: no update; the odometry reports the fault.
    LOG(WARNING) << std::setprecision(14) << "IMU samples missing after "
                 << previous_imu_.timestamp << " s: the frame at " << t_image
                 << " s is not processed.";
    // The distance is returned unchanged and the frame is not counted as a clone.
    return travelled_distance_;
  }
  VelocityUpdate(feature_data->statistics, &vio_state_);
  // Counted before the visual update, whose window-full test is meant to include this frame.
  ++clone_number_;
  UpdateWithTemporalFeatures(feature_data, &vio_state_);

  const auto& keyframes = vio_state_->keyframes;
  // Taken after the updates, so the step is measured between corrected positions of the newest and
  // the previous keyframe.
  const double d = (keyframes[keyframes.newest_index()].position -
                    keyframes[keyframes.newest_index() - 1].position)
                       .norm();
  // A single NaN added to the sum would stay in it for good, so a step that is not finite is left
  // out.
  if (std::isfinite(d)) travelled_distance_ += d;
  return travelled_distance_;
}

// Applies the visual corrections of one frame, map points first and tracks second. Features
// consumed by the map update are removed from the active measurements in between, so the temporal
// update does not count the same measurement again.
void VisualInertialFilter::UpdateWithTemporalFeatures(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_data,
    std::unique_ptr<VioState>* vio_state_ptr) {
  CHECK(feature_data) << "Check failed: feature_data ";
  CHECK(vio_state_ptr != nullptr) << "'vio_state_ptr' Must be non NULL";
  CHECK(vio_state_ptr->get() != nullptr) << "'vio_state_ptr->get()' Must be non NULL";
  CHECK(!feature_data->feature_measurements.empty())
      << "Check failed: !feature_data->feature_measurements.empty() ";
  VioState& state = **vio_state_ptr;
  // 2.3 lock clone.
  const double t = state.ApplyTimeOffset(feature_data->feature_measurements.front().timestamp);
  // Bundles refer to clones by frame id, so the newest keyframe needs its id before they are
  // built.
  state.StampNewestKeyframe(feature_data->feature_measurements.front().id, t);
  if (state.camera_intrinsics.rolling_shutter) {
    // 2.3.1 compute rs poses.
    ComputeRollingShutterPoseIntegrators(state, integrator_->parameters(),
                                         imu_buffer_per_keyframe_, calibration_provider_->GetGravity(),
                                         &rs_pose_integrators_);
  }
  // Added ahead of both updates: the temporal bundles are built from this queue, and the map
  // update removes its consumed features from it.
  AddImageMeasurement(feature_data, &active_image_measurements_);
  const std::vector<RollingShutterPoseIntegratorMap>& integrators = PoseIntegrators();
  const int max_bundles = config_.max_number_of_bundles_for_update.value();

  // Map update against the held map points, on this frame's measurements.
  if (!map_points_.empty()) {
    ObservationVector map_bundles;
    BuildFrameMapLandmarkBundles(integrators, max_bundles, map_points_, feature_data, state,
                                 &map_bundles, time_sync_integration_buffer_);
    num_map_bundles_ = static_cast<int>(map_bundles.size());
    if (!map_bundles.empty()) {
      visual_map_based_update_->SetObservations(&map_bundles);
      // MapBasedUpdate may have left a larger bound for its several clones, so the single-frame
      // value is set again.
      visual_map_based_update_->set_max_dim_of_measurement_information(kMapUpdateDimension);
      const bool success = visual_map_based_update_->Update(vio_state_ptr, &delta_state_);
      // Called after a failed update too, so that the counts for this frame are recorded either
      // way.
      FinishMapUpdate(success, vio_state_ptr);
    }
  }

  // Reset first, so a frame without a temporal update does not report the result of an earlier
  // one.
  temporal_update_succeeded_ = false;
  temporal_innovation_nis_ = 0.0;
  temporal_innovation_dof_ = 0;
  bool no_temporal_bundles = true;
  if (clone_number_ > kFullWindowClones) {
    // Queried before the features are selected, because the query can add linearization points
    // that the bundle building below reads. Rolling-shutter cameras go without this step.
    if (config_.enable_SLAM_vio_short_term_memory.value() &&
        !state.camera_intrinsics.rolling_shutter) {
      // 2.4.9 do SLAM LLC query.
      QuerySlamLocalLoopClosure(config_, *feature_data, vio_state_ptr->get(),
                                local_loop_closure_.get(),
                                &visual_temporal_update_->inverse_depth_linearization_points);
    }
    std::vector<int> feature_ids;
    SelectFeaturesToProcess(static_cast<int>(camera_ids_.size()), active_image_measurements_,
                            **vio_state_ptr, /*final_tracks=*/true, &feature_ids);
    ObservationVector bundles;
    BuildObservationBundles(integrators, max_bundles, feature_ids, active_image_measurements_,
                            **vio_state_ptr,
                            visual_temporal_update_->inverse_depth_linearization_points,
                            &bundles, time_sync_integration_buffer_, &spare_bundles_);
    // Size and emptiness are noted now because SetObservations exchanges the contents: afterwards
    // this vector holds the previous frame's bundles.
    num_temporal_bundles_ = static_cast<int>(bundles.size());
    no_temporal_bundles = bundles.empty();
    if (!bundles.empty()) {
      visual_temporal_update_->SetObservations(&bundles);
      temporal_update_succeeded_ = visual_temporal_update_->Update(vio_state_ptr, &delta_state_);
      // Nothing was applied, so the flags must not let later readers take these bundles for used
      // ones.
      if (!temporal_update_succeeded_) visual_temporal_update_->ClearObservationUseFlags();
      temporal_innovation_nis_ = visual_temporal_update_->innovation_nis();
      temporal_innovation_dof_ = visual_temporal_update_->innovation_dof();
    }
    // The previous frame's bundles, handed back by the update: their storage serves the next
    // frame's features instead of eight or so allocations per bundle.
    for (std::shared_ptr<ObservationBundle>& bundle : bundles) {
      // A count of one means nobody else holds the bundle and its storage may be overwritten. One
      // that is still shared is simply released.
      if (bundle.use_count() == 1) spare_bundles_.push_back(std::move(bundle));
    }
  }
  // Runs while the window is still filling as well; the flags tell it which of its steps apply.
  PostUpdateBookkeeping(clone_number_ > kFullWindowClones, no_temporal_bundles,
                        temporal_update_succeeded_, &delta_state_, vio_state_ptr);
}

// Settles the books after the per-frame map update: consumed tracks are removed, landmarks covered
// by the map bundles leave the state, and the number used is stored under the frame's id.
void VisualInertialFilter::FinishMapUpdate(bool success,
                                           std::unique_ptr<VioState>* vio_state_ptr) {
  CHECK(vio_state_ptr != nullptr) << "'vio_state_ptr' Must be non NULL";
  CHECK(vio_state_ptr->get() != nullptr) << "'vio_state_ptr->get()' Must be non NULL";
  int used = 0;
  if (success) {
    visual_map_based_update_->RecordUsedLandmarks();
    CHECK(active_image_measurements_.size() >= 1u);
    RemoveConsumedFeatures(0, visual_map_based_update_->Observations(),
                           &active_image_measurements_);
    // A landmark kept in the state beside the map point just used would describe the same feature
    // twice.
    DeleteSlamLandmarksUsedByBundles(config_, visual_map_based_update_->Observations(),
                                     vio_state_ptr->get(), local_loop_closure_.get(),
                                     &visual_temporal_update_->inverse_depth_linearization_points);
    ++num_successful_map_updates_;
    for (const auto& bundle : visual_map_based_update_->Observations()) used += bundle->use;
  }
  // With 12 bundles of which 9 were used this gives 3; after a failed update all 12 count as
  // unused.
  num_unused_map_bundles_ = num_map_bundles_ - used;
  // MapBasedUpdate looks this up when a relocalisation result for the same frame arrives.
  used_features_per_frame_[(*vio_state_ptr)->keyframes.newest().frame_id] = used;
}

// Brings landmarks, tracks and linearization points in line with the temporal update that just
// ran. Landmarks are dealt with before consumed features are removed, and linearization points
// after both, since they depend on which landmarks remain.
void VisualInertialFilter::PostUpdateBookkeeping(bool window_full, bool no_temporal_bundles,
                                                 bool temporal_success,
                                                 Eigen::VectorXd* delta_state_output,
                                                 std::unique_ptr<VioState>* vio_state_ptr) {
  CHECK(delta_state_output != nullptr) << "'delta_state_output' Must be non NULL";
  CHECK(vio_state_ptr != nullptr) << "'vio_state_ptr' Must be non NULL";
  CHECK(vio_state_ptr->get() != nullptr) << "'vio_state_ptr->get()' Must be non NULL";
  const bool slam = config_.enable_SLAM_vio_updates.value();
  if (window_full) {
    // Existing landmarks are handled whenever there were bundles, even if the update failed; new
    // ones are started further down only after a success.
    if (slam && !no_temporal_bundles) {
      HandleSlamLandmarks(config_, visual_temporal_update_->Observations(),
                          active_image_measurements_, vio_state_ptr->get(),
                          local_loop_closure_.get(),
                          &visual_temporal_update_->inverse_depth_linearization_points);
    }
    if (temporal_success) {
      // 2.8 handle SLAM landmarks.
      if (slam) {
        // Needs the correction from the update just made, so it must come before another update
        // overwrites that vector.
        InitializeSlamLandmarks(config_, visual_temporal_update_->Observations(),
                                *delta_state_output, vio_state_ptr->get());
      }
      // 2.9 bookkeeping after update.
      visual_temporal_update_->RecordUsedLandmarks();
      RemoveConsumedFeatures(0, visual_temporal_update_->Observations(),
                             &active_image_measurements_);
      num_retriangulation_rejections_ = visual_temporal_update_->retriangulation_rejections();
      num_gate_rejections_ = visual_temporal_update_->first_iteration_rejections();
    } else {
      // The update object may still hold rejection counts, but they do not describe a completed
      // update.
      num_retriangulation_rejections_ = 0;
      num_gate_rejections_ = 0;
    }
    // 2.10 handle linearization points.
    UpdateLinearizationPoints(active_image_measurements_, config_.book_keeping_max_gap.value(),
                              &visual_temporal_update_->inverse_depth_linearization_points);
    PruneMapPoints(&active_image_measurements_.back(), &map_points_);
  }
  if ((*vio_state_ptr)->landmarks.size() > 0) {
    // 2.11 re-parameterize landmarks
    ReparameterizeLandmarks(config_.enable_extrinsic_calibration.value() &&
                                visual_temporal_update_->extrinsic_calibration(),
                            vio_state_ptr->get());
  }
  // The decoupling is tried only while calibration is on. Once it succeeds both updates are
  // switched off, so it is not repeated until CreateVisualUpdates builds new ones.
  if (visual_temporal_update_->extrinsic_calibration() &&
      (*vio_state_ptr)->DecoupleCalibrationIfFixed(static_cast<int>(camera_ids_.size()))) {
    LOG(INFO) << "Disable calibration.";
    visual_temporal_update_->set_extrinsic_calibration(false);
    visual_map_based_update_->set_extrinsic_calibration(false);
  }
}

// Derives the alignment between the filter's frame and the tarnel frame from one relocalisation
// pose and the clone of that image. Its uncertainty is carried over from both the state, through
// J, and the pose, through Jm, and the result is entered with its correlation to the rest of the
// state.
void VisualInertialFilter::InitializeMapAlignment(
    const geometry_toolbox::TypedTransformation<double>& relocalisation_pose,
    const Eigen::Matrix<double, 6, 6>& pose_covariance, int clone_index, int camera_index,
    Eigen::MatrixXd* J_out, Eigen::Matrix<double, 6, 6>* Jm_out) {
  using geometry_toolbox::SkewSymmetricMatrix;
  using geometry_toolbox::TypedTransformation;
  VioState& state = *vio_state_;
  // Propagation that is still pending has to be folded in first, as the covariance is read
  // directly below.
  state.PropagateCovariance();
  const int slot = KeyframeSlot(clone_index);
  const engine_data::KeyframeState& clone = state.keyframes[slot];
  // The clone stores the world-to-IMU rotation; inverting it gives the IMU's pose in the filter's
  // frame.
  const TypedTransformation<double> vio_T_I(geometry_toolbox::QuaternionInverse(clone.orientation),
                                            clone.position);
  TypedTransformation<double> vio_T_tarnel;
  VioToTarnelJacobians H;
  ComputeVioToTarnelTransform(relocalisation_pose, state.GetCameraImuTransformation(camera_index),
                              vio_T_I, &vio_T_tarnel, &H);
  // The first three rows are rotation and the last three position. Columns stay zero except for
  // the camera's extrinsics and this clone's pose, the two parts of the state the alignment is
  // computed from.
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, engine_data::kErrorStateSize);
  // Each camera takes six columns, rotation before position: camera 1 begins 6 columns after
  // camera 0.
  const int extrinsic = engine_data::kCalibrationStartIndex + 6 * camera_index;
  J.block<3, 3>(0, extrinsic) = H.H_q_wrt_I_q_C;
  J.block<3, 3>(3, extrinsic) = H.H_p_wrt_I_q_C;
  J.block<3, 3>(3, extrinsic + 3) = H.H_p_wrt_I_p_C;
  const int column = state.keyframes.CovarianceIndex(slot);
  J.block<3, 3>(0, column) = H.H_q_wrt_I_q_vio;
  J.block<3, 3>(3, column) = H.H_p_wrt_I_q_vio;
  J.block<3, 3>(3, column + 3) = H.H_p_wrt_vio_p_I;
  Eigen::Matrix<double, 6, 6> Jm = Eigen::Matrix<double, 6, 6>::Zero();
  Jm.block<3, 3>(0, 0) = H.H_q_wrt_tarnel_q_C;
  Jm.block<3, 3>(3, 0) = H.H_p_wrt_tarnel_q_C;
  Jm.block<3, 3>(3, 3) = H.H_p_wrt_tarnel_p_C;

  // The state keeps tarnel_T_vio, the inverse: R^T, -R^T p, errors (-R^T dtheta,
  // R^T [p]x dtheta - R^T dp).
  const Eigen::Matrix3d Rt = vio_T_tarnel.R().transpose();
  Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
  // With no rotation and no translation A reduces to minus the identity: an error in a transform
  // appears with opposite sign in its inverse.
  A.block<3, 3>(0, 0) = -Rt;
  A.block<3, 3>(3, 0) = Rt * SkewSymmetricMatrix(vio_T_tarnel.translation());
  A.block<3, 3>(3, 3) = -Rt;
  // J stands on both sides, so the product goes through a temporary.
  J = (A * J).eval();
  Jm = (A * Jm).eval();

  const engine_data::ErrorCovariance& P = *state.covariance;
  const Eigen::MatrixXd JP = J * P;
  // Sum of two independent parts, the state's uncertainty as J P J^T and the relocalisation's as
  // Jm C Jm^T.
  Eigen::Matrix<double, 6, 6> sigma = JP * J.transpose() + Jm * pose_covariance * Jm.transpose();
  // Puts a floor under the uncertainty: even if both parts were zero, sigmas of 0.8 degrees and
  // 0.08 m would remain and later map updates could still move the alignment.
  sigma.diagonal().head<3>().array() += kAlignmentRotationVariance;
  sigma.diagonal().tail<3>().array() += kAlignmentPositionVariance;
  const TypedTransformation<double> tarnel_T_vio = vio_T_tarnel.Inverse();
  // P is symmetric, so the transpose of J P is P J^T, the cross-covariance between the whole state
  // and the new alignment.
  state.InitializeTarnelTVio(tarnel_T_vio.quaternion(), tarnel_T_vio.translation(),
                             JP.transpose(), sigma);
  // Both outputs are optional and refer to the inverse that the state stores, since A has been
  // applied by now.
  if (J_out != nullptr) *J_out = J;
  if (Jm_out != nullptr) *Jm_out = Jm;
}

// Takes in the inlier landmarks of a relocalisation as map points and corrects the state with them
// over the whole window, whereas the per-frame map update uses one frame's measurements.
void VisualInertialFilter::MapBasedUpdate(
    const map_transport::StructureBasedRelocalizationData& relocalisation_data) {
  CHECK(visual_map_based_update_) << "Check failed: visual_map_based_update_ ";
  for (const auto& cam_data : relocalisation_data.camera_data) {
    map_transport::CheckCameraDataSizes(cam_data);
    for (size_t j = 0; j < cam_data.feature_ids.size() && j < cam_data.inlier.size(); ++j) {
      if (cam_data.inlier[j] != 1) continue;
      const int id = cam_data.feature_ids[j];
      // A point already held stays as it is; its first position and covariance are not replaced by
      // a later relocalisation or by the second camera.
      if (map_points_.count(id) > 0) continue;
      MapPoint point;
      point.position = cam_data.G_p_landmarks.col(static_cast<Eigen::Index>(j));
      // The covariances lie side by side in a matrix of three rows: landmark 4 occupies columns 12
      // to 14.
      point.covariance =
          cam_data.G_p_landmark_covariances.block<3, 3>(0, 3 * static_cast<Eigen::Index>(j));
      map_points_.emplace(id, point);
    }
  }
  ObservationVector bundles;
  BuildMapLandmarkBundles(PoseIntegrators(), config_.max_number_of_bundles_for_update.value(),
                          map_points_, active_image_measurements_, *vio_state_, &bundles,
                          time_sync_integration_buffer_);
  std::vector<int> clones;
  for (const auto& bundle : bundles) {
    clones.insert(clones.end(), bundle->clone_index.begin(), bundle->clone_index.end());
  }
  std::sort(clones.begin(), clones.end());
  // Counting after sorting is what makes unique find repeats that were apart. Clone indices 5, 3,
  // 3 become 3, 3, 5 and give 2 distinct clones, so the bound set next is 6 * 2 + 18 = 30.
  const int distinct =
      static_cast<int>(std::unique(clones.begin(), clones.end()) - clones.begin());
  visual_map_based_update_->set_max_dim_of_measurement_information(6 * distinct + 18);
  // Read before SetObservations, which takes over the vector's contents.
  const int num_bundles = static_cast<int>(bundles.size());
  visual_map_based_update_->SetObservations(&bundles);
  num_last_map_based_bundles_ = 0;
  num_last_map_based_used_ = 0;
  bool success = false;
  if (num_bundles > 0) {
    success = visual_map_based_update_->Update(&vio_state_, &delta_state_);
  }
  int used = 0;
  // The same clean-up as after a per-frame map update, so that the consumed tracks cannot enter
  // the next temporal update.
  if (success) {
    visual_map_based_update_->RecordUsedLandmarks();
    RemoveConsumedFeatures(0, visual_map_based_update_->Observations(),
                           &active_image_measurements_);
    DeleteSlamLandmarksUsedByBundles(config_, visual_map_based_update_->Observations(),
                                     vio_state_.get(), local_loop_closure_.get(),
                                     &visual_temporal_update_->inverse_depth_linearization_points);
    ++num_successful_map_updates_;
    for (const auto& bundle : visual_map_based_update_->Observations()) used += bundle->use;
  }
  num_last_map_based_bundles_ = num_bundles;
  num_last_map_based_used_ = used;
  auto frame = used_features_per_frame_.find(relocalisation_data.measurements_id);
  // Zero covers two cases: the frame has left the window, or no per-frame map update was finished
  // for it.
  used_features_of_relocalized_frame_ =
      frame != used_features_per_frame_.end() ? frame->second : 0;
  RecordUpdateStatistics(success, used);
}

// Ages the linearization points and drops those the oldest active frame has not measured for
// max_gap calls in a row. Points of landmarks in the state are exempt, since the landmark still
// relies on them.
void VisualInertialFilter::UpdateLinearizationPoints(
    const ActiveImageMeasurements& active_image_measurements, int max_gap,
    LinearizationPointMap* linearization_points) {
  CHECK(linearization_points != nullptr) << "'linearization_points' Must be non NULL";
  CHECK(!active_image_measurements.empty())
      << "Check failed: !active_image_measurements.empty() ";
  // Every feature the oldest frame measured, consumed by an update or not: a track promoted to
  // a landmark has had its measurements consumed and still needs its point until it is kept.
  const ActiveImageMeasurement& oldest = active_image_measurements.front();
  CHECK(oldest.measurement) << "page has invalid pointer to image measurement.";
  const std::vector<engine_data::FeatureMeasurements>& records =
      oldest.measurement->feature_measurements;
  // The sorted copies are usable only if each camera's list has as many entries as its ids;
  // otherwise the slower path below gives the same result by lookup.
  bool all_sorted = records.size() <= oldest.sorted_ids.size();
  for (size_t c = 0; all_sorted && c < records.size(); ++c) {
    all_sorted = oldest.sorted_ids[c].size() == records[c].feature_ids.size();
  }
  if (all_sorted) {
    // The points and each camera's ids are sorted by id: one walk through all of them.
    std::array<SortedFeatureIds::const_iterator, engine_data::kNumberOfCameras> next;
    for (size_t c = 0; c < records.size(); ++c) next[c] = oldest.sorted_ids[c].begin();
    for (auto it = linearization_points->begin(); it != linearization_points->end();) {
      LinearizationPoint& point = it->second;
      // Aged first and reset on a match, so a point measured in this call ends at zero.
      ++point.age;
      // Every camera's iterator moves forward only, which works because the points are visited in
      // rising id order. One match in either camera is enough to keep a point young.
      for (size_t c = 0; c < records.size(); ++c) {
        const SortedFeatureIds& ids = oldest.sorted_ids[c];
        while (next[c] != ids.end() && next[c]->first < it->first) ++next[c];
        if (next[c] != ids.end() && next[c]->first == it->first) point.age = 0;
      }
      // With max_gap at 3, a point that is missed reaches ages 1 and 2 and is erased on the third
      // call in a row.
      if (point.age >= max_gap && !point.is_slam_landmark) {
        it = linearization_points->erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  // Ages everything before the reset below; the other way round, measured points would end at 1
  // and not at 0.
  for (auto& entry : *linearization_points) ++entry.second.age;
  for (const engine_data::FeatureMeasurements& record : records) {
    for (const int32_t feature_id : record.feature_ids) {
      auto it = linearization_points->find(feature_id);
      if (it != linearization_points->end()) it->second.age = 0;
    }
  }
  for (auto it = linearization_points->begin(); it != linearization_points->end();) {
    if (it->second.age >= max_gap && !it->second.is_slam_landmark) {
      it = linearization_points->erase(it);
    } else {
      ++it;
    }
  }
}

void VisualInertialFilter::RecordUpdateStatistics(bool success, int count) const {
  // The statistics sink of this system records nothing.
  (void)success;
  (void)count;
}

// Decides whether the device is at rest and, if so, corrects the state with zero velocity and
// later also with a zero step. Rest needs both the images and the IMU to agree: low parallax alone
// also occurs when a far scene is watched in motion.
void VisualInertialFilter::VelocityUpdate(
    const engine_data::FeatureTrackingStatistics& stationarity_flags,
    std::unique_ptr<engine_data::VioState>* vio_state_ptr) {
  CHECK_NOTNULL(vio_state_ptr);
  CHECK_NOTNULL(vio_state_ptr->get());
  is_long_stationary_ = false;
  const bool zero_parallax = stationarity_flags.zero_parallax != 0;
  if (stationarity_flags.low_parallax != 0 && stationarity_detector_.IsStationary()) {
    ++zero_velocity_frame_count_;
    moving_frame_count_ = 0;
    is_stationary_ = true;
    is_long_stationary_ = zero_parallax;
  } else {
    // One moving frame starts the count over, so the thresholds below refer to still frames in a
    // row.
    zero_velocity_frame_count_ = 0;
    is_stationary_ = false;
    ++moving_frame_count_;
  }
  // Seconds of samples since the previous frame's call.
  const double now = stationarity_detector_.time();
  // A negative previous time marks the first call, for which no interval is known and zero is
  // used.
  const double elapsed =
      previous_velocity_update_time_ >= 0.0 ? now - previous_velocity_update_time_ : 0.0;
  previous_velocity_update_time_ = now;
  // The counters and the time are already updated above, so a frame skipped here still counts
  // towards the rest and does not stretch the next interval.
  if (tracking_healthy_ &&
      (*vio_state_ptr)->inertial_state.velocity.norm() > kMaxSpeedForZeroVelocity) {
    return;
  }
  if (zero_velocity_frame_count_ < kMinStationaryFrames) return;

  // A device shaking at rest: propagation took the accelerometer's white noise for all its
  // error, while the samples of a shaking device move the integrated velocity between two frames
  // by more. Without this the zero-velocity update of every frame drives the velocity's variance
  // below its real error. The shaking's velocity change over the frame interval, not its density:
  // a motor's tone averages out within the interval and leaves the velocity where it was.
  const double excess = stationarity_detector_.ExcessVelocityVariance(imu_noise_(2), elapsed);
  if (excess > 0.0) {
    VioState& state = **vio_state_ptr;
    // The velocity block is written directly, so pending propagation has to be applied to the
    // covariance first.
    state.PropagateCovariance();
    state.covariance->block<3, 3>(kVelocityIndex, kVelocityIndex).diagonal().array() += excess;
  }

  // The tight sigma needs zero parallax on this very frame as well as a long enough rest;
  // otherwise the looser 0.1 m/s is used.
  const bool strict = zero_parallax && zero_velocity_frame_count_ >= kMinStationaryFramesForStrict;
  ZeroVelocityUpdate* update =
      strict ? strict_zero_velocity_update_.get() : zero_velocity_update_.get();
  update->set_has_observations(true);
  Eigen::VectorXd delta;
  update->Update(vio_state_ptr, &delta);
  // A rest of some length whose images show no parallax at all: the step since the previous
  // clone is held at zero as well. Not on the first still frames, nor on a frame with some
  // parallax: a slow glide, or the start of a motion, can look still to the IMU, and a hold there
  // would take its acceleration for a bias. It is gated like a visual measurement: a step the
  // state confidently puts away from zero is a motion starting, whatever the IMU and images say.
  if (strict && zero_velocity_frame_count_ >= kMinStillFramesForHold &&
      (*vio_state_ptr)->keyframes.size() >= 2 &&
      InnovationChi2(strict_still_position_update_.get(), engine_data::kKeyframesStartIndex,
                     **vio_state_ptr) <= ChiSquareThreshold95(3)) {
    // The gate ran on the state already corrected by the zero-velocity update. For three degrees
    // of freedom the 95 % limit is about 7.81: a step two sigmas from zero along one axis gives 4
    // and is held, three sigmas give 9 and are left alone.
    strict_still_position_update_->set_has_observations(true);
    strict_still_position_update_->Update(vio_state_ptr, &delta);
  }
}

}  // namespace visual_inertial_odometry
