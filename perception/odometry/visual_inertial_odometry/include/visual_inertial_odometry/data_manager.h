#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_DATA_MANAGER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_DATA_MANAGER_H_

// The per-frame driver of the odometry. For every frame of feature tracks and IMU samples it
// buffers the samples, drops frames out of order or without IMU coverage (for a rolling shutter,
// coverage of all its rows; counted), skips frames while the system lags, runs the initialiser
// until the filter starts and then the filter, the status monitor and the fault detector, and
// fills the three records the graph publishes.
//
//   DataManager manager(config, provider, {0});
//   auto status = std::make_shared<engine_data::VioStatus>();
//   ...
//   if (manager.ProcessFeatureTracksAndImu(frame, status.get(), landmarks.get(), debug.get())) {
//     publish status, landmarks, debug
//   }
//   manager.RequestReset();   // any thread: the filter restarts at the next accepted frame
//
// Resets also come from the status monitor after a fault (when `reset_on_fault` is set). One
// mutex serialises the per-frame road and the relocalisation road; RequestReset takes none.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/mutex.h"
#include "base/generic/unique_id.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/map_based_update_driver.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_initializer.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_status_monitor.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_triangulator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

namespace visual_inertial_odometry {

// The landmark list of a frame: the filter's own landmarks (dropped while fewer than 10 are
// active or the front end saw low or zero parallax, when the triangulator runs), then the
// triangulator's, sorted by id.
void AssembleLandmarks(const FilterLandmarks& filter_landmarks, int num_active_slam_landmarks,
                       const engine_data::FeatureTrackingStatistics& statistics,
                       bool run_triangulator,
                       const std::function<void(engine_data::EstimatedLandmarks*)>& triangulate,
                       engine_data::EstimatedLandmarks* landmarks);

// A landmark the odometry published, in its own world frame, with the time of its newest estimate.
struct OwnLandmark {
  int id = 0;
  Eigen::Vector3d G_p = Eigen::Vector3d::Zero();
  double timestamp = 0.0;
};

// Writes `fresh` into `kept` (sorted by id, each id once) as a table by id would take them one
// after the other: an id already kept, or repeated in `fresh`, ends with its last value. `fresh`
// is put in id order (stably) should it not be.
void StoreOwnLandmarks(std::vector<OwnLandmark>* fresh, std::vector<OwnLandmark>* kept);

class DataManager {
 public:
  // (success, timestamp of the oldest buffered IMU sample, frame index, filter).
  using FilterUpdatedCallback = std::function<void(bool, double, int, const VisualInertialFilter&)>;
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds

  DataManager(const VioConfig& config,
              std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
              const std::vector<int>& camera_ids);
  // Reports the session's end and the number of resets.
  ~DataManager();

  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  // True when the three records are complete and are to be published.
  bool ProcessFeatureTracksAndImu(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks_measurement,
      engine_data::VioStatus* status, engine_data::EstimatedLandmarks* landmarks,
      engine_data::VioDebugData* vio_debug_data);

  // Forwards each finished filter step to the light filter's data manager (any type with
  // OnFilterUpdated(bool, double, int, const VisualInertialFilter&)).
  template <typename LightFilter>
  void SetLightFilter(LightFilter* light_filter) {
    CHECK(light_filter != nullptr) << "'light_filter' Must be non NULL";
    SetFilterUpdatedCallback([light_filter](bool success, double timestamp, int frame_index,
                                            const VisualInertialFilter& filter) {
      light_filter->OnFilterUpdated(success, timestamp, frame_index, filter);
    });
  }
  void SetFilterUpdatedCallback(FilterUpdatedCallback callback);

  // Any thread, no lock: the reset happens at the start of the next accepted frame.
  void RequestReset() { external_reset_requested_.store(true, std::memory_order_release); }

  // The relocalisation road, on its own worker: it takes mutex() only around its accesses to
  // the filter, the status monitor, the initialiser and the records.
  void ProcessStructureBasedRelocalization(
      const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>& data);

