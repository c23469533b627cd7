/*
 * Drives the odometry one camera frame at a time: it buffers IMU samples, decides whether the
 * frame can be used, and hands it to the initialiser until that has finished and to the filter
 * from then on. Both routes end in PostProcess, which publishes landmarks, debug data and the
 * callback. A fault or an external request seen in one frame only marks a reset as pending, and
 * the next frame carries it out before anything else touches the filter. The mutex held while a
 * frame is processed is shared with the map-based update driver. Landmarks of healthy frames are
 * kept for a few seconds, so that a window restarted after a hole in the IMU stream can continue
 * in the same world frame.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/data_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "base/generic/plain_file_logger.h"
#include "base/generic/timer.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "base/sm_timing/timing.h"
#include "base/statistics/statistics.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "base/engine_data/imu_sample_gap.h"
#include "platform/service/vio_reset_logger.h"

DECLARE_string(evaluation_log_directory);

namespace visual_inertial_odometry {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr double kMaxLagBeforeSkipping = 0.13333333333333333;  // s, 2/15
constexpr double kLagForSkippingTwoInThree = 1.5;             // s
constexpr int kStatisticsEveryFrames = 100;
constexpr int kMinSlamLandmarksToKeep = 10;
constexpr double kPlotScale = 0.01;
// Low-pass of the period between processed frames: sample period 1/30 s, cut-off 0.05 Hz.
constexpr double kUpdateRateAlpha = 0.010363449720275758;
constexpr int32_t kResetReasonFilterReset = 1;
constexpr int32_t kResetReasonTeardown = 3;
// m: how far the odometry's own landmarks may be off, for a restarted window to align to them.
constexpr double kOwnLandmarkSigma = 0.05;
// s: how long a landmark published by a running frame is kept for that.
constexpr double kOwnLandmarkSeconds = 3.0;
// Frames between two sweeps of the expired ones out of the map (walking it is most of its cost).
constexpr int kFramesPerLandmarkSweep = 30;

using ImuDeque =
    std::deque<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>;

bool ById(const engine_data::EstimatedLandmark& a, const engine_data::EstimatedLandmark& b) {
  return a.landmark_id < b.landmark_id;
}

// The world-from-IMU pose of an initialiser state (I_q_G, p).
void PoseOfState(const imu_integrator::StateVector& x, engine_data::OdometryState* state) {
  // The initialiser's quaternion turns world into IMU axes, while the published orientation goes
  // the other way, hence the inverse. The position needs no conversion.
  state->orientation = geometry_toolbox::QuaternionInverse(
      Eigen::Vector4d(x.segment<4>(imu_integrator::kStateQ)));
  state->position = x.segment<3>(imu_integrator::kStateP);
}

}  // namespace

// Builds the published list from the filter's landmarks and, if asked, lets the triangulator
// extend or refill it. Afterwards the ids do not decrease, whichever source they came from. A null
// `landmarks` aborts, and whatever the list held before is discarded.
void AssembleLandmarks(const FilterLandmarks& filter_landmarks, int num_active_slam_landmarks,
                       const engine_data::FeatureTrackingStatistics& statistics,
                       bool run_triangulator,
                       const std::function<void(engine_data::EstimatedLandmarks*)>& triangulate,
                       engine_data::EstimatedLandmarks* landmarks) {
  CHECK(landmarks != nullptr);
  landmarks->landmarks.clear();
  for (const FilterLandmark& l : filter_landmarks) {
    engine_data::EstimatedLandmark point;
    point.position[0] = l.position.x();
    point.position[1] = l.position.y();
    point.position[2] = l.position.z();
    point.quality = l.variance;
    point.landmark_id = l.feature_id;
    landmarks->landmarks.push_back(point);
  }
  if (run_triangulator) {
    // The filter's landmarks are kept only with at least 10 of them active and no sign of weak
    // parallax. With 12 active and low_parallax at 1 the list is emptied, and the triangulator
    // starts from nothing.
    if (!(num_active_slam_landmarks >= kMinSlamLandmarksToKeep && statistics.low_parallax == 0 &&
          statistics.zero_parallax == 0)) {
      landmarks->landmarks.clear();
    }
    triangulate(landmarks);
  }
  // Ids strictly increasing (the triangulator leaves them so): the sort could only give them back.
  std::vector<engine_data::EstimatedLandmark>& points = landmarks->landmarks;
  // True for a pair that is out of order or equal. In 3, 7, 7, 9 the equal pair is enough to
  // trigger the sort, which keeps both entries: repeated ids are ordered here, not removed.
  const auto repeats = [](const engine_data::EstimatedLandmark& a,
                          const engine_data::EstimatedLandmark& b) {
    return a.landmark_id >= b.landmark_id;
  };
  if (std::adjacent_find(points.begin(), points.end(), repeats) != points.end()) {
    std::sort(points.begin(), points.end(), ById);
  }
}

// Updates `kept`, which must come in sorted by id without repeats and leaves the same way. Known
// ids are overwritten in place, new ones are appended and merged at the end. `fresh` may be in any
// order and is itself sorted by the call.
void StoreOwnLandmarks(std::vector<OwnLandmark>* fresh, std::vector<OwnLandmark>* kept) {
  CHECK(fresh != nullptr && kept != nullptr);
  const auto by_id = [](const OwnLandmark& a, const OwnLandmark& b) { return a.id < b.id; };
  // The sort has to be stable: the last of several equal ids is the one taken below, and that has
  // to be the last one the caller added.
  if (!std::is_sorted(fresh->begin(), fresh->end(), by_id)) {
    std::stable_sort(fresh->begin(), fresh->end(), by_id);
  }
  // Searches stay within the entries present at the start. New ones are pushed behind them, where
  // ids are not yet in order with the rest, and may move the storage, so positions are held as
  // indices and not as iterators.
  const size_t old_size = kept->size();
  size_t position = 0;
  for (size_t i = 0; i < fresh->size(); ++i) {
    const OwnLandmark& landmark = (*fresh)[i];
    // Of an id repeated, the last.
    if (i + 1 < fresh->size() && (*fresh)[i + 1].id == landmark.id) continue;
    // A frame's ids lie close together among the kept: steps doubling from the last one found,
    // then a binary search over the last step.
    size_t step = 1;
    while (position + step < old_size && (*kept)[position + step].id < landmark.id) step *= 2;
    // With kept ids 10, 20, 30, 40, 50, a position of 0 and id 40 to find, the step grows from 1
    // to 2 to 4, where 50 stops it. The search then covers indices 2 to 4 and finds 40 at 3. Half
    // the last step is known to lie below the id, and adding one to the upper end includes the
    // element that stopped the loop.
    const size_t low = position + step / 2;
    const size_t high = std::min(position + step + 1, old_size);
    position = static_cast<size_t>(
        std::lower_bound(kept->begin() + static_cast<std::ptrdiff_t>(low),
                         kept->begin() + static_cast<std::ptrdiff_t>(high), landmark, by_id) -
        kept->begin());
    // The search may end at old_size, meaning that the id is larger than all the old ones, so the
    // bound is tested before the element is read.
    if (position < old_size && (*kept)[position].id == landmark.id) {
      (*kept)[position] = landmark;
    } else {
      kept->push_back(landmark);
    }
  }
  // The new ids come increasing after the old ones; they are usually newer than all of them.
  const auto middle = kept->begin() + static_cast<std::ptrdiff_t>(old_size);
  // Old ids 5, 9 followed by a new 12 are in order already. A new 7 after the 9 needs the merge.
  // The two halves share no id, as a known one was overwritten above instead of appended.
  if (middle != kept->begin() && middle != kept->end() && (middle - 1)->id > middle->id) {
    std::inplace_merge(kept->begin(), middle, kept->end(), by_id);
  }
}

// Creates the filter, the status monitor, the initialiser and the triangulator from one
// calibration provider, and then the map update driver, which refers to several of them. The
// provider is required: a null one aborts.
DataManager::DataManager(
    const VioConfig& config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const std::vector<int>& camera_ids)
    : config_(config),
      calibration_provider_(std::move(calibration_provider)),
      camera_ids_(camera_ids),
      vio_debug_data_(std::make_unique<engine_data::VioDebugData>()),
      clock_(generic::MonotonicClockNanos) {
  CHECK(calibration_provider_);
  filter_ = std::make_unique<VisualInertialFilter>(calibration_provider_, config_.filter_config,
                                                   config_.initialization_config, camera_ids_);
  status_monitor_ = std::make_unique<VioStatusMonitor>(
      calibration_provider_, config_.fault_detector_config, static_cast<int>(camera_ids_.size()));
  initializer_ =
      CreateVioInitializer(config_.initialization_config, calibration_provider_, camera_ids_);
  landmark_triangulator_ = std::make_unique<VIOTriangulator>(calibration_provider_, camera_ids_);
  // Start of the first session. ReportSession measures its duration from here, and ResetFilter
  // sets it anew.
  session_tracker_.start_ns = generic::MonotonicClockNanos();
  for (int id : camera_ids_) {
    camera_intrinsics_.push_back(calibration_provider_->GetCameraModel(id).params());
  }
  generic::GenerateUniqueId(&session_id_);

  MapBasedUpdateContext context;
  // The driver gets plain pointers to the mutex, the filter and the localisation result, not
  // copies. Map updates thereby take the same lock as frames, and the driver must not outlive
  // these members.
  context.mutex = &mutex_;
  context.filter = filter_.get();
  context.localization_result = &localization_result_;
  // Left at its default when no visualisation data is wanted.
  if (config_.compute_visualization_data.value()) context.debug_data = vio_debug_data_.get();
  context.num_cameras = static_cast<int>(camera_ids_.size());
  context.pixel_sigma_sbr_6dof = config_.filter_config.pixel_sigma_sbr_6dof.value();
  context.use_structure_based_initialization = FLAGS_use_structure_based_initialization;
  // The callbacks read initializer_ at the moment they are called. One replaced through
  // SetInitializerForTesting is therefore picked up without building the driver again.
  context.initializer_status = [this] { return initializer_->status(); };
  context.add_structure_landmarks =
      [this](const map_transport::StructureBasedRelocalizationData& data) {
        initializer_->AddStructureLandmarks(data);
      };
  context.filter_was_reset = [this] { return num_filter_resets_ > 0; };
  context.handle_map_update_result = [this](bool success) {
    return status_monitor_->HandleMapUpdateResult(success);
  };
  context.map_update_succeeded = [this](int considered, int used, int frame_features) {
    return status_monitor_->MapUpdateSucceeded(considered, used, frame_features);
  };
  map_based_update_driver_ = std::make_unique<MapBasedUpdateDriver>(context);

  // Without the flag the logger stays null, which PostProcess tests before using it.
  if (FLAGS_log_pose_estimates_to_file) {
    pose_logger_ =
        std::make_unique<VioStatusLogger>(calibration_provider_, FLAGS_evaluation_log_directory);
  }
}

// Reports the last session first, while the distance and start time are intact, and drops the
// driver last in the body, before the members are destroyed.
DataManager::~DataManager() {
  ReportSession(kResetReasonTeardown);
  if (FLAGS_log_number_of_map_based_update) {
    // Opened with truncation, so the file holds this object's count alone and nothing from an
    // earlier run.
    generic::PlainFileLogger count("number_of_map_update.txt",
                                   std::ios_base::out | std::ios_base::trunc);
    count << filter_->num_successful_map_updates();
    count.Flush();
    count.Close();
  }
  if (num_filter_resets_ >= 1) {
    LOG(WARNING) << "VIO filter reset a total of " << num_filter_resets_ << " times.";
  }
  // The driver may still call into the members below.
  map_based_update_driver_.reset();
}

// The callback runs inside PostProcess with mutex_ held. It should be quick, and must not wait for
// another thread that needs this object's lock.
void DataManager::SetFilterUpdatedCallback(FilterUpdatedCallback callback) {
  generic::MutexLock lock(&mutex_);
  filter_updated_callback_ = std::move(callback);
}

// Takes no lock of its own: the driver has the address of mutex_ and does its own locking.
void DataManager::ProcessStructureBasedRelocalization(
    const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>& data) {
  map_based_update_driver_->ProcessStructureBasedRelocalization(data);
}

void DataManager::SetInitializerForTesting(std::unique_ptr<VioInitializer> initializer) {
  generic::MutexLock lock(&mutex_);
  initializer_ = std::move(initializer);
}

// Processes one frame and returns true if it was used. On false the three outputs are left
// untouched, but IMU samples may have been buffered, and the initialiser may have received the
// frame. The order of the steps matters: the pending reset, the IMU intake, the checks against the
// buffer, the initialiser, the backlog skip and then the estimation.
bool DataManager::ProcessFeatureTracksAndImu(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks_measurement,
    engine_data::VioStatus* status, engine_data::EstimatedLandmarks* landmarks,
    engine_data::VioDebugData* vio_debug_data) {
  CHECK(tracks_measurement);
  CHECK(!tracks_measurement->feature_measurements.empty());
  CHECK(!tracks_measurement->undistorted_feature_measurements.empty());
  CHECK(status);
  CHECK(landmarks);
  CHECK(vio_debug_data);
  const engine_data::FeatureMeasurements& frame = tracks_measurement->feature_measurements[0];

  generic::MutexLock lock(&mutex_);
  ++frame_counter_;
  // Frame indices must strictly increase. A repeated or late frame leaves here before its IMU
  // samples are read and before a pending reset is served.
  if (frame.frame_index <= last_frame_index_) return false;
  last_frame_index_ = frame.frame_index;

  // Set by NormalPhase on an earlier frame, so that the frame showing the fault could still be
  // published. If the initialiser is at work on a new window already, the flag is simply dropped.
  if (reset_pending_.load(std::memory_order_acquire)) {
    if (initializer_->status() == VioInitializer::kInitializing) {
      reset_pending_.store(false, std::memory_order_release);
    } else {
      ResetFilter();
    }
  }

  if (tracks_measurement->imu_measurements != nullptr) {
    for (const engine_data::ImuMeasurement& m : *tracks_measurement->imu_measurements) {
      // Batches of neighbouring frames may overlap. Samples at or before the newest one buffered
      // are ignored, which keeps the buffer strictly increasing in time.
      if (m.timestamp <= newest_imu_timestamp_) continue;
      // A newest time that is not finite means that there is no earlier sample, so nothing can be
      // missing before this one.
      if (std::isfinite(newest_imu_timestamp_) &&
          engine_data::IsImuSampleGap(newest_imu_timestamp_, m.timestamp)) {
        LOG(WARNING) << std::setprecision(14) << "IMU samples missing from "
                     << newest_imu_timestamp_ << " to " << m.timestamp << " s.";
        // Only the latest hole is remembered. With one from 10.0 to 10.5 s, an image at 10.2 is
        // dropped by the check below, while one at 10.5 has a sample at its own time and goes on.
        imu_gap_start_ = newest_imu_timestamp_;
        imu_gap_end_ = m.timestamp;
      }
      newest_imu_timestamp_ = m.timestamp;
      imu_data_.push_back(m);
      // The debug plots take each buffered sample even when visualisation is off. That setting
      // decides only whether they are copied out.
      for (int axis = 0; axis < 3; ++axis) {
        vio_debug_data_->gyro_plot.series[static_cast<size_t>(axis)].AddValue(
            {m.timestamp, m.gyro.measurement(axis)});
        vio_debug_data_->accel_plot.series[static_cast<size_t>(axis)].AddValue(
            {m.timestamp, m.accel.measurement(axis)});
      }
    }
  }

  // Nothing integrates into a hole of the IMU stream: its frames are dropped. The filter's first
  // frame after it is a fault of the input (NormalPhase); the initialiser's window starts again
  // after it.
  if (frame.timestamp > imu_gap_start_ && frame.timestamp < imu_gap_end_) {
    LOG(WARNING) << std::setprecision(14) << "Dropping current image inside a hole of the IMU "
                 << "stream (" << imu_gap_start_ << " to " << imu_gap_end_ << " s, image: "
                 << frame.timestamp << ")";
    return false;
  }
  // Integration has to reach the image time, so the newest sample must not be older than the
  // image. From here on the buffer is known to be non-empty.
  if (imu_data_.empty() || imu_data_.back().timestamp < frame.timestamp) {
    LOG(ERROR) << std::setprecision(10)
               << "Dropping current image because IMU measurements aren't available up to the "
                  "current image timestamp. (last IMU: "
               << (imu_data_.empty() ? 0.0 : imu_data_.back().timestamp)
               << ", image: " << frame.timestamp << ")";
    return false;
  }
  // A rolling shutter needs the samples over the frame's rows. The feature node waits for them;
  // a frame handed over without them is skipped, not integrated short.
  if (!filter_->ImuCoversReadout(frame.timestamp, imu_data_)) {
    ++num_skipped_frames_without_readout_imu_;
    LOG(WARNING) << std::setprecision(10)
                 << "Skipping current image because IMU measurements don't cover its rows. "
                    "(IMU: "
                 << imu_data_.front().timestamp << " to " << imu_data_.back().timestamp
                 << ", image: " << frame.timestamp << ")";
    statistics::StatsCollector("VIO_num_skipped_frames_without_readout_imu").IncrementOne();
    return false;
  }

  // Comes before the backlog check, so the initialiser sees frames that are skipped for lag as
  // well. It gets its own copy of the buffer, because imu_data_ is trimmed later.
  initializer_->AddFrame(tracks_measurement, ImuDeque(imu_data_.begin(), imu_data_.end()));

  // Seconds between the creation of the frame and now, from times in nanoseconds.
  const double behind = static_cast<double>(clock_() - frame.creation_time_ns) * 1e-9;
  if (behind > kMaxLagBeforeSkipping && config_.skip_frames_when_behind.value()) {
    // Up to 1.5 s behind, every second frame is used, and beyond that every third. Starting at
    // phase 0 with a period of 3, the phases run 0, 1, 2 and the frames are used, skipped,
    // skipped. The modulo also brings a phase left over from the other period back into range.
    const int period = behind > kLagForSkippingTwoInThree ? 3 : 2;
    const int phase = backlog_skip_phase_ % period;
    backlog_skip_phase_ = phase + 1;
    if (phase != 0) {
      ++num_skipped_frames_due_to_backlog_;
      LOG(INFO) << "Behind by: " << behind << " seconds, skip current frame.";
      statistics::StatsCollector("VIO_num_skipped_frames_due_to_backlog").IncrementOne();
      return false;
    }
  }

  status->localization_result = localization_result_;
  FillStatusHeader(*tracks_measurement, status);

  // Read once, before the phase runs. If initialisation finishes within this frame, the frame
  // still ends as an initialisation frame, and the filter is started by the next frame that is
  // processed.
  const int initializer_status = initializer_->status();
  switch (initializer_status) {
    case VioInitializer::kNotInitialized:
    case VioInitializer::kInitializing:
      InitializationPhase(*tracks_measurement, status);
      break;
    case VioInitializer::kFinishedInitializing:
      NormalPhase(tracks_measurement, status);
      break;
    default:
      LOG(FATAL) << "The VIO initialization is in an incorrect state: " << initializer_status;
  }
  // Both phases pass through here, so a status and a landmark list are published even before the
  // filter has started.
  PostProcess(*tracks_measurement, status, landmarks, vio_debug_data);
  return true;
}

void DataManager::FillStatusHeader(const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                                   engine_data::VioStatus* status) {
  const engine_data::FeatureMeasurements& frame = tracks.feature_measurements[0];
  status->state.frame_id = frame.id;
  status->state.timestamp = frame.timestamp;
  status->frame_index = frame.frame_index;
  status->num_features = 0;
  // Summed over the cameras: 150 features in one and 140 in the other are reported as 290, with a
  // point seen by both counted twice.
  for (const engine_data::FeatureMeasurements& m : tracks.feature_measurements) {
    status->num_features += static_cast<int32_t>(m.feature_ids.size());
  }
  status->num_inlier_matches = tracks.statistics.num_inlier_matches;
  status->ransac_iterations = tracks.statistics.ransac_iterations;
  // Each call to UpdateRate advances its filter, so it belongs in this place, reached once per
  // processed frame.
  status->frames_per_second = UpdateRate();
  status->num_skipped_frames = num_skipped_frames_due_to_backlog_;
}

// Frames per second from a low-pass filtered period between calls. The previous time is a function
// static, so it is shared by all instances in the process and starts at the first call.
double DataManager::UpdateRate() {
  static int64_t previous_us = generic::WallClockMicros();
  const int64_t now_us = generic::WallClockMicros();
  // The integer division drops what is below a millisecond: 33900 microseconds become 33 ms, or
  // 0.033 s.
  const double dt = static_cast<double>((now_us - previous_us) / 1000) / 1000.0;
  previous_us = now_us;
  // The first period is taken as it is. Starting the filter at zero would report far too high a
  // rate until it had settled.
  if (!has_filtered_period_) {
    filtered_period_ = dt;
    has_filtered_period_ = true;
  } else {
    // The weight of a new period is about 0.0104, so one slow frame of 0.1 s after a steady 0.033
    // s raises the filtered value by only about 0.0007 s.
    filtered_period_ = kUpdateRateAlpha * dt + (1.0 - kUpdateRateAlpha) * filtered_period_;
  }
  // In the first call of the process both times are nearly equal and the period rounds to zero.
  // The guard then gives a rate of 0 instead of a division by zero. It also covers a wall clock
  // that has been set back.
  return filtered_period_ > 0.0 ? 1.0 / filtered_period_ : 0.0;
}

// Advances the initialiser and fills the status from it and from the last good frame, since the
// filter has no estimate yet. It also trims the IMU buffer up to this frame but leaves at least
// one sample in it.
void DataManager::InitializationPhase(const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                                      engine_data::VioStatus* status) {
  CHECK(status != nullptr);
  initializer_->TryInitialize(config_.skip_frames_when_behind.value());
  const bool finished = initializer_->status() == VioInitializer::kFinishedInitializing;
  // Once the window is solved, its last state is the one belonging to the newest image. Before
  // that, or with an empty window, the initialiser's starting state is reported.
  const imu_integrator::StateVector& x =
      finished && !initializer_->GetSlidingWindowStateEstimates().empty()
          ? initializer_->GetSlidingWindowStateEstimates().back()
          : initializer_->initial_state();
  engine_data::OdometryState& state = status->state;
  // Gyroscope bias, then velocity, then accelerometer bias. The velocity is reported as zero
  // during this phase.
  state.imu_biases_and_velocity << x.segment<3>(imu_integrator::kStateBg), 0.0, 0.0, 0.0,
      x.segment<3>(imu_integrator::kStateBa);
  // Until the window starts, the feature tracking compensates rotation with this bias; at rest the
  // gyroscope reads the bias itself, and with a bias left in, the images of a device at rest
  // drift coherently and read as translation: no frame shows as still, so no still window starts.
  Eigen::Vector3d rest_gyro_bias;
  if (!finished && initializer_->RestGyroBias(&rest_gyro_bias)) {
    state.imu_biases_and_velocity.head<3>() = rest_gyro_bias;
  }
  PoseOfState(x, &state);
  state.I_T_C_vector.clear();
  // Bounded by both lists, as the initialiser may hold extrinsics for fewer cameras than are
  // configured.
  for (size_t i = 0; i < camera_intrinsics_.size() && i < initializer_->I_T_C_vector().size();
       ++i) {
    state.I_T_C_vector.push_back(initializer_->I_T_C_vector()[i]);
  }
  // 2 as soon as the initialiser has keyframes, 1 before.
  status->initialization_state = initializer_->HasKeyframes() ? 2 : 1;
  state.frame_id = tracks.feature_measurements[0].id;
  // The monitor's Update does not run in this phase, so these values are those it already held.
  status->last_good_frame_id = status_monitor_->last_good_frame_id();
  status->last_good_timestamp = status_monitor_->last_good_timestamp();
  status->last_good_pose = status_monitor_->last_good_pose();
  status->running_state = status_monitor_->running_state();
  status->localization_result = localization_result_;

  // Until the filter starts only propagation would trim the buffer: drop what the initialiser
  // has taken (up to this frame). Starting the window puts back what it needs.
  const double t = tracks.feature_measurements[0].timestamp;
  while (imu_data_.size() > 1 && imu_data_.front().timestamp <= t) imu_data_.pop_front();
}

// Runs the filter on one frame, starting it first if this is the first frame after initialisation.
// It then copies the results into the status and lets the monitor judge them, which may mark a
// reset for the next frame.
void DataManager::NormalPhase(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks,
    engine_data::VioStatus* status) {
  CHECK(status != nullptr);
  if (filter_->status() != VisualInertialFilter::kStatusInitialized) {
    if (config_.initialization_config.use_ba_initialization.value()) {
      const auto& images = initializer_->processed_images();
      CHECK(!images.empty() && !images.back()->feature_measurements.empty());
      // Tells whether the window was aligned to known landmarks, but not whose.
      // window_in_own_landmarks_ separates the odometry's own ones from those of a map.
      const bool aligned = initializer_->IsMapBasedInitialization();
      // Aligned to the odometry's own landmarks: the window continues the frame of before. Only
      // the attempt that finished counts: an earlier one's pass says nothing about this window.
      const bool continued = window_in_own_landmarks_ && initializer_->WindowAlignedToLandmarks();
      // A map alignment requires that the landmarks were not the odometry's own. A restart in the
      // own frame must not be reported as a localisation in the map.
      const bool map_based = aligned && !window_in_own_landmarks_;
      if (window_in_own_landmarks_) {
        LOG(INFO) << (continued ? "The restarted window continues the odometry frame."
                                : "The restarted window did not align to the landmarks.");
        // Cleared after `continued` and `map_based` have been worked out from it. The landmarks go
        // too, so that a later initialisation cannot align to outdated positions.
        window_in_own_landmarks_ = false;
        initializer_->ClearStructureLandmarks();
      }
      Eigen::Matrix<double, 6, 1> seed_biases;
      // Gyroscope bias first, accelerometer bias second, both from the initialiser's starting
      // state and not from the window.
      seed_biases << initializer_->initial_state().segment<3>(imu_integrator::kStateBg),
          initializer_->initial_state().segment<3>(imu_integrator::kStateBa);
      // A window continuing the odometry's frame, or held at rest throughout, knows its velocity
      // as well as its adjustment determined it.
      const std::vector<Eigen::Matrix3d>* velocity_covariances = nullptr;
      // The covariances from the aligned window take precedence, and those of the sliding window
      // come next. If neither exists the pointer stays null and the filter is given none.
      if (continued && !initializer_->WindowVelocityCovariances().empty()) {
        velocity_covariances = &initializer_->WindowVelocityCovariances();
      } else if (!initializer_->SlidingWindowVelocityCovariances().empty()) {
        velocity_covariances = &initializer_->SlidingWindowVelocityCovariances();
      }
      // The buffer is passed by pointer, because InitializationPhase has dropped samples that the
      // window needs and the filter puts them back. Only the first camera's extrinsics are handed
      // over.
      filter_->InitializeSlidingWindow(
          map_based, initializer_->GetSlidingWindowStateEstimates(),
          {initializer_->I_T_C_vector()[0]}, images,
          initializer_->imu_measurements_between_images(), &imu_data_, continued, &seed_biases,
          velocity_covariances);
      if (initializer_->StartedStill()) status_monitor_->StartedAtRest();
      if (map_based) {
        LOG(INFO) << "Map-based initialization is done.";
        // The alignment is read back from the filter rather than from the initialiser, so the
        // published result matches the state that the filter runs on.
        localization_result_.status = 3;
        const engine_data::TarnelTVioState& a = filter_->vio_state().tarnel_T_vio;
        localization_result_.tarnel_T_vio = Transformation(a.orientation, a.position);
      }
    } else {
      // The oldest buffered accelerometer sample stands for the direction of gravity. The buffer
      // cannot be empty here, as the checks before this phase require a sample at or after the
      // image.
      filter_->InitializeFromGravity(imu_data_.front().accel.measurement);
    }
  }

  filter_->ProcessImuAndFeatures(tracks, &imu_data_);
  // The monitor is told before its Update runs for this frame. The member flag stays set until
  // ResetFilter, which uses it to tell a fault of the input from a fault of the estimate.
  if (filter_->stopped_at_imu_gap()) {
    status_monitor_->ReportInputFault();
    stopped_at_imu_gap_ = true;
  }
  const engine_data::VioState& vio_state = filter_->vio_state();
  // The state keeps the map alignment as tarnel_T_vio itself.
  localization_result_.tarnel_T_vio =
      Transformation(vio_state.tarnel_T_vio.orientation, vio_state.tarnel_T_vio.position);

  const engine_data::FeatureMeasurements& frame = tracks->feature_measurements[0];
  engine_data::FillOdometryState(vio_state, &status->state);
  // Id and time come from the frame itself and are written after the filter's state has been
  // copied in.
  status->state.frame_id = frame.id;
  status->state.timestamp = frame.timestamp;
  status->initialization_state = filter_->status();
  status->travelled_distance = filter_->travelled_distance();
  status->num_temporal_bundles = filter_->num_temporal_bundles();
  // When the temporal update did not succeed, its rejection counts and innovation figures are
  // published as zero instead of the filter's values.
  const bool temporal_success = filter_->temporal_update_succeeded();
  status->num_retriangulation_rejections =
      temporal_success ? filter_->num_retriangulation_rejections() : 0;
  status->num_gating_rejections = temporal_success ? filter_->num_gate_rejections() : 0;
  status->num_map_bundles = filter_->num_map_bundles();
  // Of 12 bundles with 5 unused, 7 are reported as accepted.
  status->num_accepted_map_bundles = filter_->num_map_bundles() - filter_->num_unused_map_bundles();
  status->temporal_update_succeeded = temporal_success;
  status->visual_innovation_nis = temporal_success ? filter_->temporal_innovation_nis() : 0.0;
  status->visual_innovation_dof = temporal_success ? filter_->temporal_innovation_dof() : 0;
  status->stationary_detected = filter_->is_stationary();
  status->zero_velocity_update_requested = filter_->is_long_stationary();
  status->num_skipped_frames = num_skipped_frames_due_to_backlog_;
  status->localization_result = localization_result_;
  status->num_slam_landmarks = filter_->GetNumActiveSlamLandmarks();

  if (config_.compute_visualization_data.value()) {
    // Each camera's frame as the short-term memory saw it.
    std::vector<int> feature_status;
    for (size_t i = 0; i < tracks->feature_measurements.size(); ++i) {
      const engine_data::FeatureMeasurements& camera = tracks->feature_measurements[i];
      // There are two records: the first camera has its own, and any further ones write to the
      // second. feature_status is a single vector, so the last camera's values remain in it.
      engine_data::LocalLoopClosureDebugData& record =
          vio_debug_data_->local_loop_closure[i == 0 ? 0 : 1];
      record.keypoints = camera.measurements;
      record.feature_ids = camera.feature_ids;
      // The frame's own list (record's is a copy): its sorted order is known.
      filter_->GetLocalLoopClosureFeatures(camera.feature_ids, static_cast<int>(i),
                                           &record.llc_feature_indices,
                                           &record.llc_feature_positions, &feature_status);
      vio_debug_data_->feature_status =
          Eigen::Map<const Eigen::VectorXi>(feature_status.data(),
                                            static_cast<Eigen::Index>(feature_status.size()))
              .cast<double>();
    }
  }

  const std::deque<engine_data::ImuMeasurement>& processed = filter_->processed_imu_measurements();
  // The monitor takes the samples as a vector, so the filter's deque is copied. These are the
  // samples processed for this frame, not the whole buffer.
  const engine_data::ImuMeasurementVector imu(processed.begin(), processed.end());
  bool filter_reset = false;
  // Loaded once, so that the monitor and the decision below act on the same value even if another
  // thread raises the request in between.
  const bool external = external_reset_requested_.load(std::memory_order_acquire);
  status_monitor_->Update(external, imu, *tracks, vio_state, status, &filter_reset);
  // An external request leads to a reset whatever the configuration says, while a fault does so
  // only with reset_on_fault. The reset itself waits for the next frame, so this frame's status
  // still goes out.
  if ((config_.reset_on_fault.value() && filter_reset) || external) {
    reset_pending_.store(true, std::memory_order_release);
  }
  filter_->SetTrackingHealthy(status_monitor_->healthy_duration());
}

// Finishes a frame that was used, in either phase: session distance, debug copy, landmarks,
// statistics, callback and log. It runs with mutex_ held and expects the phase to have filled the
// status.
void DataManager::PostProcess(const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                              engine_data::VioStatus* status,
                              engine_data::EstimatedLandmarks* landmarks,
                              engine_data::VioDebugData* vio_debug_data) {
  const engine_data::FeatureMeasurements& frame = tracks.feature_measurements[0];
  status->run_id = session_id_;
  status->creation_time = std::chrono::steady_clock::now();

  const Eigen::Vector3d position = filter_->vio_state().keyframes.newest().position;
  // The distance is the sum of straight steps between processed frames, so a path curving between
  // two frames counts slightly short.
  session_tracker_.distance += (position - session_tracker_.last_position).norm();
  session_tracker_.last_position = position;

  if (config_.compute_visualization_data.value()) {
    filter_->GetMapPoints(&vio_debug_data_->G_map_points);
    vio_debug_data_->rotation_rate_plot.series[0].AddValue(
        {frame.timestamp, kPlotScale * tracks.statistics.gyro_rotation[1]});
    vio_debug_data_->rotation_rate_plot.series[1].AddValue(
        {frame.timestamp, kPlotScale * tracks.statistics.five_point_rotation[1]});
    // Stored before the copy to the caller, so that the debug data carries this frame's status.
    // Without visualisation the caller's object is not touched.
    vio_debug_data_->vio_status = *status;
    *vio_debug_data = *vio_debug_data_;
  }

  FilterLandmarks filter_landmarks;
  filter_->GetEstimatedLandmarks(&filter_landmarks);
  // The triangulator relies on the filter's state and pose integrators, so it stays off until the
  // filter has started.
  const bool run_triangulator = filter_->status() == VisualInertialFilter::kStatusInitialized &&
                                config_.use_landmark_triangulator.value();
  AssembleLandmarks(filter_landmarks, status->num_slam_landmarks, tracks.statistics,
                    run_triangulator,
                    [&](engine_data::EstimatedLandmarks* list) {
                      // One list per camera, in the order of feature_measurements. The ids come
                      // from the filter, which saves sorting them again.
                      std::vector<const SortedFeatureIds*> sorted_ids;
                      for (size_t c = 0; c < tracks.feature_measurements.size(); ++c) {
                        sorted_ids.push_back(filter_->NewestSortedFeatureIds(
                            tracks.feature_measurements[c].feature_ids, static_cast<int>(c)));
                      }
                      landmark_triangulator_->Update(
                          filter_->vio_state(), filter_->rolling_shutter_pose_integrators(), list,
                          tracks.feature_measurements, status->state.I_T_C_vector,
                          tracks.undistorted_feature_measurements, sorted_ids);
                    },
                    landmarks);
  landmarks->timestamp = status->state.timestamp;
  landmarks->G_T_I = Transformation(status->state.orientation, status->state.position);
  landmarks->I_T_C_vector = status->state.I_T_C_vector;
  landmarks->frame_index = status->frame_index;
  // Positions are kept only from frames in the running state, so that a faulty estimate cannot
  // supply the landmarks for a restart. Without camera extrinsics they could not be turned into
  // the world frame.
  if (status->running_state == engine_data::kRunning && !landmarks->I_T_C_vector.empty()) {
    // Landmark positions are given in the first camera's axes. World from IMU times IMU from
    // camera takes them to the world frame, where they stay valid after the device has moved on.
    const Transformation G_T_C = landmarks->G_T_I * landmarks->I_T_C_vector[0];
    const double cutoff = landmarks->timestamp - kOwnLandmarkSeconds;
    // Time gone back: the older entries leave by the cutoff they were due under.
    if (cutoff < running_landmarks_cutoff_) SweepRunningLandmarks();
    running_landmarks_cutoff_ = cutoff;
    // A triangulated point is published once, a filter landmark with every frame.
    // G_T_C * C_p with the rotation matrix formed once rather than per point.
    const Eigen::Matrix3d G_R_C = G_T_C.R();
    // The buffer is a member, so clearing it keeps its memory for the next frame.
    fresh_landmarks_.clear();
    for (const engine_data::EstimatedLandmark& l : landmarks->landmarks) {
      const Eigen::Vector3d C_p(l.position[0], l.position[1], l.position[2]);
      // A position with an infinite or undefined coordinate is left out, as it would spoil the
      // alignment of a restarted window.
      if (C_p.allFinite()) {
        const Eigen::Vector3d G_p = Eigen::Vector3d(G_R_C * C_p) + G_T_C.translation();
        fresh_landmarks_.push_back({l.landmark_id, G_p, landmarks->timestamp});
      }
    }
    StoreOwnLandmarks(&fresh_landmarks_, &running_landmarks_);
    // Between sweeps, expired landmarks remain in the list. ResetFilter therefore sweeps before it
    // uses them.
    if (++frames_since_landmark_sweep_ >= kFramesPerLandmarkSweep) SweepRunningLandmarks();
  }

  // The counter counts calls, including those for dropped frames. If the hundredth call drops its
  // frame, this point is not reached and the tables wait for the next hundred. They are logged
  // line by line, as they span many lines.
  if (frame_counter_ % kStatisticsEveryFrames == 0) {
    std::istringstream tables(statistics::Timing::Instance().Print() +
                              statistics::Statistics::Instance().Print());
    for (std::string line; std::getline(tables, line);) LOG(INFO) << line;
  }

  if (filter_updated_callback_) {
    // Success needs both a finished initialisation and a monitor without a fault, so callbacks
    // during initialisation report false.
    const bool success = initializer_->status() == VioInitializer::kFinishedInitializing &&
                         !status_monitor_->IsInFault();
    // Propagation may have emptied the buffer: the frame's time then.
    const double oldest = imu_data_.empty() ? frame.timestamp : imu_data_.front().timestamp;
    filter_updated_callback_(success, oldest, last_frame_index_, *filter_);
  }
  if (pose_logger_ != nullptr) pose_logger_->LogVioStatus(*status, filter_->vio_state());
}

// Removes landmarks older than the cutoff of the last running frame: with a cutoff of 97.0 s one
// from 96.9 goes and one from 97.0 stays. The removal keeps the order of the rest, which
// StoreOwnLandmarks needs to be sorted by id.
void DataManager::SweepRunningLandmarks() {
  frames_since_landmark_sweep_ = 0;
  running_landmarks_.erase(
      std::remove_if(running_landmarks_.begin(), running_landmarks_.end(),
                     [this](const OwnLandmark& l) {
                       return l.timestamp < running_landmarks_cutoff_;
                     }),
      running_landmarks_.end());
}

// Starts the estimation over, with mutex_ held by the caller. After a fault it resumes from the
// last good frame if there is one and resetting on faults is enabled; after an external request it
// starts from the identity pose. Values are read from the monitor before the monitor is reset.
void DataManager::ResetFilter() {
  statistics::StatsCollector("VIO_filter_reset").IncrementOne();
  localization_result_.Reset();
  generic::GenerateUniqueId(&session_id_);
  reset_pending_.store(false, std::memory_order_release);
  LOG(WARNING) << "Re-initializing filter!";
  // Read before the flag is cleared further down, as it decides between the two ways to restart.
  const bool external = external_reset_requested_.load(std::memory_order_acquire);
  if (config_.reset_on_fault.value() && !external && status_monitor_->has_last_good_frame()) {
    // Pose, biases and camera extrinsics of the last good frame give the new window a start close
    // to where the old one ended.
    filter_->CreateVisualUpdates(status_monitor_->last_good_pose());
    initializer_->SeedWithLastGoodEstimates(
        status_monitor_->last_good_accel_bias(), status_monitor_->last_good_gyro_bias(),
        Transformation(status_monitor_->LastGoodImuToCameraOrientation(0),
                       status_monitor_->LastGoodImuToCameraPosition(0)));
    // Done at once instead of at the next regular sweep, so that only landmarks from the last 3
    // seconds of running are offered. The age counts from the last running frame, not from now.
    SweepRunningLandmarks();
    if (stopped_at_imu_gap_ && !running_landmarks_.empty()) {
      // Only the input failed: the estimate up to the hole was good, and so are its landmarks.
      // The tracks that outlast the hole place the restarted window in the same frame.
      initializer_->ClearStructureLandmarks();
      for (const OwnLandmark& landmark : running_landmarks_) {
        // An independent error of 0.05 m on each axis, which gives a variance of 0.0025 square
        // metres on the diagonal.
        initializer_->AddStructureLandmark(
            landmark.id, landmark.G_p,
            Eigen::Matrix3d::Identity() * kOwnLandmarkSigma * kOwnLandmarkSigma, true);
      }
      // Read by NormalPhase when the new window is ready, to tell this alignment from one to a
      // map.
      window_in_own_landmarks_ = true;
    }
  } else {
    filter_->CreateVisualUpdates(Transformation());
    filter_->ClearInitialPoseHint();
  }
  stopped_at_imu_gap_ = false;
  external_reset_requested_.store(false, std::memory_order_release);
  // Comes after the last good values have been read above, since the monitor starts afresh here.
  status_monitor_->Reset();
  // Reports the session that is ending, so it must come before the start time is replaced.
  ReportSession(kResetReasonFilterReset);
  session_tracker_.start_ns = generic::MonotonicClockNanos();
  session_tracker_.last_position.setZero();
  // Runs after the seeding, so the estimates and landmarks handed over above have to survive this
  // call.
  initializer_->Reset();
  // Also read by the map update driver through filter_was_reset, and logged at destruction.
  ++num_filter_resets_;
}

// Sends the session's length in seconds and its distance in metres, with the reason telling a
// filter reset from the teardown. It changes no state, so the caller has to start the next session
// itself.
void DataManager::ReportSession(int32_t reason) {
  const double duration =
      static_cast<double>(generic::MonotonicClockNanos() - session_tracker_.start_ns) / 1e9;
  quarlo_analytics::Logger::LogVioReset(
      std::make_shared<const quarlo_analytics::Logger::VioResetEventData>(
          quarlo_analytics::Logger::VioResetEventData{0, duration, session_tracker_.distance,
                                                      reason}));
}

}  // namespace visual_inertial_odometry
