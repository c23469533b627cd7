#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_INERTIAL_FILTER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_INERTIAL_FILTER_H_

// The sliding-window extended Kalman filter of the odometry. So far it holds the propagation
// cursor, the stationarity detector and the zero-velocity trigger.
//
//   VisualInertialFilter filter(CreateFilterConfigFromFlags());
//   filter.AddAccelerometerSample(accel, dt);        // normally done by propagation
//   filter.VelocityUpdate(frame.statistics, &state); // once per frame

#include <deque>
#include <memory>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/zero_velocity_update.h"

namespace visual_inertial_odometry {

class VisualInertialFilter {
 public:
  explicit VisualInertialFilter(const FilterConfig& config);

  // Counts the frame as stationary when the front end saw low parallax and the accelerometer
  // agrees, and after two such frames pulls the velocity to zero (tighter after four frames with
  // zero parallax). Nothing runs while tracking is healthy and the device moves faster than
  // 0.5 m/s.
  void VelocityUpdate(const engine_data::FeatureTrackingStatistics& stationarity_flags,
                      std::unique_ptr<engine_data::VioState>* vio_state_ptr);

  AccelerometerStationarityDetector* stationarity_detector() { return &stationarity_detector_; }
  void set_tracking_healthy(bool healthy) { tracking_healthy_ = healthy; }
  bool is_stationary() const { return is_stationary_; }
  bool is_long_stationary() const { return is_long_stationary_; }
  int zero_velocity_frame_count() const { return zero_velocity_frame_count_; }
  int moving_frame_count() const { return moving_frame_count_; }

 private:
  FilterConfig config_;
  std::unique_ptr<ZeroVelocityUpdate> zero_velocity_update_;         // sigma 0.1 m/s
  std::unique_ptr<ZeroVelocityUpdate> strict_zero_velocity_update_;  // sigma 1/30 m/s
  std::deque<engine_data::ImuMeasurement> processed_imu_measurements_;
  AccelerometerStationarityDetector stationarity_detector_;
  bool first_imu_ = true;
  engine_data::ImuMeasurement previous_imu_;
  bool is_stationary_ = false;
  bool is_long_stationary_ = false;
  int zero_velocity_frame_count_ = 0;
  int moving_frame_count_ = 0;
  bool tracking_healthy_ = false;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_INERTIAL_FILTER_H_
