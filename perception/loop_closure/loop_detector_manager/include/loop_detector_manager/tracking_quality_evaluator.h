#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_TRACKING_QUALITY_EVALUATOR_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_TRACKING_QUALITY_EVALUATOR_H_

// Whether a relocalisation query is worth its cost for one frame. Each evaluator looks at the
// odometry status, the frame's feature tracks and the relocalisation counters; a query runs when
// any of them asks, and after every query they all see its result.
//
//   std::vector<std::shared_ptr<localization::TrackingQualityEvaluator>> evaluators =
//       localization::MakeTrackingQualityEvaluators(options.low_power_localization);
//   if (localization::AnyEvaluatorRequestsQuery(evaluators, status, tracks, {successes, failures})) {
//     ... query ...
//     localization::UpdateEvaluators(evaluators, relocalization_data);
//   }

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_status.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace localization {

// (successive successful queries, failed queries since the last success).
using RelocalizationCounters = std::pair<int32_t, int32_t>;

class TrackingQualityEvaluator {
 public:
  virtual ~TrackingQualityEvaluator() = default;
  virtual bool ShouldQuery(const engine_data::VioStatus& vio_status,
                           const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                           const RelocalizationCounters& counters) = 0;
  virtual void Update(const map_transport::StructureBasedRelocalizationData& data) = 0;
};

// Asks until the odometry runs (initialisation code 3), and on the frame the odometry names as
// its last good frame.
class TrackingQualityEvaluator_VIOGood : public TrackingQualityEvaluator {
 public:
  bool ShouldQuery(const engine_data::VioStatus& vio_status,
                   const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                   const RelocalizationCounters& counters) override;
  void Update(const map_transport::StructureBasedRelocalizationData& data) override {}
};

// Asks every third evaluation, or every tenth (twentieth in low power) once more than five
// queries in a row succeeded. Each evaluation counts, asked or not; a query resets the count.
class TrackingQualityEvaluator_EveryNthFrame : public TrackingQualityEvaluator {
 public:
  explicit TrackingQualityEvaluator_EveryNthFrame(bool low_power_localization);
  bool ShouldQuery(const engine_data::VioStatus& vio_status,
                   const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                   const RelocalizationCounters& counters) override;
  void Update(const map_transport::StructureBasedRelocalizationData& data) override;

 private:
  int32_t short_period_ = 3;
  int32_t long_period_;
  int32_t frames_since_query_ = 1000;
};

// While the odometry tracks a map (and at most five queries failed since the last success): asks
// when a camera keeps fewer than 50 of the feature tracks the last localisation used.
class TrackingQualityEvaluator_JointFeatures : public TrackingQualityEvaluator {
 public:
  TrackingQualityEvaluator_JointFeatures() = default;
  bool ShouldQuery(const engine_data::VioStatus& vio_status,
                   const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                   const RelocalizationCounters& counters) override;
  void Update(const map_transport::StructureBasedRelocalizationData& data) override;

 private:
  int32_t min_common_features_ = 50;
  std::vector<std::vector<int32_t>> last_n_sorted_feature_ids_;  // per camera
};

// As JointFeatures, with the last localisation's inlier tracks and the threshold 20.
class TrackingQualityEvaluator_FeatureInliers : public TrackingQualityEvaluator {
 public:
  TrackingQualityEvaluator_FeatureInliers() = default;
  bool ShouldQuery(const engine_data::VioStatus& vio_status,
                   const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                   const RelocalizationCounters& counters) override;
  void Update(const map_transport::StructureBasedRelocalizationData& data) override;

 private:
  int32_t min_common_features_ = 20;
  std::vector<std::vector<int32_t>> last_n_sorted_inlier_feature_ids_;  // per camera
};

using TrackingQualityEvaluators = std::vector<std::shared_ptr<TrackingQualityEvaluator>>;

// VIOGood, EveryNthFrame, JointFeatures, FeatureInliers: the order the manager keeps them in.
TrackingQualityEvaluators MakeTrackingQualityEvaluators(bool low_power_localization);

// True at the first evaluator that asks; later ones are not consulted (their state stays).
bool AnyEvaluatorRequestsQuery(const TrackingQualityEvaluators& evaluators,
                               const engine_data::VioStatus& vio_status,
                               const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                               const RelocalizationCounters& counters);

void UpdateEvaluators(const TrackingQualityEvaluators& evaluators,
                      const map_transport::StructureBasedRelocalizationData& data);

// Size of the set intersection of the sorted `sorted_ids` with the frame's `feature_ids`; 0 when
// either is empty.
int CountCommonFeatureIds(const std::vector<int32_t>& sorted_ids,
                          const std::vector<int32_t>& feature_ids);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_TRACKING_QUALITY_EVALUATOR_H_
