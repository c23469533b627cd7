/*
 * Finds vio_T_device for a time from one of two sources, then hangs it on a keyframe. Times up to
 * the newest keyframe are served by the keyframes alone, later ones by the integrated states. Both
 * sequences are binary-searched, so they must be in ascending time order. The result borrows its
 * keyframe, which must outlive it.
 */
#include "perception/pose_manager/recent_device_pose_node.h"

#include <algorithm>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace pose_manager {

using geometry_toolbox::TypedTransformation;

namespace {

// Stores vio_T_keyframe^-1 * vio_T_device, that is keyframe_T_device. Composing it with the
// keyframe's own path gives vio_T_device back now, and a corrected pose once the keyframe's edges
// change.
RecentDevicePoseNode AttachToKeyframe(const TypedTransformation<double>& vio_T_device,
                                      KeyframeNode* keyframe, const PoseNode& vio_node) {
  TypedTransformation<double> vio_T_keyframe;
  if (!keyframe->pose_node.GetPoseRelativeTo(vio_node, &vio_T_keyframe)) return {};
  RecentDevicePoseNode result;
  result.device_pose_node = PoseNode(PoseNode::kDevicePose);
  result.device_pose_node.AddEdge(vio_T_keyframe.Inverse() * vio_T_device, &keyframe->pose_node);
  result.keyframe = keyframe;
  return result;
}

}  // namespace

// The state keeps the inverse of the pose's rotation, so the quaternion is inverted, while the
// position is used as it is.
TypedTransformation<double> ImuStateToTransformation(const ImuState& state) {
  return TypedTransformation<double>(
      geometry_toolbox::QuaternionInverse(
          Eigen::Vector4d(state.segment<4>(imu_integrator::kStateQ))),
      state.segment<3>(imu_integrator::kStateP));
}

RecentDevicePoseNode GetRecentDevicePoseNode(
    const TimedImuStateVector& recent_imu_integrated_states,
    const std::deque<std::unique_ptr<KeyframeNode>>& recent_keyframe_nodes, const PoseNode* vio_node,
    double query_timestamp_s) {
  const double t = query_timestamp_s;
  if (recent_keyframe_nodes.empty() || vio_node == nullptr) return {};

  if (t <= recent_keyframe_nodes.back()->timestamp_s) {
    if (t < recent_keyframe_nodes.front()->timestamp_s) return {};
    auto keyframe_greater_or_equal_it = std::lower_bound(
        recent_keyframe_nodes.begin(), recent_keyframe_nodes.end(), t,
        [](const std::unique_ptr<KeyframeNode>& k, double time) { return k->timestamp_s < time; });
    // Holds because t is not past the last keyframe.
    CHECK(keyframe_greater_or_equal_it != recent_keyframe_nodes.end());
    KeyframeNode* after = keyframe_greater_or_equal_it->get();
    // On an exact hit the device is the keyframe, so the edge is the identity and no path search
    // is needed.
    if (t == after->timestamp_s) {
      RecentDevicePoseNode result;
      result.device_pose_node = PoseNode(PoseNode::kDevicePose);
      result.device_pose_node.AddEdge(TypedTransformation<double>(), &after->pose_node);
      result.keyframe = after;
      return result;
    }
    // Had the first keyframe been found, t would equal its timestamp, since earlier times have
    // already returned; so a predecessor exists.
    CHECK(keyframe_greater_or_equal_it != recent_keyframe_nodes.begin());
    KeyframeNode* before = (keyframe_greater_or_equal_it - 1)->get();
    TypedTransformation<double> vio_T_before, vio_T_after;
    // Both poses must be in the same odometry frame to be interpolated; a neighbour that cannot
    // reach vio_node gives an empty result.
    if (!before->pose_node.GetPoseRelativeTo(*vio_node, &vio_T_before) ||
        !after->pose_node.GetPoseRelativeTo(*vio_node, &vio_T_after)) {
      return {};
    }
    const double t_before = before->timestamp_s, t_after = after->timestamp_s;
    // The divisor is positive, as t lies strictly between the two: 1.25 s between 1.0 and 2.0 s
    // gives 0.25.
    const TypedTransformation<double> vio_T_device = geometry_toolbox::InterpolateTransformation(
        vio_T_before, vio_T_after, (t - t_before) / (t_after - t_before));
    // A tie goes to the later keyframe: at 1.5 s, 0.5 < 0.5 is false.
    KeyframeNode* nearer = t - t_before < t_after - t ? before : after;
    return AttachToKeyframe(vio_T_device, nearer, *vio_node);
  }

  // A time in a gap between the newest keyframe and the first state also ends here, as nothing is
  // extrapolated.
  if (recent_imu_integrated_states.empty() || t < recent_imu_integrated_states.front().timestamp ||
      t > recent_imu_integrated_states.back().timestamp) {
    return {};
  }
  auto imu_state_greater_or_equal_it = std::lower_bound(
      recent_imu_integrated_states.begin(), recent_imu_integrated_states.end(), t,
      [](const TimedImuState& s, double time) { return s.timestamp < time; });
  CHECK(imu_state_greater_or_equal_it != recent_imu_integrated_states.end());
  TypedTransformation<double> vio_T_device;
  if (t == imu_state_greater_or_equal_it->timestamp) {
    vio_T_device = ImuStateToTransformation(imu_state_greater_or_equal_it->state);
  } else {
    CHECK(imu_state_greater_or_equal_it != recent_imu_integrated_states.begin());
    const TimedImuState& before = *(imu_state_greater_or_equal_it - 1);
    const TimedImuState& after = *imu_state_greater_or_equal_it;
    vio_T_device = geometry_toolbox::InterpolateTransformation(
        ImuStateToTransformation(before.state), ImuStateToTransformation(after.state),
        (t - before.timestamp) / (after.timestamp - before.timestamp));
  }
  // No keyframe follows t here, so the newest is the nearest one.
  return AttachToKeyframe(vio_T_device, recent_keyframe_nodes.back().get(), *vio_node);
}

}  // namespace pose_manager
