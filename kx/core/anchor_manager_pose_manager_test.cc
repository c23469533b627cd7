// The anchor manager behind the real pose manager: an anchor follows its keyframe's correction.

#include <Eigen/Geometry>

#include "gtest/gtest.h"
#include "kx/core/anchor_manager.h"
#include "kx/core/pose_conversions.h"
#include "kx/perception/testing/fake_motion_tracking.h"
#include "perception/pose_manager/pose_manager.h"
#include "perception/pose_manager/testing/pose_manager_test_util.h"

namespace kx {
namespace perception {
namespace {

using geometry_toolbox::TypedTransformation;
using pose_manager::testing_util::MakeImu;
using pose_manager::testing_util::MakeStatus;
using pose_manager::testing_util::Pose;

// One id shared by the empty map, the localisation result and the corrected map, so that all three
// speak of the same map.
const generic::UniqueId kMapId(77, 77);

// Returns the composed pose by value so that calls can nest. The chains below read left to right:
// session from graph, graph from device, then the anchor's offset from the device.
KxPose_ Compose(const KxPose_& a, const KxPose_& b) {
  KxPose_ out;
  core::ComposePoses(a, b, &out);
  return out;
}

TEST(AnchorManagerWithPoseManager, AnchorEndsAtTheCorrectedKeyframe) {
  auto pose_manager = pose_manager::testing_util::MakePoseManager();
  testing::FakeMotionTracking fake;
  fake.ForwardPosesTo(pose_manager.get());
  AnchorManager anchors(&fake);

  // The odometry drifts from the truth by a fixed motion; the map knows the truth.
  const TypedTransformation<double> drift = Pose(9);
  // The pose number is the time in tenths of a second, so 2.6 s gives Pose(26) and 3.0 s gives
  // Pose(30). Each keyframe time therefore has its own true pose, and the same call rebuilds it
  // for the map and for the expectation.
  auto truth = [](double t) { return Pose(static_cast<int>(t * 10)); };
  pose_manager->OnImuMeasurement(MakeImu(3.05));
  engine_data::SparseMappingState empty_map;
  empty_map.status = 2;
  empty_map.map_id = kMapId;
  pose_manager->OnSparseMappingState(empty_map);
  for (double t : {2.6, 2.7}) pose_manager->OnVioStatus(MakeStatus(t, drift * truth(t)));
  // Has to come before AddAnchor, which refuses while the manager has not been told that it is
  // tracking.
  anchors.UpdateAnchors(true);

  // An anchor at the 2.6 s keyframe, at an offset from the device.
  const KxPose_ session_T_graph = [] {
    KxPose_ p;
    // Quaternions are stored x, y, z, w, so this is -90 degrees about x: a graph point (x, y, z)
    // becomes (x, z, -y) in the session frame.
    p.quaternion[0] = -std::sqrt(0.5f);
    p.quaternion[3] = std::sqrt(0.5f);
    return p;
  }();
  const KxPose_ offset = core::PoseFromTransformation(Pose(3));
  TypedTransformation<double> world_T_device;
  ASSERT_TRUE(fake.GetDevicePose(2600000000, &world_T_device).ok());
  const KxPose_ session_T_anchor =
      Compose(Compose(session_T_graph, core::PoseFromTransformation(world_T_device)), offset);
  auto anchor = anchors.AddAnchor(session_T_anchor, 2600000000);
  ASSERT_TRUE(anchor.ok()) << anchor.status();

  // Localised with a rough map alignment, then corrected to the true keyframe poses.
  auto localized = MakeStatus(3.0, drift * truth(3.0));
  localized->localization_result.status = 2;
  localized->localization_result.map_id = kMapId;
  // The inverse drift alone would cancel the drift exactly. The extra Pose(1) leaves an error, so
  // the final pose can only match if the map's keyframes are applied.
  localized->localization_result.tarnel_T_vio = drift.Inverse() * Pose(1);
  pose_manager->OnVioStatus(localized);
  engine_data::SparseMappingState corrected = empty_map;
  for (double t : {2.6, 3.0}) {
    engine_data::SparseMappingState::MapKeyframe keyframe;
    keyframe.timestamp = t;
    keyframe.base_frame_id = 1;
    keyframe.target_frame_id = 5;
    keyframe.pose = truth(t);
    corrected.map_keyframes.push_back(keyframe);
  }
  pose_manager->OnSparseMappingState(corrected);
  anchors.UpdateAnchors(true);

  const KxPose_ expected =
      Compose(Compose(session_T_graph, core::PoseFromTransformation(truth(2.6))), offset);
  // The handle is the one AddAnchor returned: UpdateAnchors rewrites the pose inside the same
  // object.
  const KxPose_& actual = anchor.ValueOrDie()->pose;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual.translation[i], expected.translation[i], 1e-4);
  // Eigen's constructor takes w first, hence index 3 in front.
  const Eigen::Quaterniond qa(actual.quaternion[3], actual.quaternion[0], actual.quaternion[1],
                              actual.quaternion[2]);
  const Eigen::Quaterniond qe(expected.quaternion[3], expected.quaternion[0],
                              expected.quaternion[1], expected.quaternion[2]);
  EXPECT_LT(qa.angularDistance(qe), 1e-4);
  EXPECT_EQ(anchor.ValueOrDie()->tracking_state, KX_TRACKING_STATE_TRACKING);
  anchors.RemoveAnchor(anchor.ValueOrDie().get());
  EXPECT_EQ(pose_manager->NumAnchors(), 0u);
}

}  // namespace
}  // namespace perception
}  // namespace kx
