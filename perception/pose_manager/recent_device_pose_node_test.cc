/*
 * Places the device at chosen times on one fixed timeline and compares the keyframe picked and the
 * resulting pose with hand-made values. The tracker owns the keyframes, so it outlives the
 * pointers in the case table and in each result. Each case runs with the integrated states or with
 * none, which separates the two sources a pose can come from.
 */
#include "perception/pose_manager/recent_device_pose_node.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/pose_manager/anchor_node_tracker.h"
#include "perception/pose_manager/testing/identity_imu_state.h"
#include "perception/pose_manager/testing/pose_manager_test_util.h"

namespace pose_manager {
namespace {

using geometry_toolbox::InterpolateTransformation;
using geometry_toolbox::TypedTransformation;
using testing_util::ExpectSamePose;
using testing_util::MakeStatus;
using testing_util::Pose;

// The reverse of ImuStateToTransformation: the quaternion is inverted on the way in, so converting
// the state gives vio_T_device again.
TimedImuState StateAt(double t, const TypedTransformation<double>& vio_T_device) {
  TimedImuState s{t, IdentityImuState()};
  s.state.segment<4>(imu_integrator::kStateQ) =
      geometry_toolbox::QuaternionInverse(vio_T_device.quaternion());
  s.state.segment<3>(imu_integrator::kStateP) = vio_T_device.translation();
  return s;
}

TEST(RecentDevicePoseNodeTest, PlacesTheDeviceOnTheNearerKeyframeOrAfterTheNewest) {
  // An earlier run's keyframe at 0.5 s, then the current run's keyframes at 1.0 and 2.0 s and the
  // integrated states from 2.0 s (the first one not equal to the keyframe's pose).
  AnchorNodeTracker tracker;
  // Must be added before AddVioNode, so that this keyframe has no path to the `vio` node the
  // queries use.
  tracker.AddKeyframe(*MakeStatus(0.5, Pose(0)));
  PoseNode* vio = tracker.AddVioNode();
  tracker.AddKeyframe(*MakeStatus(1.0, Pose(1)));
  tracker.AddKeyframe(*MakeStatus(2.0, Pose(2)));
  // Index 0 is the keyframe at 0.5 s, so the current run starts at index 1.
  KeyframeNode* k1 = tracker.keyframe_nodes()[1].get();
  KeyframeNode* k2 = tracker.keyframe_nodes()[2].get();
  // Keyframe and first state share the time 2.0 s but not the pose, so the case at the newest
  // keyframe shows that the keyframe wins: Pose(2), not Pose(3).
  const TimedImuStateVector states = {StateAt(2.0, Pose(3)), StateAt(2.01, Pose(4)),
                                      StateAt(2.02, Pose(5))};

  struct Case {
    std::string name;
    double t;
    bool integrating;
    KeyframeNode* keyframe;  // null: no placement
    TypedTransformation<double> vio_T_device;
  };
  // At 1.25 s the distances are 0.25 and 0.75, so k1 is picked; at 1.75 s they swap and k2 is. At
  // 0.75 s the neighbours are the keyframes at 0.5 and 1.0 s, and the first does not reach `vio`.
  const std::vector<Case> cases = {
      {"a quarter on", 1.25, true, k1, InterpolateTransformation(Pose(1), Pose(2), 0.25)},
      {"half way, a tie", 1.5, true, k2, InterpolateTransformation(Pose(1), Pose(2), 0.5)},
      {"three quarters on", 1.75, true, k2, InterpolateTransformation(Pose(1), Pose(2), 0.75)},
      {"at a keyframe", 1.0, true, k1, Pose(1)},
      {"at the newest keyframe", 2.0, true, k2, Pose(2)},
      {"between integrated states", 2.005, true, k2, InterpolateTransformation(Pose(3), Pose(4), 0.5)},
      {"at the newest integrated state", 2.02, true, k2, Pose(5)},
      {"past the newest integrated state", 2.021, true, nullptr, {}},
      {"before the oldest keyframe", 0.4, true, nullptr, {}},
      {"needs an earlier run's keyframe", 0.75, true, nullptr, {}},
      {"integration stopped, after the newest keyframe", 2.005, false, nullptr, {}},
      {"integration stopped, between keyframes", 1.5, false, k2,
       InterpolateTransformation(Pose(1), Pose(2), 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecentDevicePoseNode placed = GetRecentDevicePoseNode(
        c.integrating ? states : TimedImuStateVector(), tracker.keyframe_nodes(), vio, c.t);
    EXPECT_EQ(placed.keyframe, c.keyframe);
    // Without a placement there is no pose to compare, so the empty vio_T_device of these rows is
    // not read.
    if (c.keyframe == nullptr) {
      EXPECT_EQ(placed.device_pose_node.kind(), PoseNode::kEmpty);
      EXPECT_EQ(placed.device_pose_node.NumEdges(), 0);
      continue;
    }
    EXPECT_EQ(placed.device_pose_node.kind(), PoseNode::kDevicePose);
    const PoseNode::EdgeVector edges = placed.device_pose_node.edges();
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].target, &c.keyframe->pose_node);
    // Exact comparison works because the case and the keyframe use the same literal.
    if (c.t == c.keyframe->timestamp_s) EXPECT_TRUE(edges[0].target_T_node.IsIdentity());
    TypedTransformation<double> vio_T_device;
    ASSERT_TRUE(placed.device_pose_node.GetPoseRelativeTo(*vio, &vio_T_device));
    ExpectSamePose(vio_T_device, c.vio_T_device, 1e-12);
  }
  // The states do cover 2.0 s, but with no keyframe there is nothing to attach the device to.
  EXPECT_EQ(GetRecentDevicePoseNode(states, {}, vio, 2.0).keyframe, nullptr);
}

}  // namespace
}  // namespace pose_manager
