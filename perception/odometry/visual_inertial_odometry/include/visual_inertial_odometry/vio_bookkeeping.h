#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_

// The feature measurements of the frames whose clones are in the window, and the rule that picks
// the feature tracks to turn into observation bundles at a frame.
//
//   std::deque<ActiveImageMeasurement> window;
//   AddImageMeasurement(frame, &window);           // one element per clone, oldest first
//   std::vector<int> ids;
//   SelectFeaturesToProcess(1, window, state, /*final_tracks=*/true, &ids);
//   ... build bundles, update ...
//   RemoveConsumedFeatures(0, bundles, &window);   // used features are never selected again
//
// Each element keeps, per camera, a table of (feature id, index into that camera's arrays)
// sorted by id.

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_state.h"
#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"

namespace visual_inertial_odometry {

struct FeatureIndexEntry {
  int feature_id;
  int index;  // into the camera's per-feature arrays
};

struct ActiveImageMeasurement {
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> measurement;
  std::array<std::vector<FeatureIndexEntry>, engine_data::kNumberOfCameras> lookup;
};

using ActiveImageMeasurements = std::deque<ActiveImageMeasurement>;
using ObservationBundles = std::vector<std::shared_ptr<ObservationBundle>>;

// Appends the frame as the newest element and builds its lookup tables.
void AddImageMeasurement(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& measurement,
    ActiveImageMeasurements* deque);

// The index of `feature_id` in the camera's arrays of the element, by binary search.
bool FindFeatureInImage(const ActiveImageMeasurement& element, int camera_index, int feature_id,
                        int* feature_index);

// Takes the features of the bundles with `use` set out of every element from `start` to the
// newest.
void RemoveConsumedFeatures(int start, const ObservationBundles& bundles,
                            ActiveImageMeasurements* active_image_measurements);

// Keeps only the map points whose feature camera 0 still tracks in the newest element. MapT is an
// associative container keyed by feature id.
template <typename MapT>
void PruneMapPoints(const ActiveImageMeasurement* newest_image, MapT* map_landmarks) {
  CHECK(newest_image);
  CHECK_NOTNULL(map_landmarks);
  if (map_landmarks->empty()) return;
  CHECK(newest_image->measurement != nullptr);
  CHECK(!newest_image->measurement->feature_measurements.empty());
  const std::vector<int32_t>& ids = newest_image->measurement->feature_measurements[0].feature_ids;
  for (auto it = map_landmarks->begin(); it != map_landmarks->end();) {
    if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
      it = map_landmarks->erase(it);
    } else {
      ++it;
    }
  }
}

// The ids of the tracks to process at this frame: the active SLAM landmarks seen in the newest
// element first, then the tracks with at least two observations that ended (or span the whole
// window) when `final_tracks`, or that continue into the newest element otherwise; most observed
// first. While the device is nearly still (|v| < 0.04 m/s) with at least 10 SLAM features, only
// those are returned.
void SelectFeaturesToProcess(int num_cameras,
                             const ActiveImageMeasurements& active_image_measurements,
                             const engine_data::VioState& vio_state, bool final_tracks,
                             std::vector<int>* feature_ids_to_process);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_
