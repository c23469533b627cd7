#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_TESTING_FAKE_POSE_MANAGER_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_TESTING_FAKE_POSE_MANAGER_H_

// A pose graph for tests: the device follows a known trajectory in the world frame, an anchor
// made at a time holds the device pose of that time, queries can be made to fail, and a map
// correction moves every anchor.

#include <functional>
#include <map>
#include <memory>

#include "base/logging/logging.h"
#include "perception/pose_manager/pose_manager_interface.h"

namespace plane_detection_with_nodes {
namespace testing_util {

class FakePoseManager : public pose_manager::PoseManagerInterface {
 public:
  using Transformation = geometry_toolbox::TypedTransformation<double>;
  using Trajectory = std::function<Transformation(double t)>;

  explicit FakePoseManager(Trajectory W_T_device)
      : W_T_device_(std::move(W_T_device)),
        odometry_world_(pose_manager::PoseNode::kVioFrame),
        world_(pose_manager::PoseNode::kPersistentFrame),
        keyframe_(0.0, &odometry_world_) {}

  // The odometry's world node and a second world node (a map frame), related by
  // world_T_odometry_world.
  const pose_manager::PoseNode* odometry_world() const { return &odometry_world_; }
  const pose_manager::PoseNode* world() const { return &world_; }
  Transformation world_T_odometry_world;

  // Anchors can be made for times in [begin_s, end_s].
  double begin_s = 0.0;
  double end_s = 1e9;
  bool fail_anchor_queries = false;
  bool fail_node_queries = false;
  // Applied to every anchor pose (a map correction), in the queried base frame.
  Transformation correction;

  int num_live_anchors() const { return static_cast<int>(anchors_.size()); }

  bool GetAnchorPose(const pose_manager::AnchorNode* target_anchor_node,
                     const pose_manager::PoseNode* base_pose_node,
                     Transformation* result) override {
    CHECK(target_anchor_node);
    CHECK(base_pose_node);
    const auto it = anchors_.find(target_anchor_node);
    CHECK(it != anchors_.end()) << "Unknown anchor";
    if (fail_anchor_queries) return false;
    // Anchors are kept in the odometry's world frame.
    *result = BaseFromOdometryWorld(base_pose_node) * correction * it->second->W_T_device;
    return true;
  }

  bool GetPoseNodePose(const pose_manager::PoseNode* target_pose_node,
                       const pose_manager::PoseNode* base_pose_node,
                       Transformation* result) override {
    CHECK(target_pose_node);
    CHECK(base_pose_node);
    if (fail_node_queries) return false;
    *result = BaseFromOdometryWorld(base_pose_node) *
              BaseFromOdometryWorld(target_pose_node).Inverse();
    return true;
  }

  pose_manager::AnchorNode* CreateAnchorNode(double query_timestamp_s) override {
    if (!(query_timestamp_s >= begin_s && query_timestamp_s <= end_s)) {
      LOG(ERROR) << "query_timestamp_s is not in the valid range.";
      return nullptr;
    }
    auto anchor = std::make_unique<Anchor>(&keyframe_);
    anchor->W_T_device = W_T_device_(query_timestamp_s);
    pose_manager::AnchorNode* raw = anchor.get();
    anchors_[raw] = std::move(anchor);
    return raw;
  }

  void RemoveAnchorNode(pose_manager::AnchorNode* anchor) override {
    CHECK(anchor);
    CHECK_EQ(anchors_.erase(anchor), 1u) << "Unknown anchor";
  }

  // The inputs and the device-pose query, which plane detection does not use.
  void SetWorldPoseNodeChangedCallback(
      std::function<void(const pose_manager::PoseNode*)>) override {}
  bool GetDevicePose(const pose_manager::PoseNode*, Transformation*, double) override {
    return false;
  }
  void OnImuMeasurement(const engine_data::ImuMeasurement&) override {}
  void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>&) override {}
  void OnSparseMappingState(const engine_data::SparseMappingState&) override {}

 private:
  // Every anchor hangs off one keyframe; the fake keeps its pose itself.
  struct Anchor : pose_manager::AnchorNode {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    explicit Anchor(pose_manager::KeyframeNode* keyframe)
        : pose_manager::AnchorNode(keyframe, Transformation()) {}
    Transformation W_T_device;
  };

  Transformation BaseFromOdometryWorld(const pose_manager::PoseNode* base) const {
    return base == &world_ ? world_T_odometry_world : Transformation();
  }

  Trajectory W_T_device_;
  pose_manager::PoseNode odometry_world_;
  pose_manager::PoseNode world_;
  pose_manager::KeyframeNode keyframe_;  // outlives the anchors
  std::map<const pose_manager::AnchorNode*, std::unique_ptr<Anchor>> anchors_;
};

}  // namespace testing_util
}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_TESTING_FAKE_POSE_MANAGER_H_
