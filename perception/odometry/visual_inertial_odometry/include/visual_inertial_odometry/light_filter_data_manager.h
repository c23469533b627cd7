#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_FILTER_DATA_MANAGER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_FILTER_DATA_MANAGER_H_

// Hands snapshots of the full filter over to the KLT path and decides which KLT frames the light
// filter processes.
//
//   LightFilterDataManager light;
//   // full filter's node, after each full update (frame number d at time t):
//   light.OnFilterUpdated(success, t, d, filter);
//   // KLT node, for each KLT frame:
//   engine_data::OdometryState status;
//   if (light.ProcessTracks(klt_tracks, &status)) publish(status);
//
// A KLT frame n runs only after a successful full update at frame d with d < n < d + 11, with a
// full window, and only when n is newer than every KLT frame before it.
//
// OnFilterUpdated runs on the full filter's thread, ProcessTracks on the KLT node's: the snapshot
// lock guards the hand-over, the processing lock the light filter in use; ProcessTracks takes the
// processing lock first.

#include <cstddef>
#include <deque>
#include <memory>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/mutex.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_filter.h"

namespace visual_inertial_odometry {

class VisualInertialFilter;

class LightFilterDataManager {
 public:
  // While no full update trims it, the IMU buffer keeps this much of the newest samples.
  static constexpr double kMaxUntrimmedImuSeconds = 5.0;

  LightFilterDataManager();
  ~LightFilterDataManager();

  // Records the full update of frame `frame_number` (image time `time`), drops the buffered IMU
  // samples up to that time and makes a new pending snapshot of `filter`.
  void OnFilterUpdated(bool success, double time, int frame_number,
                       const VisualInertialFilter& filter);

  // True when the light filter processed the frame and filled *vins_estimator_status.
  bool ProcessTracks(const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>&
                         tracks_and_imu_measurements,
                     engine_data::OdometryState* vins_estimator_status);

  size_t imu_buffer_size();
  // Rolling shutter: KLT frames skipped because the samples did not reach over their rows.
  int num_skipped_frames_without_readout_imu() {
    generic::MutexLock lock(&processing_mutex_);
    return num_skipped_frames_without_readout_imu_;
  }

 private:
  generic::Mutex snapshot_mutex_;
  bool last_update_succeeded_ = false;
  bool snapshot_pending_ = false;
  int last_update_frame_ = 0;
  std::unique_ptr<LightFilter> pending_light_filter_;
  std::deque<engine_data::ImuMeasurement> imu_buffer_;

  generic::Mutex processing_mutex_;
  int last_processed_frame_ = 0;
  int num_skipped_frames_without_readout_imu_ = 0;
  std::unique_ptr<LightFilter> light_filter_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_FILTER_DATA_MANAGER_H_
