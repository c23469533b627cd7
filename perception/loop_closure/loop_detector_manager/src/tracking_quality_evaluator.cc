/*
 * Decides on each frame whether the map should be queried again. AnyEvaluatorRequestsQuery asks a
 * list of evaluators, which look at the odometry's state, the frames since the last update, or how
 * many features of the last localised result are still tracked; one yes is enough.
 * UpdateEvaluators then hands the query's result back to all of them, which restarts the frame
 * count and replaces the stored feature identifiers. The feature evaluators need such an update
 * with the same number of cameras before they can judge a frame.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/tracking_quality_evaluator.h"

#include <algorithm>

#include "base/logging/logging.h"

namespace localization {
namespace {

constexpr int32_t kMaxFailedQueriesForFeatureEvaluators = 5;
// The odometry's initialisation code once its sliding window runs.
constexpr int32_t kOdometryRunning = 3;

// The feature evaluators judge only while the odometry tracks a map (localisation status 2 or 3)
// and the queries have not kept failing.
bool FeatureEvaluatorsApply(const engine_data::VioStatus& vio_status,
                            const RelocalizationCounters& counters) {
  const int32_t status = vio_status.localization_result.status;
  // A failure count of 5 still passes and 6 does not. From then on only the odometry and frame
  // count evaluators can ask for a query.
  return (status == 2 || status == 3) &&
         counters.second <= kMaxFailedQueriesForFeatureEvaluators;
}

// True when a camera keeps fewer than `min_common` of its stored identifiers.
bool AnyCameraBelow(const std::vector<std::vector<int32_t>>& stored,
                    const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                    int32_t min_common) {
  // Indexes the frame's cameras by the stored ones, so the callers check first that both counts
  // agree. A camera with an empty stored list has 0 in common and falls below any positive
  // minimum.
  for (size_t camera = 0; camera < stored.size(); ++camera) {
    if (CountCommonFeatureIds(stored[camera],
                              feature_tracks.feature_measurements[camera].feature_ids) <
        min_common) {
      return true;
    }
  }
  return false;
}

void ResetPerCamera(const map_transport::StructureBasedRelocalizationData& data,
                    std::vector<std::vector<int32_t>>* stored) {
  stored->resize(data.camera_data.size());
  // Clears every camera, so one that was not localised this time does not keep identifiers from an
  // older result.
  for (std::vector<int32_t>& ids : *stored) ids.clear();
}

bool IsLocalized(const map_transport::StructureBasedRelocalizationData::CameraData& camera) {
  // Accepts the success codes 3 and 4 of SetLocalizationResultStatus and rejects the codes 0 to 2.
  return camera.status > 2;
}

}  // namespace

bool TrackingQualityEvaluator_VIOGood::ShouldQuery(
    const engine_data::VioStatus& vio_status,
    const engine_data::FeatureTracksAndIMUMeasurements& /*feature_tracks*/,
    const RelocalizationCounters& /*counters*/) {
  return vio_status.state.frame_id == vio_status.last_good_frame_id ||
         vio_status.initialization_state != kOdometryRunning;
}

TrackingQualityEvaluator_EveryNthFrame::TrackingQualityEvaluator_EveryNthFrame(
    bool low_power_localization)
    : long_period_(low_power_localization ? 20 : 10) {}

// Compares before it counts. With a period of 10, the ten calls after an update return false and
// the eleventh returns true, as do later calls until Update resets the count. The long period
// applies once counters.first exceeds 5.
bool TrackingQualityEvaluator_EveryNthFrame::ShouldQuery(
    const engine_data::VioStatus& /*vio_status*/,
    const engine_data::FeatureTracksAndIMUMeasurements& /*feature_tracks*/,
    const RelocalizationCounters& counters) {
  const int32_t period = counters.first > 5 ? long_period_ : short_period_;
  const bool query = frames_since_query_ >= period;
  ++frames_since_query_;
  return query;
}

void TrackingQualityEvaluator_EveryNthFrame::Update(
    const map_transport::StructureBasedRelocalizationData& /*data*/) {
  // Restarts the count whether or not the query localised anything.
  frames_since_query_ = 0;
}

bool TrackingQualityEvaluator_JointFeatures::ShouldQuery(
    const engine_data::VioStatus& vio_status,
    const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
    const RelocalizationCounters& counters) {
  // Asked before the camera counts are compared, so frames on which this evaluator does not apply
  // never reach the check.
  if (!FeatureEvaluatorsApply(vio_status, counters)) return false;
  const size_t num_cameras = feature_tracks.feature_measurements.size();
  CHECK(num_cameras == last_n_sorted_feature_ids_.size());
  return AnyCameraBelow(last_n_sorted_feature_ids_, feature_tracks, min_common_features_);
}

