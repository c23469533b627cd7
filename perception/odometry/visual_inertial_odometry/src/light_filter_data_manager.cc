#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_filter_data_manager.h"

#include <utility>

#include "base/logging/logging.h"
#include "base/statistics/statistics.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

namespace visual_inertial_odometry {

namespace {

// Samples at the full update's time belong to it.
constexpr double kImuTrimMargin = 1e-6;  // s
// A full filter this many frames behind the KLT frame is too stale to start from.
constexpr int kMaxFramesBehind = 11;
// Clones the snapshot must hold before a light update is worth running.
constexpr uint64_t kMinClones = 5;

}  // namespace

LightFilterDataManager::LightFilterDataManager() = default;
LightFilterDataManager::~LightFilterDataManager() = default;

void LightFilterDataManager::OnFilterUpdated(bool success, double time, int frame_number,
                                             const VisualInertialFilter& filter) {
  generic::MutexLock lock(&snapshot_mutex_);
  last_update_frame_ = frame_number;
  last_update_succeeded_ = success;
  while (!imu_buffer_.empty() && imu_buffer_.front().timestamp <= time + kImuTrimMargin) {
    imu_buffer_.pop_front();
  }
  pending_light_filter_ = std::make_unique<LightFilter>(filter);
  snapshot_pending_ = true;
}

bool LightFilterDataManager::ProcessTracks(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>&
        tracks_and_imu_measurements,
    engine_data::OdometryState* vins_estimator_status) {
  CHECK(tracks_and_imu_measurements);
  CHECK(vins_estimator_status != nullptr) << "'vins_estimator_status' Must be non NULL";
  CHECK(!tracks_and_imu_measurements->feature_measurements.empty());
  generic::MutexLock processing_lock(&processing_mutex_);
  const int n = tracks_and_imu_measurements->feature_measurements[0].frame_index;
  if (n <= last_processed_frame_) {
    LOG(WARNING) << "Tracks not processed due to old or repeated frame";
    return false;
  }
  last_processed_frame_ = n;

  std::deque<engine_data::ImuMeasurement> imu_data;
  bool last_update_succeeded = false;
  int d = 0;
  {
    generic::MutexLock lock(&snapshot_mutex_);
    if (tracks_and_imu_measurements->imu_measurements) {
      // The feature node hands each KLT frame every sample it holds: only newer ones are new.
      for (const engine_data::ImuMeasurement& m : *tracks_and_imu_measurements->imu_measurements) {
        if (imu_buffer_.empty() || m.timestamp > imu_buffer_.back().timestamp) {
          imu_buffer_.push_back(m);
        }
      }
    }
    // Unconnected to a full filter nothing else trims the buffer.
    while (!imu_buffer_.empty() &&
           imu_buffer_.back().timestamp - imu_buffer_.front().timestamp > kMaxUntrimmedImuSeconds) {
      imu_buffer_.pop_front();
    }
    imu_data = imu_buffer_;
    last_update_succeeded = last_update_succeeded_;
    if (last_update_succeeded) d = last_update_frame_;
    if (snapshot_pending_) {
      // The one swapped out waits in the pending slot until the next snapshot replaces it.
      std::swap(pending_light_filter_, light_filter_);
      snapshot_pending_ = false;
    }
  }
  if (!last_update_succeeded) return false;
  CHECK(light_filter_.get() != nullptr) << "'light_filter_.get()' Must be non NULL";
  if (light_filter_->clone_number() < kMinClones) return false;
  if (n - d >= kMaxFramesBehind) {
    LOG(WARNING) << "Light filter tracks not processed because DOG is " << n - d
                 << " frames behind";
    return false;
  }
  if (d >= n) {
    LOG(WARNING) << "Light filter tracks not processed because full filter is ahead of the "
                    "current image.";
    return false;
  }
  const double t = tracks_and_imu_measurements->feature_measurements[0].timestamp;
  if (!light_filter_->ImuCoversReadout(t, imu_data)) {
    ++num_skipped_frames_without_readout_imu_;
    LOG(WARNING) << "Light filter tracks not processed because IMU measurements don't cover "
                    "their rows.";
    statistics::StatsCollector("VIO_num_light_frames_without_readout_imu").IncrementOne();
    return false;
  }
  light_filter_->ProcessImuAndFeatures(tracks_and_imu_measurements, &imu_data,
                                       vins_estimator_status);
  return true;
}

size_t LightFilterDataManager::imu_buffer_size() {
  generic::MutexLock lock(&snapshot_mutex_);
  return imu_buffer_.size();
}

}  // namespace visual_inertial_odometry
