#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_BOOKKEEPING_H_

// Observation bundles from the feature measurements of the frames in the clone window.
//
//   ActiveImageMeasurements window;                  // oldest first, one element per clone
//   AddImageMeasurement(frame, /*frame_flag=*/true, &window);
//   ObservationVector bundles;
//   BuildObservationBundles(rs_tables, 50, feature_ids, window, state,
//                           update.inverse_depth_linearization_points, &bundles, buffer);
//
// A feature is followed from the newest element (which belongs to the newest clone) back through
// older elements and clones until an element no longer sees it. Each observation carries the IMU
// pose at its time: the clone's pose, or with a rolling shutter or an estimated time offset the
// pose integrated from the clone's frame to the scan line and time shift of the observation.
// Bundles of EKF-SLAM landmarks come first, then sliding-window features ordered by their most
// recent observation, newest first.

#include <Eigen/Core>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_state.h"
#include "base/generic/unique_id.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {

// One frame of the window with per-camera (feature id, index) tables sorted by id.
struct ActiveImageMeasurement {
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> frame;
  bool frame_flag = false;  // ORed into the track flag of the bundles that see this frame
  std::array<std::vector<std::pair<int, int>>, engine_data::kNumberOfCameras> lookup;
};
using ActiveImageMeasurements = std::deque<ActiveImageMeasurement>;

// Per camera: rolling-shutter pose integrator of each clone's frame, by frame id.
using RollingShutterPoseTable = std::unordered_map<
    generic::UniqueId,
    std::shared_ptr<const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>,
    generic::UniqueIdHash>;
using RollingShutterPoseTables = std::vector<RollingShutterPoseTable>;

// Map points held for map-based updates, by feature id.
struct MapPoint {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map frame
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};
using MapPoints = std::map<int, MapPoint, std::less<int>,
                           Eigen::aligned_allocator<std::pair<const int, MapPoint>>>;

void AddImageMeasurement(std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> frame,
                         bool frame_flag, ActiveImageMeasurements* deque);
// Index of the feature in the camera's arrays; false when the camera does not see it.
bool FindFeatureInImage(const ActiveImageMeasurement& image, int camera_index, int feature_id,
                        int* feature_index);

// Fills one bundle (empty when the newest frame has no clone or does not see the feature).
void AssociateFeaturesToClones(const RollingShutterPoseTables& rs_pose_integrators, int feature_id,
                               const ActiveImageMeasurements& measurements,
                               const engine_data::VioState& vio_state,
                               ObservationBundle* observation_bundle,
                               double time_sync_integration_buffer);

// At most max_bundles + 1 bundles, in the order above.
void BuildObservationBundles(const RollingShutterPoseTables& rs_pose_integrators, int max_bundles,
                             const std::vector<int>& feature_ids,
                             const ActiveImageMeasurements& measurements,
                             const engine_data::VioState& vio_state,
                             const LinearizationPointMap& inverse_depth_linearization_points,
                             ObservationVector* observation_vector,
                             double time_sync_integration_buffer);

void BuildMapLandmarkBundles(const RollingShutterPoseTables& rs_pose_integrators, int max_bundles,
                             const MapPoints& map_points,
                             const ActiveImageMeasurements& measurements,
                             const engine_data::VioState& vio_state,
                             ObservationVector* map_landmark_observation_vector,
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
