/*
 * Tracks whether the odometry is initializing, running, lost or recovering, and keeps the latest
 * good pose, biases and camera extrinsics. Update runs the fault detector, changes the state and,
 * once the data allows a restart, raises filter_reset without resetting anything itself. Reset
 * then completes the transition and replaces the detector; until it is called, a lost tracker
 * stays lost and each Update repeats the readiness check. A separate pair of methods judges map
 * updates and counts consecutive failures.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_status_monitor.h"

#include <iomanip>
#include <sstream>

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"

namespace visual_inertial_odometry {
namespace {

// The second failure in a row is the one that reports lost map tracking.
constexpr uint64_t kMaxMapUpdateFailures = 2;
constexpr int kMinUsedMapBundles = 5;
constexpr int kFrameFeaturesForSuccess = 5;

// The stream default of six digits would turn 12345.678901 into 12345.7, too coarse to find a
// frame.
std::string Timestamp14(double t) {
  std::ostringstream out;
  out << std::setprecision(14) << t;
  return out.str();
}

}  // namespace

VioStatusMonitor::VioStatusMonitor(
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const FaultDetectorConfig& config, int number_of_cameras)
    : config_(config), calibration_provider_(std::move(provider)) {
  // Checks the member because the parameter has already been moved from.
  CHECK(calibration_provider_);
  fault_detector_ = std::make_shared<VioFaultDetector>(calibration_provider_, config_);
  // One column per camera. Until a good frame arrives, the getters return a zero position and the
  // identity quaternion, whose last component is 1.
  last_good_imu_to_camera_position_ = Eigen::Matrix3Xd::Zero(3, number_of_cameras);
  last_good_imu_to_camera_orientation_ = Eigen::Matrix4Xd::Zero(4, number_of_cameras);
  last_good_imu_to_camera_orientation_.row(3).setOnes();
}

void VioStatusMonitor::Update(bool external_reset_requested,
                              const engine_data::ImuMeasurementVector& imu_data,
                              const engine_data::FeatureTracksAndIMUMeasurements& tracks_measurement,
                              const engine_data::VioState& vio_state,
                              engine_data::VioStatus* status, bool* filter_reset) {
  CHECK(status != nullptr) << "'status' Must be non NULL";
  CHECK(filter_reset != nullptr) << "'filter_reset' Must be non NULL";
  *filter_reset = false;
  FaultResetVector resets;
  // The request is not stored: if the data is not ready in this call, the caller must pass it
  // again. While a reset is pending this way or tracking is lost, fault detection is skipped and
  // no good frame is recorded.
  bool check_readiness = external_reset_requested || running_state_ == engine_data::kTrackingLost;
  const bool input_fault = input_fault_;
  // Consumed on every call, even when the branch below is skipped, so one gap in the input can't
  // trigger a second fault later.
  input_fault_ = false;
  if (!check_readiness) {
    // Takes precedence over the detector, which is not asked about a frame with missing samples.
    if (input_fault) {
      LOG(WARNING) << "Fault: IMU samples missing. Current timestamp "
                   << Timestamp14(status->state.timestamp);
      running_state_ = engine_data::kTrackingLost;
      check_readiness = true;
    } else if (config_.enable_fault_detection.value() &&
               fault_detector_->DetectFaults(*status, vio_state, imu_data, tracks_measurement,
                                             &resets)) {
      LOG(WARNING) << "VIO is at fault conditions, wait for reset. Current timestamp "
                   << Timestamp14(status->state.timestamp);
      running_state_ = engine_data::kTrackingLost;
      check_readiness = true;
    } else {
      // A start at rest needs no proving time. Otherwise, with a configured duration of 2 s, a
      // healthy total of 1.5 s leaves the state unchanged and 2 s promotes it to running.
      const double probation =
          started_at_rest_
              ? 0.0
              : config_.time_duration_of_good_poses_to_report_vio_running_status.value();
      if (fault_detector_->accumulated_healthy_duration() >= probation &&
          (running_state_ == engine_data::kInitializing ||
           running_state_ == engine_data::kRecovering)) {
        running_state_ = engine_data::kRunning;
      }
      // A frame promoted just above can already be recorded here. A bad frame leaves the older
      // values untouched while the state stays running.
      if (running_state_ == engine_data::kRunning && !fault_detector_->bad_frame()) {
        has_last_good_frame_ = true;
        last_good_frame_id_ = status->state.frame_id;
        last_good_timestamp_ = status->state.timestamp;
        last_good_position_ = status->state.position;
        last_good_orientation_ = status->state.orientation;
        // The vector holds gyro bias, velocity and accelerometer bias in that order; the velocity
        // in the middle is not kept.
        last_good_gyro_bias_ = status->state.imu_biases_and_velocity.head<3>();
        last_good_accel_bias_ = status->state.imu_biases_and_velocity.tail<3>();
        const auto& I_T_C = status->state.I_T_C_vector;
        for (size_t i = 0; i < I_T_C.size(); ++i) {
          const Eigen::Index col = static_cast<Eigen::Index>(i);
          // Cameras beyond the number given at construction are ignored, and cameras absent from
          // the vector keep their earlier values.
          if (col >= last_good_imu_to_camera_position_.cols()) break;
          last_good_imu_to_camera_position_.col(col) = I_T_C[i].translation();
          last_good_imu_to_camera_orientation_.col(col) = I_T_C[i].quaternion();
        }
      } else {
        check_readiness = running_state_ == engine_data::kTrackingLost;
      }
    }
  }
  // Also reached in the call that found the fault, so detection and the reset signal can happen on
  // the same frame.
  if (check_readiness &&
      fault_detector_->CheckRecoveryReadiness(*status, imu_data, &resets)) {
    LOG(WARNING) << "VIO is ready for reset. Current timestamp "
                 << Timestamp14(status->state.timestamp);
    TryReset(filter_reset);
  }
  // Cleared first so that only this call's reasons are reported.
  status->reset_type.clear();
  for (const FaultReset& r : resets) status->reset_type.push_back(r.type);
  // Copied after TryReset so that the caller sees the final state. The last good values may belong
  // to a much earlier frame.
  status->running_state = running_state_;
  status->last_good_frame_id = last_good_frame_id_;
  status->last_good_timestamp = last_good_timestamp_;
  status->last_good_pose = last_good_pose();
}

void VioStatusMonitor::TryReset(bool* filter_reset) {
  CHECK(filter_reset != nullptr) << "'filter_reset' Must be non NULL";
  *filter_reset = true;
  LOG(WARNING) << "VIO receives reasonable visual and inertial data, try to reset now.";
  // Validity only selects the message; the reset goes ahead either way.
  if (last_good_frame_id_.IsValid()) {
    LOG(INFO) << "Resetting with last good frame.";
  } else {
    LOG(INFO) << "Resetting without last good frame.";
  }
  // Matters for an external request made while running: Reset would otherwise move to initializing
  // instead of recovering.
  running_state_ = engine_data::kTrackingLost;
}

// A lost tracker becomes recovering, a running one goes back to initializing, and the other two
// states stay. The last good values survive, so they can still be read afterwards.
void VioStatusMonitor::Reset() {
  switch (running_state_) {
    case engine_data::kInitializing:
    case engine_data::kRecovering:
      break;
    case engine_data::kRunning:
      running_state_ = engine_data::kInitializing;
      break;
    case engine_data::kTrackingLost:
      running_state_ = engine_data::kRecovering;
      break;
    default:
      LOG(FATAL) << "VioStatusMonitor::Reset called with running_state_ in bad mode";
  }
  // A new detector carries no healthy time over from before the reset.
  fault_detector_ = std::make_shared<VioFaultDetector>(calibration_provider_, config_);
  num_map_update_failures_ = 0;
  // From now on the full proving time applies before running is reported again.
  started_at_rest_ = false;
}

bool VioStatusMonitor::HandleMapUpdateResult(bool success) {
  if (success) {
    num_map_update_failures_ = 0;
    return false;
  }
  LOG(ERROR) << "Map update failed: " << num_map_update_failures_ << "/" << kMaxMapUpdateFailures;
  // The count was logged before this increment, so two failures print 0/2 and 1/2, and the second
  // returns true. It is not cleared here: further failures keep returning true until a success or
  // Reset.
  ++num_map_update_failures_;
  if (num_map_update_failures_ >= kMaxMapUpdateFailures) {
    LOG(ERROR) << "Too many map update failures, probably lost map tracking."
               << "Re-evaluating vio to tarnel transformation.";
    return true;
  }
  return false;
}

bool VioStatusMonitor::MapUpdateSucceeded(int considered, int used, int frame_features) const {
  // Six or more frame features are enough, whatever the bundle counts are.
  if (frame_features > kFrameFeaturesForSuccess) return true;
  // Avoids dividing by zero. With nothing considered the ratio passes as 1.0, but the minimum of
  // five used bundles still applies, so 0 of 0 fails.
  const double ratio =
      considered == 0 ? 1.0 : static_cast<double>(used) / static_cast<double>(considered);
  if (ratio < FLAGS_min_fraction_of_map_updates_to_succeed_before_reset) return false;
  return used >= kMinUsedMapBundles;
}

double VioStatusMonitor::healthy_duration() const {
  CHECK(fault_detector_);
  return fault_detector_->healthy_duration();
}

geometry_toolbox::TypedTransformation<double> VioStatusMonitor::last_good_pose() const {
  return geometry_toolbox::TypedTransformation<double>(last_good_orientation_,
                                                        last_good_position_);
}

Eigen::Vector4d VioStatusMonitor::LastGoodImuToCameraOrientation(int cam_index) const {
  // An index outside the cameras given at construction aborts instead of reading past the matrix.
  CHECK(cam_index >= 0 && cam_index < last_good_imu_to_camera_orientation_.cols());
  return last_good_imu_to_camera_orientation_.col(cam_index);
}

Eigen::Vector3d VioStatusMonitor::LastGoodImuToCameraPosition(int cam_index) const {
  CHECK(cam_index >= 0 && cam_index < last_good_imu_to_camera_position_.cols());
  return last_good_imu_to_camera_position_.col(cam_index);
}

}  // namespace visual_inertial_odometry
