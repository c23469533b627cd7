#ifndef KX_PERCEPTION_TESTING_FAKE_MOTION_TRACKING_H_
#define KX_PERCEPTION_TESTING_FAKE_MOTION_TRACKING_H_

// A scriptable MotionTrackingInterface for the session-side components.
//
//   FakeMotionTracking fake;
//   fake.SetDevicePose(t_ns, world_T_device);      // poses per timestamp; missing ones fail
//   const pose_manager::PoseNode* world = fake.AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
//   fake.MoveAnchorNodes(T);                        // every anchor node: world_T_node <- T * it
//   fake.SetPlanes(planes);                         // or fake.SetPlanes(std::nullopt): detection off
//
// Alone, the fake answers from its script, in the engine's texts and codes. Given a pose manager
// or a plane detection manager it forwards those queries to them instead. Every call is logged by
// name in calls(). Input functions outlive the fake and do nothing once it is gone.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx/perception/motion_tracking_interface.h"
#include "perception/pose_manager/pose_manager_interface.h"

namespace plane_detection_with_nodes {
class PlaneDetectionManager;
}  // namespace plane_detection_with_nodes

namespace kx {
namespace perception {
namespace testing {

class FakeMotionTracking : public MotionTrackingInterface {
 public:
  FakeMotionTracking();
  ~FakeMotionTracking() override;

  // Forwarding (null: answer from the script). IMU samples and statuses go to the pose manager.
  void ForwardPosesTo(pose_manager::PoseManagerInterface* pose_manager);
  void ForwardPlanesTo(plane_detection_with_nodes::PlaneDetectionManager* plane_detection);

  // Script.
  void SetDevicePose(int64_t timestamp_ns, const Transformation& world_T_device);
  // A node of this kind, owned by the fake, becomes the world node; the callbacks run under
  // their lock before it returns.
  const pose_manager::PoseNode* AnnounceWorldNode(int32_t kind);
  // The same for a node owned elsewhere (the pose manager's).
  void AnnounceWorldNode(const pose_manager::PoseNode* node);
  void FailAnchorNodeCreation(bool fail);
  void FailAnchorPoses(bool fail);
  void MoveAnchorNodes(const Transformation& T);
  void SetPlanes(std::optional<engine_data::EstimatedPlanes> planes);
  void EmitPointCloud(const std::shared_ptr<const engine_data::PointCloud>& cloud);

  std::vector<std::string> calls() const;
  int num_anchor_nodes() const;
  int num_imu_samples() const;
  // Attach marks by plane id, as SetPlaneAnchorAttached left them (script mode).
  std::map<int64_t, bool> plane_anchor_marks() const;

  ImuInput RegisterImuInput() override;
  FeaturesInput RegisterFeaturesInput() override;
  ImagesInput RegisterImagesInput() override;
  void SetSchedulerActiveCallback(std::function<void()> callback) override;
  void SetSchedulerIdleCallback(std::function<void()> callback) override;
  void ClearSchedulerActiveCallback() override;
  void ClearSchedulerIdleCallback() override;
  util::Status GetDevicePose(int64_t timestamp_ns, Transformation* G_T_I) override;
  util::StatusOr<pose_manager::AnchorNode*> CreateAnchorNode(int64_t timestamp_ns) override;
  util::StatusOr<Transformation> GetAnchorPose(const pose_manager::AnchorNode* target,
                                               const pose_manager::PoseNode* base) override;
  void RemoveAnchorNode(const pose_manager::AnchorNode* anchor) override;
  void AddWorldPoseNodeChangedCallback(WorldPoseNodeChangedCallback callback) override;
  void AddPointCloudCallback(PointCloudCallback callback) override;
  util::StatusOr<engine_data::EstimatedPlanes> GetPlanes() override;
  void SetPlaneDetectionEnabled(bool enabled) override;
  util::Status SetPlaneAnchorAttached(int64_t plane_id, bool attached) override;
  void ResetScheduledQueues() override;
  void WaitUntilIdle() override;
  void ResetVio() override;

 private:
  struct Inputs;  // shared with the input functions
  struct ScriptedAnchor;

  void Log(const std::string& call);

  std::shared_ptr<Inputs> inputs_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  pose_manager::PoseManagerInterface* pose_manager_ = nullptr;
  plane_detection_with_nodes::PlaneDetectionManager* plane_detection_ = nullptr;
  std::map<int64_t, Transformation> device_poses_;
  std::vector<std::unique_ptr<pose_manager::PoseNode>> owned_nodes_;
  const pose_manager::PoseNode* world_node_ = nullptr;
  std::map<const pose_manager::AnchorNode*, std::unique_ptr<ScriptedAnchor>> anchors_;
  bool fail_anchor_creation_ = false;
  bool fail_anchor_poses_ = false;
  std::optional<engine_data::EstimatedPlanes> planes_;
  bool plane_detection_enabled_ = false;
  std::map<int64_t, bool> plane_marks_;

  std::mutex world_callbacks_mutex_;
  std::vector<WorldPoseNodeChangedCallback> world_callbacks_;
  std::mutex cloud_callbacks_mutex_;
  std::vector<PointCloudCallback> cloud_callbacks_;
};

}  // namespace testing
}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_TESTING_FAKE_MOTION_TRACKING_H_