  // For tests: hold mutex() around every use.
  generic::Mutex* mutex() { return &mutex_; }
  const VioConfig& config() const { return config_; }
  const std::vector<int>& camera_ids() const { return camera_ids_; }
  const std::vector<Eigen::VectorXd>& camera_intrinsics() const { return camera_intrinsics_; }
  const VisualInertialFilter& filter() const { return *filter_; }
  engine_data::LocalizationResult* mutable_localization_result() { return &localization_result_; }
  int num_filter_resets() const { return num_filter_resets_; }
  const generic::UniqueId& session_id() const { return session_id_; }
  size_t imu_buffer_size() const { return imu_data_.size(); }
  int num_skipped_frames_due_to_backlog() const { return num_skipped_frames_due_to_backlog_; }
  // Rolling shutter: frames skipped because their samples did not reach over their rows.
  int num_skipped_frames_without_readout_imu() const {
    return num_skipped_frames_without_readout_imu_;
  }
  bool reset_pending() const { return reset_pending_.load(std::memory_order_acquire); }

  // Tests: the monotonic clock that measures how far frames lag, and the initialiser.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }
  void SetInitializerForTesting(std::unique_ptr<VioInitializer> initializer);
  void SetResetPendingForTesting() { reset_pending_.store(true, std::memory_order_release); }

 private:
  struct SessionTracker {
    double distance = 0.0;  // m, since construction
    Eigen::Vector3d last_position = Eigen::Vector3d::Zero();
    int64_t start_ns = 0;
  };

  void ResetFilter();
  void ReportSession(int32_t reason);
  void FillStatusHeader(const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                        engine_data::VioStatus* status);
  void InitializationPhase(const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                           engine_data::VioStatus* status);
  void NormalPhase(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks,
      engine_data::VioStatus* status);
  void PostProcess(const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                   engine_data::VioStatus* status, engine_data::EstimatedLandmarks* landmarks,
                   engine_data::VioDebugData* vio_debug_data);
  double UpdateRate();
  void SweepRunningLandmarks();

  VioConfig config_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;
  std::vector<int> camera_ids_;
  bool has_filtered_period_ = false;
  double filtered_period_ = 0.0;  // s, low-passed period between processed frames
  int frame_counter_ = 0;
  int num_skipped_frames_due_to_backlog_ = 0;
  int num_skipped_frames_without_readout_imu_ = 0;
  int last_frame_index_ = 0;
  int backlog_skip_phase_ = 0;
  int num_filter_resets_ = 0;
  generic::UniqueId session_id_;
  std::atomic<bool> reset_pending_{false};
  std::atomic<bool> external_reset_requested_{false};
  engine_data::LocalizationResult localization_result_;
  std::vector<Eigen::VectorXd> camera_intrinsics_;
  generic::Mutex mutex_;
  std::deque<engine_data::ImuMeasurement> imu_data_;
  // The newest sample ever buffered: once propagation has emptied the buffer, a message that
  // repeats older samples must not hand them to the filter again.
  double newest_imu_timestamp_ = -std::numeric_limits<double>::infinity();
  // The newest hole in the IMU stream: the last sample before it and the first after it.
  double imu_gap_start_ = std::numeric_limits<double>::infinity();
  double imu_gap_end_ = -std::numeric_limits<double>::infinity();
  // The filter stopped at a hole in the IMU stream: the reset that follows continues its frame.
  bool stopped_at_imu_gap_ = false;
  // The landmarks published over the last seconds of running frames, in the odometry frame, by
  // feature id, with the time of their newest estimate: after a hole the restarted window aligns
  // to them, so that it continues the frame of before.
  // Sorted by id: a frame's landmarks come sorted by id, and most of them are kept already or
  // newer than all kept, so storing them is a walk rather than a hash lookup each.
  std::vector<OwnLandmark> running_landmarks_;
  std::vector<OwnLandmark> fresh_landmarks_;  // this frame's, before they are stored
  // Landmarks older than this are out of running_landmarks_ for every reader; the map itself is
  // swept of them only now and then (SweepRunningLandmarks), as a landmark seen again is
  // overwritten whether or not its old entry went first.
  double running_landmarks_cutoff_ = -std::numeric_limits<double>::infinity();
  int frames_since_landmark_sweep_ = 0;
  bool window_in_own_landmarks_ = false;  // the initialiser was given running_landmarks_
  std::unique_ptr<engine_data::VioDebugData> vio_debug_data_;
  std::unique_ptr<VisualInertialFilter> filter_;
  std::unique_ptr<VioStatusMonitor> status_monitor_;
  std::unique_ptr<VioInitializer> initializer_;
  std::unique_ptr<VIOTriangulator> landmark_triangulator_;
  std::unique_ptr<VioStatusLogger> pose_logger_;
  SessionTracker session_tracker_;
  FilterUpdatedCallback filter_updated_callback_;
  std::unique_ptr<MapBasedUpdateDriver> map_based_update_driver_;
  Clock clock_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_DATA_MANAGER_H_
