#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_DETECTION_MANAGER_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_DETECTION_MANAGER_H_

// Horizontal planes (floors, table tops, ceilings) found among the odometry's landmarks.
//
//   PlaneDetectionManager manager(device_T_camera, pose_manager);
//   SetupPlaneDetectionGraph(&graph, &manager);
//   manager.EnablePlaneDetection();
//   ...
//   engine_data::EstimatedPlanes planes;
//   if (manager.GetPlanes(&planes)) ...
//
// Candidates of each landmark record join a mature plane, or a hypothesis (a secondary plane)
// that becomes mature after two confirmations and is dropped after six updates without one.
// Every plane hangs off a pose-graph anchor made at its creation time and is stored in the frame
// of the camera at that time, so it follows the map's corrections. A plane's height is the
// negated z of its pose in the pose graph's world frame W (z up).
//
// Thread-safety: all operations may be called from any thread; one mutex guards the planes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/vio_status.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/plane_detection/floor_detection/floor_detection.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_bookkeeping.h"
#include "perception/pose_manager/pose_manager_interface.h"

namespace plane_detection_with_nodes {

class PlaneDetectionManager {
 public:
  using Publisher = std::function<void(const std::shared_ptr<const engine_data::EstimatedPlanes>&)>;

  static constexpr uint64_t kMaxNumPlanes = 20;
  // Landmarks less certain than this never take part.
  static constexpr double kMaxLandmarkVariance = 3e-4;

  // `device_T_camera`: camera 0 in the device (IMU) frame, until landmark records bring their
  // own. The pose manager must outlive the manager.
  PlaneDetectionManager(const geometry_toolbox::TypedTransformation<double>& device_T_camera,
                        pose_manager::PoseManagerInterface* pose_manager);

  // One landmark record of the odometry (landmarks in camera 0's frame, ascending ids).
  void ProcessEstimatedLandmarks(
      const std::shared_ptr<const engine_data::EstimatedLandmarks>& estimated_landmarks);
  // Any state but running resets, and updates wait for a new odometry world node.
  void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status);
  void OnWorldPoseNodeChanged(const pose_manager::PoseNode* const& node);
  void SetEstimatedPlanesPublisher(const Publisher& publisher);

  // The mature planes in W, each followed by the planes merged into it since the previous call.
  // False while disabled or before the first plane is confirmed.
  bool GetPlanes(engine_data::EstimatedPlanes* planes);

  bool EnablePlaneDetection();
  // Also resets.
  bool DisablePlaneDetection();
  // Marks the plane with this id, or the plane that absorbed it, as carrying anchors (such a
  // plane is never deleted). False for an unknown id.
  bool SetPlaneHasAnchor(int64_t plane_id, bool has_anchor);

 private:
  void Update(const engine_data::EstimatedLandmarks& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MovePlanesToWorld(PlaneRecords* planes, std::vector<PlaneLandmarks>* landmarks, bool mature)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MovePlanesToAnchors(PlaneRecords* planes, std::vector<PlaneLandmarks>* landmarks)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void RefineExistingPlanes(const PlaneLandmarks& landmarks) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void DetectPlanes(const geometry_toolbox::TypedTransformation<double>& W_T_device,
                    const PlaneLandmarks& landmarks) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void PromoteSecondaryPlanes() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MatchPlanes(const PlaneRecords& planes, const Eigen::Vector3d& normal,
                   const plane_utility::Polygon& polygon_c, double h_c,
                   std::vector<int>* matched_plane_indices) const;
  void MergePlanes(const std::vector<int>& indices, bool mature) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool RefinePlaneHeight(const PlaneLandmarks& landmarks, double initial_height,
                         double* W_plane_height_estimate_refined) const;
  void Reset() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // GetPlanes; the merge records are cleared only for the session's query, so that publishing
  // for visualization does not swallow them.
  bool FillPlanes(engine_data::EstimatedPlanes* planes, bool clear_merge_records);
  void EraseSecondaryPlane(size_t index) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::vector<PlaneLandmarks> plane_landmarks_;
  std::vector<uint64_t> plane_landmark_iterators_;
  std::vector<PlaneLandmarks> secondary_landmarks_;
  std::vector<uint64_t> secondary_landmark_iterators_;
  std::vector<uint64_t> hypothesis_counts_;
  std::vector<int32_t> secondary_count_since_last_observed_;

  absl::Mutex mutex_;
  PlaneRecords planes_ ABSL_GUARDED_BY(mutex_);
  PlaneRecords secondary_planes_ ABSL_GUARDED_BY(mutex_);
  floor_detection::FloorDetection floor_detector_;
  Publisher publisher_ ABSL_GUARDED_BY(mutex_);
  bool has_planes_ = false;
  std::atomic<bool> enabled_{false};
  uint64_t next_available_plane_id_ = 0;
  double timestamp_;
  const uint64_t max_num_planes_ = kMaxNumPlanes;
  geometry_toolbox::TypedTransformation<double> device_T_camera_;
  pose_manager::PoseManagerInterface* pose_manager_;
  geometry_toolbox::TypedTransformation<double> W_T_odometry_world_;
  const pose_manager::PoseNode* odometry_world_node_ = nullptr;
  const pose_manager::PoseNode* latest_world_node_ = nullptr;
};

}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_DETECTION_MANAGER_H_
