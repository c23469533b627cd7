#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_MAP_BASED_UPDATE_DRIVER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_MAP_BASED_UPDATE_DRIVER_H_

// The relocalisation road of the odometry: checks a relocalisation result, follows map
// switches, estimates the map-from-odometry transform tarnel_T_vio from relocalised poses, sets
// the filter's map alignment from two consistent estimates, re-checks it, and runs the filter's
// map-based update.
//
//   MapBasedUpdateContext context;
//   context.mutex = &mutex_;  context.filter = filter_.get();
//   context.localization_result = &localization_result_;  ...
//   MapBasedUpdateDriver driver(context);
//   driver.ProcessStructureBasedRelocalization(relocalization_data);  // on its own worker
//
// localization_result->status:
//   0  never localised         -> 2 at the first success (1 once the filter has been reset)
//   1  alignment to be set     -> 3 once two candidate estimates agree (0.2 m, 4 deg)
//   2  alignment to be checked -> 3 when the next estimate agrees (0.3 m, 5 deg), 1 after two
//                                 that do not
//   3  aligned                 -> 2 on a corrupted or all-failed relocalisation, or after the
//                                 status monitor reports repeated failed map updates
// A switch of map sends any set status to 1, a result without camera entries any status.
//
// The road takes the context's mutex only around its accesses to the shared objects (filter,
// hooks, debug record, localisation record); it works on a private copy of the localisation
// record and stores it at the end, so frames processed meanwhile publish the previous one.

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/vio_status.h"
#include "base/generic/mutex.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace rolling_shutter_pose_integrator {
class RollingShutterPoseIntegrator;
}  // namespace rolling_shutter_pose_integrator

namespace visual_inertial_odometry {

class VisualInertialFilter;

// What the road works on; the data manager builds it from its own members and outlives the
// driver.
struct MapBasedUpdateContext {
  generic::Mutex* mutex = nullptr;  // the data manager's lock
  VisualInertialFilter* filter = nullptr;
  engine_data::LocalizationResult* localization_result = nullptr;
  // Filled with the relocalisation's landmarks and the map points when not null (the data
  // manager's compute_visualization_data).
  engine_data::VioDebugData* debug_data = nullptr;
  int num_cameras = 1;
  double pixel_sigma_sbr_6dof = 10.0;
  bool use_structure_based_initialization = false;

  // All hooks are called with `mutex` held.
  // VioInitializer::StatusCode of the initialiser: 0 not started, 1 initialising, 2 finished.
  std::function<int()> initializer_status;
  // Hands the matches to the initialiser before the filter has started (optional).
  std::function<void(const map_transport::StructureBasedRelocalizationData&)>
      add_structure_landmarks;
  // True once the data manager has reset the filter.
  std::function<bool()> filter_was_reset;
  // The status monitor's HandleMapUpdateResult: true when the alignment must be re-evaluated.
  std::function<bool(bool success)> handle_map_update_result;
  // The status monitor's MapUpdateSucceeded over the filter's three map-update counters.
  std::function<bool(int considered, int used, int frame_features)> map_update_succeeded;
};

class MapBasedUpdateDriver {
 public:
  // Dies on a missing pointer or hook (add_structure_landmarks may be empty).
  explicit MapBasedUpdateDriver(MapBasedUpdateContext context);

  // Dies on an empty pointer, more than two camera entries, or a camera entry whose per-match
  // arrays disagree in length.
  void ProcessStructureBasedRelocalization(
      const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>&
          relocalization_data);

 private:
  using Data = map_transport::StructureBasedRelocalizationData;

  void VerifyLocalizationStatus(const Data& data, engine_data::LocalizationResult* status);
  struct AlignmentEstimate;

  void VerifyLoopClosureLandmarks(const Data& structure_matches,
                                  engine_data::LocalizationResult* status);
  // Its steps; false ends the road with the status as it is.
  // The relocalised frame's cameras, false once the frame has left the filter's window.
  bool ReadRelocalizedFrameCameras(const engine_data::LocalizationResult& status,
                                   AlignmentEstimate* estimate);
  // Map-from-IMU from the valid RANSAC poses; false without one.
  bool InitialEstimate(const Data& structure_matches, AlignmentEstimate* estimate) const;
  // The pose refinement over the RANSAC inliers.
  bool RefineEstimate(const Data& structure_matches, engine_data::LocalizationResult* status,
                      AlignmentEstimate* estimate);
  // Two cameras that disagreed: whether their separately refined poses agree.
  bool CamerasAgreeOnceRefined(const Data& structure_matches,
                               const engine_data::LocalizationResult& status,
                               const Eigen::Matrix3Xd& G_p_inliers,
                               const std::vector<Eigen::Matrix2Xd>& z_p_inliers,
                               const std::vector<std::vector<int>>& landmark_indices,
                               const AlignmentEstimate& estimate) const;
  // The candidate map-from-odometry transform against the alignment in use or the other
  // candidates; sets the filter's alignment when they agree.
  bool UpdateAlignment(const AlignmentEstimate& estimate, int status_before_refinement,
                       engine_data::LocalizationResult* status, bool* alignment_just_reset);
  bool PerformMapBasedUpdate(const Data& data, engine_data::LocalizationResult* status);
  // The relocalised frame's scan-line poses of a camera; null for a global shutter or a frame
  // the filter holds none for. Call under the lock.
  std::shared_ptr<const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>
  RelocalizedFrameIntegrator(int camera, const generic::UniqueId& keyframe_id) const;

  MapBasedUpdateContext context_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_MAP_BASED_UPDATE_DRIVER_H_
