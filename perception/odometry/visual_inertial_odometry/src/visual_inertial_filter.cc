#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

#include <cmath>

#include "base/engine_data/timestamp_constants.h"
#include "base/engine_data/imu_measurement.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

namespace visual_inertial_odometry {
namespace {

constexpr double kStationarityCutoffFrequency = 1.0;  // Hz
constexpr double kStationarityThreshold = 0.5;        // m/s^2
constexpr double kZeroVelocitySigma = 0.1;            // m/s
constexpr double kStrictZeroVelocitySigma = 1.0 / 30.0;
constexpr double kMaxSpeedForZeroVelocity = 0.5;  // m/s, while tracking is healthy
constexpr int kMinStationaryFrames = 2;
constexpr int kMinStationaryFramesForStrict = 4;
constexpr size_t kReservedMapPoints = 500;

using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;

}  // namespace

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
      stationarity_detector_(kStationarityCutoffFrequency, kStationarityThreshold) {
  CHECK(calibration_provider_ != nullptr) << "'calibration_provider' Must be non NULL";
  CHECK(!camera_ids_.empty() && camera_ids_.size() <= engine_data::kNumberOfCameras)
      << "The odometry uses one or two cameras, not " << camera_ids_.size();
  map_points_.max_load_factor(1.0f);
  used_features_per_frame_.max_load_factor(1.0f);

  LoadImuParameters(*calibration_provider_, &default_imu_biases_, &imu_intrinsics_, &imu_noise_);
  imu_integrator::ImuIntegratorParameters parameters;
  parameters.closed_form_quaternion_integration = true;
  parameters.closed_form_state_integration = true;
  parameters.gyro_noise_sigma = imu_noise_(0);
  parameters.gyro_bias_sigma = imu_noise_(1);
  parameters.accel_noise_sigma = imu_noise_(2);
  parameters.accel_bias_sigma = imu_noise_(3);
  parameters.gravity = calibration_provider_->GetGravity();
  integrator_ = std::make_unique<imu_integrator::ImuIntegrator>(
      parameters, imu_intrinsics_.gyro_matrix, imu_intrinsics_.accel_matrix);
  integrator_->SetIoVariableOrder(FilterImuVariableOrder());

  CreateVisualUpdates(geometry_toolbox::TypedTransformation<double>());
  has_initial_pose_hint_ = false;
  if (calibration_provider_->GetGeoLocation() != nullptr) {
    ecef_position_ = calibration_provider_->GetGeoLocation()->ToEcef();
  }
}

VisualInertialFilter::~VisualInertialFilter() = default;

void VisualInertialFilter::ResetUpdateCounters() {
  num_retriangulation_rejections_ = 0;
  num_gate_rejections_ = 0;
  num_temporal_bundles_ = 0;
  num_map_bundles_ = 0;
  num_unused_map_bundles_ = 0;
}

void VisualInertialFilter::CreateVisualUpdates(
    const geometry_toolbox::TypedTransformation<double>& initial_pose) {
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
  visual_map_based_update_->set_max_dim_of_measurement_information(kMapMeasurementDimension);

  map_points_.clear();
  map_points_.reserve(kReservedMapPoints);
  used_features_per_frame_.clear();
  OnVisualUpdatesBuilt(*vio_state_);
  ResetUpdateCounters();
}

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
  if (*clone_index < 0) return false;
  CHECK(*clone_index >= 0);
  CHECK(*clone_index < static_cast<int>(vio_state_->keyframes.size()));
  const engine_data::KeyframeState& clone = vio_state_->keyframes[KeyframeSlot(*clone_index)];
  *I_q_G = clone.orientation;
  *G_p_I = clone.position;
  return true;
}

int VisualInertialFilter::GetNumActiveSlamLandmarks() const {
  int active = 0;
  const int count = static_cast<int>(vio_state_->landmarks.size());
  for (int s = 0; s < count; ++s) {
    if (vio_state_->landmarks[s].waiting.test(0)) ++active;
  }
  return active;
}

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
  if (map_points_.empty()) return;
  G_map_points->resize(3, static_cast<Eigen::Index>(map_points_.size()));
  Eigen::Index i = 0;
  for (const auto& entry : map_points_) G_map_points->col(i++) = entry.second.position;
}

void VisualInertialFilter::GetEstimatedLandmarks(FilterLandmarks* landmarks) const {
  CHECK(landmarks != nullptr) << "'landmarks' Must be non NULL";
  landmarks->clear();
  const VioState& state = *vio_state_;
  const engine_data::KeyframeState& newest = state.keyframes.newest();
  const Eigen::Matrix3d R_newest = QuaternionToRotationMatrix(newest.orientation);
  const Eigen::Matrix3d R_e0 = QuaternionToRotationMatrix(state.GetCameraImuOrientation(0));
  const int count = static_cast<int>(state.landmarks.size());
  for (const auto& bundle : visual_temporal_update_->Observations()) {
    if (bundle->type != ObservationBundle::kSlamLandmark) continue;
    for (int s = 0; s < count; ++s) {
      const engine_data::LandmarkState& landmark = state.landmarks[s];
      if (!landmark.waiting.test(0) || landmark.feature_id != bundle->id) continue;
      // Anchor camera -> anchor IMU -> world -> newest IMU -> camera 0.
      Eigen::Vector4d q_anchor;
      Eigen::Vector3d p_anchor;
      int anchor_index = -1;
      if (!GetClonePose(landmark.anchor_keyframe_id, &q_anchor, &p_anchor, &anchor_index)) break;
      const int c = landmark.camera_index;
      const Eigen::Vector3d I_point =
          QuaternionToRotationMatrix(state.GetCameraImuOrientation(c)) *
              landmark.GetAnchoredPosition() +
          state.GetCameraImuPosition(c);
      const Eigen::Vector3d G_point =
          QuaternionToRotationMatrix(q_anchor).transpose() * I_point + p_anchor;
      FilterLandmark out;
      out.position = R_e0.transpose() *
                     (R_newest * (G_point - newest.position) - state.GetCameraImuPosition(0));
      const int column = engine_data::kLandmarksStartIndex + 3 * s + 2;
      out.variance = (*state.covariance)(column, column);
      out.feature_id = bundle->id;
      landmarks->push_back(out);
      break;
    }
  }
}

void VisualInertialFilter::RecordUpdateStatistics(bool success, int count) const {
  // The statistics sink of this system records nothing.
  (void)success;
  (void)count;
}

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
    zero_velocity_frame_count_ = 0;
    is_stationary_ = false;
    ++moving_frame_count_;
  }
  if (tracking_healthy_ &&
      (*vio_state_ptr)->inertial_state.velocity.norm() > kMaxSpeedForZeroVelocity) {
    return;
  }
  if (zero_velocity_frame_count_ < kMinStationaryFrames) return;

  ZeroVelocityUpdate* update =
      zero_parallax && zero_velocity_frame_count_ >= kMinStationaryFramesForStrict
          ? strict_zero_velocity_update_.get()
          : zero_velocity_update_.get();
  update->set_has_observations(true);
  Eigen::VectorXd delta;
  update->Update(vio_state_ptr, &delta);
}

}  // namespace visual_inertial_odometry
