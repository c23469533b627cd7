#ifndef PERCEPTION_POSE_MANAGER_POSE_MANAGER_H_
#define PERCEPTION_POSE_MANAGER_POSE_MANAGER_H_

// The one place where the session's pose questions are answered.
//
//   std::unique_ptr<PoseManager> pose_manager = CreatePoseManager(provider);  // null without IMU 100
//   pose_manager->SetWorldPoseNodeChangedCallback(on_world);
//   pose_manager->OnImuMeasurement(sample);      // IMU thread, synchronously
//   pose_manager->OnVioStatus(status);           // scheduler workers
//   pose_manager->OnSparseMappingState(state);
//   pose_manager->GetDevicePose(world, &world_T_device, t);
//
// From IMU samples, odometry statuses and map corrections it keeps the pose graph: an odometry-frame
// node per odometry run, a keyframe node per running status, map frame nodes and anchors. It
// decides the world node (the odometry frame of the current run, or the map frame it localised
// against) and reports each change through the callback. Only the last second of IMU time and the
// next 20 ms can be queried: t is valid when t <= L + 0.02 s and t > L - 1 s, L the newest IMU
// sample's time; an instant after L is answered from the forward integration carried on with the
// newest sample's rates.
//
// One mutex serialises everything but the callback, which has its own and is called after the main
// one is released, so a callback may query the pose manager.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/generic/unique_id.h"
#include "perception/pose_manager/anchor_node_tracker.h"
#include "perception/pose_manager/forward_integration.h"
#include "perception/pose_manager/pose_manager_interface.h"
#include "perception/pose_manager/recent_device_pose_node.h"

namespace pose_manager {

class PoseManager : public PoseManagerInterface {
 public:
  PoseManager(std::unique_ptr<AnchorNodeTracker> anchor_node_tracker,
              std::unique_ptr<LatestPoseTracker> latest_pose_tracker,
              std::unique_ptr<PersistentFrameTracker> persistent_frame_tracker);
  ~PoseManager() override;
  PoseManager(const PoseManager&) = delete;
  PoseManager& operator=(const PoseManager&) = delete;

  void SetWorldPoseNodeChangedCallback(std::function<void(const PoseNode*)> callback) override;
  bool GetDevicePose(const PoseNode* base_pose_node,
                     geometry_toolbox::TypedTransformation<double>* result,
                     double query_timestamp_s) override;
  bool GetAnchorPose(const AnchorNode* target_anchor_node, const PoseNode* base_pose_node,
                     geometry_toolbox::TypedTransformation<double>* result) override;
  bool GetPoseNodePose(const PoseNode* target_pose_node, const PoseNode* base_pose_node,
                       geometry_toolbox::TypedTransformation<double>* result) override;
  AnchorNode* CreateAnchorNode(double query_timestamp_s) override;
  void RemoveAnchorNode(AnchorNode* anchor) override;
  void OnImuMeasurement(const engine_data::ImuMeasurement& measurement) override;
  void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status) override;
  void OnSparseMappingState(const engine_data::SparseMappingState& state) override;

  // For tests and diagnostics; each takes the lock.
  size_t NumAnchors();
  size_t NumKeyframeNodes();
  size_t NumVioNodes();

 private:
  // Both with mutex_ held.
  bool IsValidTimestamp(double query_timestamp_s) const;
  void UpdateMostRecentDeviceNode(double query_timestamp_s);

  std::mutex mutex_;  // guards everything below but the callback
  std::unique_ptr<AnchorNodeTracker> anchor_node_tracker_;
  std::unique_ptr<LatestPoseTracker> latest_pose_tracker_;
  std::unique_ptr<PersistentFrameTracker> persistent_frame_tracker_;
  RecentDevicePoseNode most_recent_device_node_;
  double most_recent_device_timestamp_s_ = 0.0;  // its query instant
  double latest_imu_timestamp_s_;
  TimedImuStateVector ahead_states_;  // the one state of an instant after the newest sample
  PoseNode* current_vio_node_ = nullptr;
  // The newest odometry status was not running: it has lost tracking or is starting again.
  bool odometry_stopped_ = false;
  generic::UniqueId vio_run_id_;
  PoseNode* world_pose_node_ = nullptr;
  std::mutex callback_mutex_;
  std::function<void(const PoseNode*)> callback_;
};

// A pose manager with new trackers and the forward integration built from `provider` (see
// CreateForwardIntegration); null, with an ERROR, when the provider has no IMU 100.
template <typename Provider>
std::unique_ptr<PoseManager> CreatePoseManager(const Provider& provider) {
  std::unique_ptr<ForwardIntegration> forward_integration = CreateForwardIntegration(provider);
  if (!forward_integration) return nullptr;
  return std::make_unique<PoseManager>(
      std::make_unique<AnchorNodeTracker>(),
      std::make_unique<LatestPoseTracker>(std::move(forward_integration)),
      std::make_unique<PersistentFrameTracker>());
}

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_POSE_MANAGER_H_
