/*
 * Merges two record streams by frame id. Both Add methods append to their own deque and run
 * ProcessQueues at once on the caller's thread, under the one mutex that guards the shared state.
 * PopMatchingPair discards unmatched fronts until the two agree, and ProcessQueues then holds the
 * pair back, releases it, or drops the pairs held before it. These two helpers take no lock and
 * rely on their caller holding it.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_filter.h"

#include <vector>

#include "base/logging/logging.h"

namespace visual_inertial_wls {

void DataFilter::AddVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  vio_status_queue_.push_back(vio_status);
  ProcessQueues();
}

void DataFilter::AddFeatureTracks(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  // A null record passes this check and is queued; PopMatchingPair dies on it once it is at the
  // front and the status queue also has a record.
  CHECK(feature_tracks == nullptr || !feature_tracks->feature_measurements.empty())
      << "Feature tracks without measurements cannot be paired with a status.";
  feature_queue_.push_back(feature_tracks);
  ProcessQueues();
}

void DataFilter::set_paired_data_callback(PairedDataCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  paired_data_callback_ = std::move(callback);
}

void DataFilter::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  vio_status_queue_.clear();
  feature_queue_.clear();
  held_back_pairs_.clear();
}

void DataFilter::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Records already queued or held can no longer be released, because ProcessQueues runs only from
  // the Add methods; they stay in memory until Clear() or destruction.
  stopped_ = true;
}

bool DataFilter::PopMatchingPair(Pair* vio_and_feature) {
  CHECK_NOTNULL(vio_and_feature);
  // Each pass removes at least one record, so the loop ends. With status 1 and feature 2 in front,
  // status 1 goes: its partner would have had to arrive before feature 2. This relies on each
  // stream arriving in time order.
  while (!vio_status_queue_.empty() && !feature_queue_.empty()) {
    CHECK(vio_status_queue_.front());
    CHECK(feature_queue_.front());
    const engine_data::VioStatus& status = *vio_status_queue_.front();
    const engine_data::FeatureMeasurements& frame =
        feature_queue_.front()->feature_measurements.front();
    if (status.state.frame_id == frame.id) {
      vio_and_feature->first = std::move(vio_status_queue_.front());
      vio_and_feature->second = std::move(feature_queue_.front());
      vio_status_queue_.pop_front();
      feature_queue_.pop_front();
      return true;
    }
    // The older front has lost its partner; on a tie the feature record goes.
    if (status.state.timestamp < frame.timestamp) {
      vio_status_queue_.pop_front();
    } else {
      feature_queue_.pop_front();
    }
  }
  return false;
}

void DataFilter::ProcessQueues() {
  std::vector<Pair> to_release;
  Pair pair;
  while (PopMatchingPair(&pair)) {
    const std::shared_ptr<const engine_data::VioStatus>& vio_status = pair.first;
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& processed_feature =
        pair.second;
    CHECK(processed_feature->feature_measurements[0].id == vio_status->state.frame_id)
        << "Vio status state id " << vio_status->state.frame_id
        << " does not match with feature frame id";
    CHECK_EQ(processed_feature->feature_measurements.front().timestamp,
             vio_status->state.timestamp)
        << "The timestamps of processed feature measurements and current VIO status do not "
           "match.";
    // A frame counts as confirmed once last_good_timestamp has reached its own timestamp; equality
    // is enough.
    if (vio_status->last_good_timestamp < vio_status->state.timestamp) {
      if (vio_status->running_state == engine_data::kRunning) {
        held_back_pairs_.push_back(std::move(pair));
        continue;
      }
      if (vio_status->running_state != engine_data::kInitializing && !held_back_pairs_.empty()) {
        LOG(WARNING) << "Vio_status reset, drop " << held_back_pairs_.size() << " bad vio status.";
      }
      held_back_pairs_.clear();
    }
    for (Pair& held : held_back_pairs_) to_release.push_back(std::move(held));
    held_back_pairs_.clear();
    to_release.push_back(std::move(pair));
  }
  // Callbacks wait until the queues are drained, and a missing callback is fatal only when a pair
  // is due for release, not while pairs are merely held back.
  for (const Pair& released : to_release) {
    CHECK(paired_data_callback_) << "No callback registered";
    paired_data_callback_(released);
  }
}

}  // namespace visual_inertial_wls