void TrackingQualityEvaluator_JointFeatures::Update(
    const map_transport::StructureBasedRelocalizationData& data) {
  ResetPerCamera(data, &last_n_sorted_feature_ids_);
  for (size_t camera = 0; camera < data.camera_data.size(); ++camera) {
    const auto& camera_data = data.camera_data[camera];
    if (!IsLocalized(camera_data)) continue;
    std::vector<int32_t>& ids = last_n_sorted_feature_ids_[camera];
    ids = camera_data.feature_ids;
    // CountCommonFeatureIds expects the stored list in ascending order. Sorting the copy leaves
    // the identifiers in data in line with their per-feature values.
    std::sort(ids.begin(), ids.end());
  }
}

bool TrackingQualityEvaluator_FeatureInliers::ShouldQuery(
    const engine_data::VioStatus& vio_status,
    const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
    const RelocalizationCounters& counters) {
  if (!FeatureEvaluatorsApply(vio_status, counters)) return false;
  const size_t num_cameras = feature_tracks.feature_measurements.size();
  CHECK(num_cameras == last_n_sorted_inlier_feature_ids_.size());
  return AnyCameraBelow(last_n_sorted_inlier_feature_ids_, feature_tracks, min_common_features_);
}

void TrackingQualityEvaluator_FeatureInliers::Update(
    const map_transport::StructureBasedRelocalizationData& data) {
  ResetPerCamera(data, &last_n_sorted_inlier_feature_ids_);
  for (size_t camera = 0; camera < data.camera_data.size(); ++camera) {
    const auto& camera_data = data.camera_data[camera];
    if (!IsLocalized(camera_data)) continue;
    const std::vector<int32_t>& feature_ids = camera_data.feature_ids;
    const std::vector<uint8_t>& inlier = camera_data.inlier;
    CHECK(feature_ids.size() == inlier.size());
    std::vector<int32_t>& ids = last_n_sorted_inlier_feature_ids_[camera];
    for (size_t i = 0; i < feature_ids.size(); ++i) {
      // Flags and identifiers are paired by position, so the outliers must be removed before the
      // sort below breaks that pairing.
      if (inlier[i] != 0) ids.push_back(feature_ids[i]);
    }
    std::sort(ids.begin(), ids.end());
  }
}

TrackingQualityEvaluators MakeTrackingQualityEvaluators(bool low_power_localization) {
  return {std::make_shared<TrackingQualityEvaluator_VIOGood>(),
          std::make_shared<TrackingQualityEvaluator_EveryNthFrame>(low_power_localization),
          std::make_shared<TrackingQualityEvaluator_JointFeatures>(),
          std::make_shared<TrackingQualityEvaluator_FeatureInliers>()};
}

bool AnyEvaluatorRequestsQuery(const TrackingQualityEvaluators& evaluators,
                               const engine_data::VioStatus& vio_status,
                               const engine_data::FeatureTracksAndIMUMeasurements& feature_tracks,
                               const RelocalizationCounters& counters) {
  for (const std::shared_ptr<TrackingQualityEvaluator>& evaluator : evaluators) {
    // Stops at the first yes, so the order of the list matters: when the odometry evaluator asks
    // for a query, the frame counter behind it is not advanced on that frame.
    if (evaluator->ShouldQuery(vio_status, feature_tracks, counters)) return true;
  }
  return false;
}

void UpdateEvaluators(const TrackingQualityEvaluators& evaluators,
                      const map_transport::StructureBasedRelocalizationData& data) {
  // Unlike the question above, this reaches every evaluator, including those that did not ask for
  // the query.
  for (const std::shared_ptr<TrackingQualityEvaluator>& evaluator : evaluators) {
    evaluator->Update(data);
  }
}

// Merges two ascending lists and counts equal pairs. The first list must already be sorted; the
// second may come in any order, as a copy of it is sorted here. Duplicates pair off one to one: 4,
// 4, 7 against 4, 7, 7 gives 2.
int CountCommonFeatureIds(const std::vector<int32_t>& sorted_ids,
                          const std::vector<int32_t>& feature_ids) {
  if (sorted_ids.empty() || feature_ids.empty()) return 0;
  std::vector<int32_t> sorted_frame_ids = feature_ids;
  std::sort(sorted_frame_ids.begin(), sorted_frame_ids.end());
  // Counts as std::set_intersection would, without materialising the intersection.
  int count = 0;
  auto a = sorted_ids.begin();
  auto b = sorted_frame_ids.begin();
  while (a != sorted_ids.end() && b != sorted_frame_ids.end()) {
    if (*a < *b) {
      ++a;
    } else if (*b < *a) {
      ++b;
    } else {
      ++count;
      ++a;
      ++b;
    }
  }
  return count;
}

}  // namespace localization
