#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_DATA_FILTER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_DATA_FILTER_H_

// visual_inertial_wls::DataFilter: pairs each odometry status with the feature tracks of the
// same frame and hands the pairs, in frame order, to one callback. The two streams arrive on
// different threads in any interleaving; a record whose partner never comes is dropped once a
// record of a later frame reaches the other queue's front.
//
// Frames the odometry has not confirmed yet (running, but its last good frame is older) are held
// back: the next confirmed frame releases them oldest first, then itself; a reset status drops
// them (with a WARNING when the odometry had faulted) and is released alone.
//
//   auto filter = std::make_shared<DataFilter>();
//   filter->set_paired_data_callback([](const DataFilter::Pair& pair) { ... });
//   filter->AddVioStatus(status);          // any thread
//   filter->AddFeatureTracks(features);    // any thread
//
// The callback runs on the thread that completed the pair, with the filter's mutex held: it must
// not call back into the filter.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_status.h"

namespace visual_inertial_wls {

class DataFilter {
 public:
  using Pair = std::pair<std::shared_ptr<const engine_data::VioStatus>,
                         std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>;
  using PairedDataCallback = std::function<void(const Pair&)>;

  DataFilter() = default;
  DataFilter(const DataFilter&) = delete;
  DataFilter& operator=(const DataFilter&) = delete;

  void AddVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status);
  // Dies on a record without measurements: it carries no frame to pair with.
  void AddFeatureTracks(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks);

  // Receives every released pair; set once, before data flows.
  void set_paired_data_callback(PairedDataCallback callback);

  // Forgets every queued and held-back record.
  void Clear();
  // From now on every input is ignored.
  void Stop();

 private:
  friend class DataFilterTestPeer;

  bool PopMatchingPair(Pair* vio_and_feature);
  void ProcessQueues();

  std::mutex mutex_;
  std::deque<std::shared_ptr<const engine_data::VioStatus>> vio_status_queue_;
  std::deque<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>> feature_queue_;
  std::deque<Pair> held_back_pairs_;
  bool stopped_ = false;
  PairedDataCallback paired_data_callback_;
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_DATA_FILTER_H_
