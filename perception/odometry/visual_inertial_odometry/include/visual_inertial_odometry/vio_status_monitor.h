#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_STATUS_MONITOR_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_STATUS_MONITOR_H_

// The running state of the odometry, updated once per processed frame:
//   0 not yet running, 1 running (frames recorded as last good), 2 fault (waiting until a reset
//   can be tried), 3 restarting after a fault.
// It remembers the last good frame, from which a reset may restart, and counts failed map-based
// updates.
//
//   VioStatusMonitor monitor(provider, config.fault_detector_config, /*number_of_cameras=*/1);
//   bool filter_reset = false;
//   monitor.Update(external_reset, imu, tracks, state, status.get(), &filter_reset);
//   if (filter_reset) { ... reset the filter ...; monitor.Reset(); }
//
// No lock of its own: the data manager serialises every call.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_fault_detector.h"

namespace visual_inertial_odometry {

class VioStatusMonitor {
 public:
  VioStatusMonitor(std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                   const FaultDetectorConfig& config, int number_of_cameras);

  // `imu_data`: the samples the filter processed for the frame; `status`: the frame's status,
  // already filled from the filter; its running state, last good frame and reset reasons are
  // written here. *filter_reset tells whether a reset should be tried now.
  void Update(bool external_reset_requested, const engine_data::ImuMeasurementVector& imu_data,
              const engine_data::FeatureTracksAndIMUMeasurements& tracks_measurement,
              const engine_data::VioState& vio_state, engine_data::VioStatus* status,
              bool* filter_reset);
  // The filter could not process the frame for a fault of its input (IMU samples missing): the
  // next Update reports a fault whatever the checks would find, so no state after the hole counts
  // as good.
  void ReportInputFault() { input_fault_ = true; }
  // The filter started from a window at rest: nothing in it rests on motion (scale, velocity,
  // biases bent to fit), so the checks have nothing to reject later and its first good update is
  // shown at once. A start in motion waits for
  // time_duration_of_good_poses_to_report_vio_running_status of good poses. Until the next Reset.
  void StartedAtRest() { started_at_rest_ = true; }
  void TryReset(bool* filter_reset);
  // After the filter was reset: 1 -> 0, 2 -> 3; a new fault detector.
  void Reset();

  // True when the map-to-odometry transform must be re-evaluated.
  bool HandleMapUpdateResult(bool success);
  // Judges a map-based update from the bundles it considered and used and the features the
  // temporal update used in the relocalised frame.
  bool MapUpdateSucceeded(int considered, int used, int frame_features) const;

  bool IsInFault() const { return running_state_ == engine_data::kTrackingLost; }
  int running_state() const { return running_state_; }
  double healthy_duration() const;

  bool has_last_good_frame() const { return has_last_good_frame_; }
  const generic::UniqueId& last_good_frame_id() const { return last_good_frame_id_; }
  double last_good_timestamp() const { return last_good_timestamp_; }
  // World from IMU.
  geometry_toolbox::TypedTransformation<double> last_good_pose() const;
  const Eigen::Vector3d& last_good_accel_bias() const { return last_good_accel_bias_; }
  const Eigen::Vector3d& last_good_gyro_bias() const { return last_good_gyro_bias_; }
  Eigen::Vector4d LastGoodImuToCameraOrientation(int cam_index) const;
  Eigen::Vector3d LastGoodImuToCameraPosition(int cam_index) const;

 private:
  FaultDetectorConfig config_;
  Eigen::Vector3d last_good_position_ = Eigen::Vector3d::Zero();
  Eigen::Vector4d last_good_orientation_{0.0, 0.0, 0.0, 1.0};
  generic::UniqueId last_good_frame_id_;
  double last_good_timestamp_ = 0.0;
  bool has_last_good_frame_ = false;
  Eigen::Vector3d last_good_accel_bias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d last_good_gyro_bias_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3Xd last_good_imu_to_camera_position_;
  Eigen::Matrix4Xd last_good_imu_to_camera_orientation_;
  uint64_t num_map_update_failures_ = 0;
  int running_state_ = engine_data::kInitializing;
  bool input_fault_ = false;
  bool started_at_rest_ = false;
  std::shared_ptr<VioFaultDetector> fault_detector_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_STATUS_MONITOR_H_
