#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_FILTER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_FILTER_H_

// A snapshot of the full filter that gives fresher poses from the KLT frames between full
// updates: it propagates its copy of the state with the IMU and runs one non-iterated visual
// update over the two newest clones and the velocity only. With a rolling shutter it keeps the
// samples around each frame's readout and builds the frames' scan-line poses as the full filter
// does.
//
//   LightFilter light(full_filter);               // after a full update
//   engine_data::OdometryState status;
//   light.ProcessImuAndFeatures(klt_tracks, &imu_samples, &status);
//
// The snapshot clones once at construction; every KLT frame then re-stamps that newest clone.
// Nothing is ever handed back to the full filter: the next snapshot replaces this one.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "base/engine_data/vio_status.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {

class VisualInertialFilter;

class LightFilter {
 public:
  // Copies everything it needs of `filter`; the two share nothing afterwards.
  explicit LightFilter(const VisualInertialFilter& filter);
  ~LightFilter();

  LightFilter(const LightFilter&) = delete;
  LightFilter& operator=(const LightFilter&) = delete;

  // Propagates to the frame with `imu_data` (consumed as the full filter consumes its buffer),
  // runs Update and fills *status with the newest clone's estimate, stamped with the frame's
  // time and key. Dies before the full filter's first frame or before its window is initialised.
  void ProcessImuAndFeatures(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks_and_imu,
      std::deque<engine_data::ImuMeasurement>* imu_data, engine_data::OdometryState* status);

  // The visual part: the frame's map update when map points are held, then, with a full window,
  // the light update restricted to the two newest clones and the velocity.
  void Update(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_data,
      std::unique_ptr<engine_data::VioState>* vio_state_ptr);

  // Rolling shutter: whether the propagation cursor and `imu` reach over the rows of a frame
  // stamped `timestamp`. True for a global shutter.
  bool ImuCoversReadout(double timestamp,
                        const std::deque<engine_data::ImuMeasurement>& imu) const;

  uint64_t clone_number() const { return clone_number_; }
  // Per camera, the scan-line pose integrators of the window's frames (empty for a global
  // shutter): the snapshot's, rebuilt for every light frame.
  const std::vector<RollingShutterPoseIntegratorMap>& PoseIntegrators() const {
    return rs_pose_integrators_;
  }
  const engine_data::VioState& vio_state() const { return *vio_state_; }
  const ActiveImageMeasurements& active_image_measurements() const {
    return active_image_measurements_;
  }

 private:
  FilterConfig config_;
  std::vector<int> camera_ids_;
  double time_sync_integration_buffer_;
  std::unique_ptr<engine_data::VioState> vio_state_;
  uint64_t clone_number_;
  imu_integrator::ImuIntegrator integrator_;
  std::unique_ptr<LightVisualUpdate> light_update_;
  std::unique_ptr<VisualUpdate> map_based_update_;
  ActiveImageMeasurements active_image_measurements_;
  std::deque<engine_data::ImuMeasurement> processed_imu_measurements_;
  bool first_imu_;
  engine_data::ImuMeasurement previous_imu_;
  int status_;
  MapPoints map_points_;
  ImuBufferPerKeyframe imu_buffer_per_keyframe_;
  std::vector<RollingShutterPoseIntegratorMap> rs_pose_integrators_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_FILTER_H_
