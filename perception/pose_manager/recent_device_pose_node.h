#ifndef PERCEPTION_POSE_MANAGER_RECENT_DEVICE_POSE_NODE_H_
#define PERCEPTION_POSE_MANAGER_RECENT_DEVICE_POSE_NODE_H_

// Places the device at a query instant in the pose graph: a device node with one edge to a
// keyframe node. Within the kept keyframes the pose is interpolated between the two keyframes
// around the instant; after the newest keyframe, between the forward-integrated states. Hanging
// off a keyframe, the device follows that keyframe's map corrections like an anchor does.
//
//   RecentDevicePoseNode device = GetRecentDevicePoseNode(states, keyframes, vio_node, t);
//   if (device.keyframe != nullptr) device.device_pose_node.GetPoseRelativeTo(world, &W_T_device);

#include <deque>
#include <memory>

#include "perception/pose_manager/forward_integration.h"
#include "perception/pose_manager/pose_node.h"

namespace pose_manager {

struct RecentDevicePoseNode {
  // Empty: kind -1, no edge, no keyframe.
  PoseNode device_pose_node{PoseNode::kEmpty};
  KeyframeNode* keyframe = nullptr;  // not owned
};

// The device pose a state stands for, vio_T_device.
geometry_toolbox::TypedTransformation<double> ImuStateToTransformation(const ImuState& state);

// Empty when there is no placement: no keyframe, an instant before the oldest keyframe or after the
// newest integrated state, or a keyframe the odometry frame `vio_node` does not reach.
RecentDevicePoseNode GetRecentDevicePoseNode(
    const TimedImuStateVector& recent_imu_integrated_states,
    const std::deque<std::unique_ptr<KeyframeNode>>& recent_keyframe_nodes, const PoseNode* vio_node,
    double query_timestamp_s);

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_RECENT_DEVICE_POSE_NODE_H_
