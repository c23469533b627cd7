/*
 * Turns messages from four graph channels into analytics logs. Odometry statuses set the clock:
 * the first one opens the session, and until then the other channels' messages are dropped. Later
 * statuses drive the periodic reports, which cover one window and then clear it, while resets,
 * inconsistencies and new planes are logged as they occur. Distance, dropped frames and map sizes
 * are kept for a summary sent on destruction. statistics_mutex_ guards the window counters and map
 * sizes, plane_mutex_ the set of reported planes, and atomics carry what is shared outside those
 * locks.
 */
#include "perception/statistics_gatherer/statistics_gatherer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"

namespace statistics_gatherer {
namespace {

using logs::proto::vr::veltro::VeltroLog;
using logs::proto::vr::veltro::VeltroLogEnum;

constexpr double kReportPeriodS = 30.0;
// Both counts are compared with a strict less-than, so a frame with exactly 200 tracks or 100
// matches is not low.
constexpr int32_t kLowTrackCount = 200;
constexpr int32_t kLowMatchedCount = 100;
constexpr double kHighLatencyS = 0.02;
// Compared with initialization_state, not with running_state, which decides whether the odometry
// is tracking.
constexpr int32_t kOdometryRunning = 2;

// Reset reason of the odometry -> analytics reset type; -1 for none.
int ResetType(int reason) {
  // Indexed by the reason, so the order is part of the mapping: reason 3 gives
  // VIO_RESET_BAD_VIO_UPDATE.
  static constexpr int kTypes[] = {
      VeltroLogEnum::VIO_RESET_BAD_IMU_BIAS_AND_VELOCITY,
      VeltroLogEnum::VIO_RESET_INSUFFICIENT_VISUAL_MEASUREMENTS_FAULT,
      VeltroLogEnum::VIO_RESET_IMU_SATURATION_FAULT,
      VeltroLogEnum::VIO_RESET_BAD_VIO_UPDATE,
      VeltroLogEnum::VIO_RESET_INCONSISTENT_MOTION_FAULT,
      VeltroLogEnum::VIO_RESET_TYPE_UNKNOWN,
  };
  // Reasons outside 0 to 5 give -1, which the caller leaves out of the event.
  return reason >= 0 && reason < 6 ? kTypes[reason] : -1;
}

double StatusTime(const engine_data::VioStatus& status) {
  return status.state.timestamp + status.state.t_s;
}

// Adds with a compare-and-swap loop. On failure compare_exchange_weak reloads `old`, so the sum is
// formed again from the current value and an addition made meanwhile is not lost.
void AddTo(std::atomic<double>* total, double value) {
  double old = total->load();
  while (!total->compare_exchange_weak(old, old + value)) {
  }
}

}  // namespace

StatisticsGatherer::StatisticsGatherer(named_channel_graph::NamedChannelGraph* graph,
                                       LogSink log_sink)
    : log_sink_(std::move(log_sink)) {
  CHECK(graph);
  namespace ch = named_channel_graph::channels;
  // The callbacks below hold a bare `this`, so the gatherer must stay alive for as long as the
  // graph can call them.
  const named_channel_graph::SubscribeOptions options{/*queue_mode=*/0, /*low_priority=*/1};
  graph->Subscribe("StatisticsGatherer", ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                   std::function<void(const ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::type&)>(
                       [this](const ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::type& tracks) {
                         if (tracks) OnFeatureTracks(*tracks);
                       }),
                   options);
  graph->Subscribe("StatisticsGatherer", ch::VIO_STATUS(),
                   std::function<void(const ch::VIO_STATUS::type&)>(
                       [this](const ch::VIO_STATUS::type& status) {
                         if (status) OnVioStatus(*status);
                       }),
                   options);
  // Passed on without a null test, unlike the messages of the other three channels.
  graph->Subscribe("StatisticsGatherer", ch::VIWLS_STATUS(),
                   std::function<void(const ch::VIWLS_STATUS::type&)>(
                       [this](const ch::VIWLS_STATUS::type& status) { OnViwlsStatus(status); }),
                   options);
  graph->Subscribe("StatisticsGatherer", ch::ESTIMATED_PLANES(),
                   std::function<void(const ch::ESTIMATED_PLANES::type&)>(
                       [this](const ch::ESTIMATED_PLANES::type& planes) {
                         if (planes) OnEstimatedPlanes(*planes);
                       }),
                   options);
}

// Sends the session summary, even when no status ever arrived. The totals add the stretch still
// being tracked to those already ended: 12 m now and 40 m before give 52 m.
StatisticsGatherer::~StatisticsGatherer() {
  VeltroLog log;
  {
    absl::MutexLock lock(&statistics_mutex_);
    auto* stats = log.mutable_sixdof_session_stats();
    stats->set_distance_walked_meters(current_distance_.load() + accumulated_distance_.load());
    stats->set_number_of_dropped_frames(current_dropped_.load() + accumulated_dropped_.load());
    for (const auto& entry : map_stats_) {
      auto* map = stats->add_map_stats();
      map->set_number_of_keyframes(entry.second.keyframes);
      map->set_number_of_landmarks(entry.second.landmarks);
      map->set_number_of_measurements(entry.second.measurements);
    }
    map_stats_.clear();
    accumulated_distance_ = 0.0;
    accumulated_dropped_ = 0;
  }
  // Sent after the lock is released, so the sink does not run under statistics_mutex_.
  Send(std::move(log));
}

void StatisticsGatherer::Send(VeltroLog log) {
  // An empty sink means that logs are dropped.
  if (log_sink_) log_sink_(std::move(log));
}

void StatisticsGatherer::OnVioStatus(const engine_data::VioStatus& status) {
  const double t = StatusTime(status);
  if (!started_.load()) {
    // Stored before started_ is set, so a callback that sees started_ true also finds a valid
    // session start.
    first_status_s_ = t;
    started_ = true;
  }
  const bool tracking = status.running_state == engine_data::kRunning;
  // Tracking has just ended. Plane ids are forgotten, so the same id counts as new in the next
  // stretch. The current distance and drops move to the accumulated totals and are zeroed, so that
  // the summary does not count them twice.
  if (tracking_ && !tracking) {
    tracking_ = false;
    {
      absl::MutexLock lock(&plane_mutex_);
      reported_planes_.clear();
    }
    AddTo(&accumulated_distance_, current_distance_.exchange(0.0));
    accumulated_dropped_ += current_dropped_.exchange(0);
  } else if (!tracking_ && tracking) {
    tracking_ = true;
    tracking_start_s_ = t;
  }
  const double d = t - first_status_s_.load();

  // Handled whether or not tracking is on. When the same status ended tracking, tracking_start_s_
  // still holds the start of that stretch: begun at 12 s and reset at 50 s, it lasted 38 s.
  if (!status.reset_type.empty()) {
    VeltroLog log;
    auto* event = log.mutable_vio_reset_event();
    for (int reason : status.reset_type) {
      const int type = ResetType(reason);
      if (type >= 0) event->add_reset_type(static_cast<VeltroLogEnum::VioResetType>(type));
    }
    event->set_duration_from_sos_seconds(d);
    event->set_vio_session_duration_seconds(t - tracking_start_s_);
    event->set_distance_walked_meters(status.travelled_distance);
    Send(std::move(log));
  }

  if (tracking_) {
    const auto& localization = status.localization_result;
    // At most one inconsistency is logged in a row for the same run: a status with the id last
    // reported is passed over.
    if (status.run_id != last_inconsistency_id_ && localization.inconsistency_event.occurred) {
      VeltroLog log;
      auto* event = log.mutable_localization_inconsistency_event();
      event->set_error_distance_meters(localization.inconsistency_event.position_error);
      event->set_error_orientation_rad(localization.inconsistency_event.rotation_error);
      event->set_duration_from_sos_seconds(d);
      Send(std::move(log));
      last_inconsistency_id_ = status.run_id;
    }
    {
      absl::MutexLock lock(&statistics_mutex_);
      ++num_statuses_;
      const auto& reset = localization.alignment_reset_event;
      if (reset.occurred) {
        ++num_alignment_resets_;
        max_delta_position_ = std::max(max_delta_position_, reset.position_change);
        max_delta_rotation_ = std::max(max_delta_rotation_, reset.rotation_change);
      }
      // Only statuses with accepted bundles count as successes, yet the mean divides by all
      // tracked statuses: 40 in one of four gives 10.
      if (status.num_accepted_map_bundles > 0) {
        inlier_sum_ += status.num_accepted_map_bundles;
        ++num_successes_;
      }
      if (status.initialization_state >= kOdometryRunning) {
        const geometry_toolbox::TypedTransformation<double> vio_T_device(
            status.state.orientation, status.state.position);
        // The alignment is applied first, so the covered box is in the tarnel frame and moves with
        // the alignment as well as with the device.
        const Eigen::Vector3d position =
            (localization.tarnel_T_vio * vio_T_device).translation();
        // Elements 3 to 5 hold the velocity; its length is the speed.
        const double speed = status.state.imu_biases_and_velocity.segment<3>(3).norm();
        for (int i = 0; i < 3; ++i) {
          min_xyz_[i] = std::min(min_xyz_[i], position[i]);
          max_xyz_[i] = std::max(max_xyz_[i], position[i]);
        }
        min_speed_ = std::min(min_speed_, speed);
        max_speed_ = std::max(max_speed_, speed);
        speed_sum_ += speed;
        ++num_speed_samples_;
      }
    }
    // Overwritten, not added: the status carries running totals for the stretch.
    current_distance_ = status.travelled_distance;
    current_dropped_ = status.num_skipped_frames;
  }

  // The absolute difference makes a large jump backwards in time start a report as well. Counting
  // restarts from the actual report, so one sent at 31 s is followed by the next at 61 s or later.
  // Reports also go out while tracking is off.
  if (std::fabs(d - last_report_s_) < kReportPeriodS) return;
  last_report_s_ = d;
  SendPeriodicReports(d);
}

void StatisticsGatherer::SendPeriodicReports(double d) {
  VeltroLog relocalization, motion, features;
  {
    // The counters are read and cleared under one lock, so each sample falls into exactly one
    // window. The finished logs are sent only after it is released.
    absl::MutexLock lock(&statistics_mutex_);
    auto* r = relocalization.mutable_relocalization_quality_statistics();
    r->set_duration_from_sos_seconds(d);
    r->set_max_delta_position_meters(max_delta_position_);
    r->set_max_delta_rotation_rad(max_delta_rotation_);
    r->set_number_of_tarnel_t_vio_resets(num_alignment_resets_);
    r->set_mean_number_of_inlier_landmarks(num_statuses_ > 0 ? inlier_sum_ / num_statuses_ : 0);
    r->set_number_of_success_sbr_updates(num_successes_);
    max_delta_position_ = max_delta_rotation_ = 0.0;
    num_alignment_resets_ = inlier_sum_ = num_successes_ = num_statuses_ = 0;

    auto* m = motion.mutable_user_motion_statistics();
    m->set_duration_from_sos_seconds(d);
    m->set_min_velocity_meters_per_second(min_speed_);
    m->set_max_velocity_meters_per_second(max_speed_);
    m->set_mean_velocity_meters_per_second(
        num_speed_samples_ > 0 ? speed_sum_ / num_speed_samples_ : 0.0);
    auto* box = m->mutable_covered_3d_volume_meters();
    box->set_x_min(min_xyz_[0]);
    box->set_x_max(max_xyz_[0]);
    box->set_y_min(min_xyz_[1]);
    box->set_y_max(max_xyz_[1]);
    box->set_z_min(min_xyz_[2]);
    box->set_z_max(max_xyz_[2]);
    // Minima restart at the largest value and maxima at the lowest, so the first sample of the
    // next window replaces both.
    min_speed_ = kLargest;
    max_speed_ = kLowest;
    speed_sum_ = 0.0;
    num_speed_samples_ = 0;
    for (int i = 0; i < 3; ++i) {
      min_xyz_[i] = kLargest;
      max_xyz_[i] = kLowest;
    }

    auto* f = features.mutable_feature_processing_statistics();
    f->set_duration_from_sos_seconds(d);
    // Without frames the averages stay unset, which also avoids dividing by zero; the frame counts
    // below are set either way.
    if (num_frames_ > 0) {
      f->set_average_number_of_raw_features(track_sum_ / num_frames_);
      f->set_average_number_of_matched_features(matched_sum_ / num_frames_);
      f->set_average_number_of_inlier_features(feature_inlier_sum_ / num_frames_);
    }
    f->set_number_of_frames_with_low_raw_features(low_track_frames_);
    f->set_number_of_frames_with_low_inliers_features(low_matched_frames_);
    f->set_number_of_frames_with_high_latency(high_latency_frames_);
    track_sum_ = matched_sum_ = feature_inlier_sum_ = 0;
    low_track_frames_ = low_matched_frames_ = high_latency_frames_ = num_frames_ = 0;
  }
  Send(std::move(relocalization));
  Send(std::move(motion));
  Send(std::move(features));
}

void StatisticsGatherer::OnFeatureTracks(const engine_data::FeatureTracksAndIMUMeasurements& tracks) {
  if (!started_.load()) return;
  // Tracks are summed over the cameras, one column each: 120 and 90 make 210, which is not low.
  int32_t num_tracks = 0;
  for (const auto& camera : tracks.feature_measurements) {
    num_tracks += static_cast<int32_t>(camera.measurements.cols());
  }
  absl::MutexLock lock(&statistics_mutex_);
  track_sum_ += num_tracks;
  matched_sum_ += tracks.num_temporal_matches;
  feature_inlier_sum_ += tracks.statistics.num_inlier_matches;
  // The three tests are independent, so one frame can raise all three counts.
  if (num_tracks < kLowTrackCount) ++low_track_frames_;
  if (tracks.num_temporal_matches < kLowMatchedCount) ++low_matched_frames_;
  if (tracks.processing_time > kHighLatencyS) ++high_latency_frames_;
  ++num_frames_;
}

void StatisticsGatherer::OnViwlsStatus(const engine_data::ViwlsStatus& status) {
  if (!started_.load()) return;
  absl::MutexLock lock(&statistics_mutex_);
  // Replaces the entry, so the session summary has the last sizes received for each map.
  map_stats_[status.map_id] = {status.number_of_keyframes, status.number_of_landmarks,
                               status.number_of_measurements};
}

void StatisticsGatherer::OnEstimatedPlanes(const engine_data::EstimatedPlanes& planes) {
  if (!started_.load()) return;
  const double d = planes.timestamp - first_status_s_.load();
  // Held across Send as well, so the sink must not lead back here or into the end of tracking,
  // which take the same mutex.
  absl::MutexLock lock(&plane_mutex_);
  for (const auto& plane : planes.planes) {
    // insert reports false for an id already in the set, so a plane is logged once per tracking
    // stretch, with the distance of that stretch and not the session total.
    if (!reported_planes_.insert(plane.plane_id).second) continue;
    VeltroLog log;
    auto* event = log.mutable_new_plane_detection_event();
    // Plane detection gives no support or residual figures: those stay unset.
    event->set_distance_walked_meters(current_distance_.load());
    event->set_duration_from_sos_seconds(d);
    Send(std::move(log));
  }
}

}  // namespace statistics_gatherer
