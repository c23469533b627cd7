#ifndef PERCEPTION_STATISTICS_GATHERER_STATISTICS_GATHERER_H_
#define PERCEPTION_STATISTICS_GATHERER_STATISTICS_GATHERER_H_

// The engine's analytics events, gathered passively from the graph.
//
//   StatisticsGatherer gatherer(&graph, [&](VeltroLog log) { logger.Send(std::move(log)); });
//
// Sends an event per odometry reset, per localization inconsistency and per newly detected
// plane, three statistics events every 30 s of session time (status time minus the first status
// time), and the session summary when destroyed. Nothing is counted before the first status.
// The handlers run on the graph's workers, possibly at once; the sink is called on them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "absl/synchronization/mutex.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"

namespace statistics_gatherer {

class StatisticsGatherer {
 public:
  using LogSink = std::function<void(logs::proto::vr::veltro::VeltroLog)>;

  StatisticsGatherer(named_channel_graph::NamedChannelGraph* graph, LogSink log_sink);
  // Sends the session summary.
  virtual ~StatisticsGatherer();

  void OnFeatureTracks(const engine_data::FeatureTracksAndIMUMeasurements& tracks);
  void OnVioStatus(const engine_data::VioStatus& status);
  void OnViwlsStatus(const engine_data::ViwlsStatus& status);
  void OnEstimatedPlanes(const engine_data::EstimatedPlanes& planes);

 private:
  struct MapCounts {
    int32_t keyframes = 0, landmarks = 0, measurements = 0;
  };
  static constexpr double kLargest = std::numeric_limits<double>::max();
  static constexpr double kLowest = std::numeric_limits<double>::lowest();

  void Send(logs::proto::vr::veltro::VeltroLog log);
  void SendPeriodicReports(double d);

  const LogSink log_sink_;

  // Guarded by statistics_mutex_.
  double max_delta_position_ = 0.0, max_delta_rotation_ = 0.0;
  int32_t num_alignment_resets_ = 0, inlier_sum_ = 0, num_successes_ = 0, num_statuses_ = 0;
  double min_speed_ = kLargest, speed_sum_ = 0.0, max_speed_ = kLowest;
  int32_t num_speed_samples_ = 0;
  double min_xyz_[3] = {kLargest, kLargest, kLargest};
  double max_xyz_[3] = {kLowest, kLowest, kLowest};
  int32_t track_sum_ = 0, matched_sum_ = 0, feature_inlier_sum_ = 0;
  int32_t low_track_frames_ = 0, low_matched_frames_ = 0, high_latency_frames_ = 0;
  int32_t num_frames_ = 0;
  std::map<generic::UniqueId, MapCounts> map_stats_;

  std::set<int32_t> reported_planes_;  // guarded by plane_mutex_

  // Odometry-status handler only.
  bool tracking_ = false;
  double tracking_start_s_ = 0.0;
  double last_report_s_ = 0.0;
  generic::UniqueId last_inconsistency_id_;

  std::atomic<bool> started_{false};
  std::atomic<double> first_status_s_{0.0};
  std::atomic<double> current_distance_{0.0}, accumulated_distance_{0.0};
  std::atomic<int32_t> current_dropped_{0}, accumulated_dropped_{0};

  absl::Mutex plane_mutex_;
  absl::Mutex statistics_mutex_;
};

}  // namespace statistics_gatherer

#endif  // PERCEPTION_STATISTICS_GATHERER_STATISTICS_GATHERER_H_
