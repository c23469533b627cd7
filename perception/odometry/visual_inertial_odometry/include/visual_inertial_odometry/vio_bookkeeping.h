#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_

// The feature measurements of the frames whose clones are in the window, the rule that picks
// the feature tracks to turn into observation bundles at a frame, and the building of those
// bundles.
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
//
// Bundles: a feature is followed from the newest element (which belongs to the newest clone)
// back through older elements and clones until an element no longer sees it. Each observation
// carries the IMU pose at its time: the clone's pose, or with a rolling shutter or an estimated
// time offset the pose of the clone's integrator at the observation's scan line and time shift
// (the clone's pose when the table has no integrator for it). Bundles of EKF-SLAM landmarks come
// first, then sliding-window features ordered by their most recent observation, newest first.
// The frame's low-parallax flag feeds a bundle's track flag, which allows the re-use of a stored
// linearisation point.

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_state.h"
#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {

struct FeatureIndexEntry {
  int feature_id;
  int index;  // into the camera's per-feature arrays
};

struct ActiveImageMeasurement {
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> measurement;
  std::array<std::vector<FeatureIndexEntry>, engine_data::kNumberOfCameras> lookup;
  // All of each camera's features, none taken out; empty for an element built otherwise.
  std::array<SortedFeatureIds, engine_data::kNumberOfCameras> sorted_ids;
};

using ActiveImageMeasurements = std::deque<ActiveImageMeasurement>;
using ObservationBundles = std::vector<std::shared_ptr<ObservationBundle>>;

// Map points held for map-based updates, by feature id.
struct MapPoint {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map frame
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};
using MapPoints = std::map<int, MapPoint, std::less<int>,
                           Eigen::aligned_allocator<std::pair<const int, MapPoint>>>;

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

// Fills one bundle (empty when the newest frame has no clone or does not see the feature).
void AssociateFeaturesToClones(const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int feature_id,
                               const ActiveImageMeasurements& measurements,
                               const engine_data::VioState& vio_state,
                               ObservationBundle* observation_bundle,
                               double time_sync_integration_buffer);

// At most max_bundles + 1 bundles, in the order above. `spares` (may be null) holds bundles no
// one else refers to, taken (reset) before new ones are allocated; the bundles given up on go
// back into it.
void BuildObservationBundles(const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int max_bundles,
                             const std::vector<int>& feature_ids,
                             const ActiveImageMeasurements& measurements,
                             const engine_data::VioState& vio_state,
                             const LinearizationPointMap& inverse_depth_linearization_points,
                             ObservationVector* observation_vector,
                             double time_sync_integration_buffer,
                             ObservationVector* spares = nullptr);

void BuildMapLandmarkBundles(const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int max_bundles,
                             const MapPoints& map_points,
                             const ActiveImageMeasurements& measurements,
                             const engine_data::VioState& vio_state,
                             ObservationVector* map_landmark_observation_vector,
                             double time_sync_integration_buffer);
// The map bundles of one frame's measurements alone (the per-frame map update).
void BuildFrameMapLandmarkBundles(
    const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int max_bundles,
    const MapPoints& map_points,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& frame,
    const engine_data::VioState& vio_state, ObservationVector* map_landmark_observation_vector,
    double time_sync_integration_buffer);

// Observation poses from the clones they name; per-camera poses from the state's extrinsics.
void RefreshBundlePoses(const engine_data::VioState& vio_state,
                        ObservationBundle* observation_bundle);
// Triangulates the used sliding-window bundles again at the current clones (re-used points stay
// fixed). Returns the number that failed; their use flag is cleared. Global shutter only.
int RetriangulateBundles(const engine_data::VioState& vio_state,
                         ObservationVector* observation_vector);
// Linearisation points of the EKF-SLAM bundles from the state's landmarks; a landmark whose
// inverse depth is below min_inverse_depth or that lies beyond max_distance from its anchor
// camera is left out of the update.
void SetSlamLinearizationPoints(const engine_data::VioState& vio_state,
                                ObservationVector* observation_vector, double max_distance,
                                double min_inverse_depth);

// Slot of the in-use EKF-SLAM landmark with this feature id and its first state column; -1 when
// there is none.
int SlamLandmarkSlot(const engine_data::VioState& vio_state, int feature_id);
int SlamLandmarkColumn(const engine_data::VioState& vio_state, int feature_id);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_
