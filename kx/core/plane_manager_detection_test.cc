// The plane manager on real plane detection's room: floor, table top and ceiling.

#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "kx/core/plane_manager.h"
#include "kx/core/pose_conversions.h"
#include "kx/perception/testing/fake_motion_tracking.h"
#include "perception/plane_detection/plane_detection_with_nodes/testing/plane_detection_test_scene.h"

namespace kx {
namespace perception {
namespace {

using namespace plane_detection_with_nodes::testing_scene;  // NOLINT

// How far a graph-world point (x, y) lies outside [-hx, hx] x [-hy, hy] of a patch.
double OutsideRectangle(const Transformation& W_T_patch, double hx, double hy,
                        const Eigen::Vector3d& W_p) {
  // In the patch's own frame the rectangle is centred on the origin, so the larger overshoot in x
  // or y is the distance and a point inside gives 0. With hx = 0.6, a point at x = 0.65 is 0.05
  // outside. Height off the patch is ignored.
  const Eigen::Vector3d p = W_T_patch.Inverse() * W_p;
  return std::max({std::abs(p.x()) - hx, std::abs(p.y()) - hy, 0.0});
}

TEST(PlaneManagerOnPlaneDetection, RoomPlanesReachTheSession) {
  const double table_yaw = M_PI / 6;
  const RoomScene room = MakeRoom(table_yaw, false);
  // The graph world is the odometry world here: one frame for the whole test.
  Rig rig(Walk, kDeviceTCamera);
  for (double t : {0.0, 0.1, 0.2}) rig.Feed(t, room.all);

  testing::FakeMotionTracking fake;
  fake.ForwardPlanesTo(&rig.manager());
  analytics::NullAnalyticsCollector analytics;
  PlaneManager manager(&fake, &analytics);
  std::vector<PlaneManagerInterface::PlaneRef> planes;
  // 0.3 s is past the last feed at 0.2 s and more than 100 ms after the manager's initial refresh
  // time of 0, so this call is not skipped.
  manager.GetUpdatedPlanes(300000000, &planes);
  ASSERT_EQ(planes.size(), 3u);

  // Expected surface: its height in the session frame, but its pose and half extents in the graph
  // world, so the table's 0.6 and 0.4 mean 1.2 by 0.8.
  struct Truth {
    double height;  // session y
    KxPlaneType type;
    Transformation W_T_patch;
    double hx, hy;
  } truths[] = {
      {-1.4, KX_PLANE_HORIZONTAL_UPWARD_FACING, Transformation(), 3, 3},
      {-0.65, KX_PLANE_HORIZONTAL_UPWARD_FACING, Yaw(table_yaw, Eigen::Vector3d(1.0, 0.5, 0)),
       0.6, 0.4},
      {1.2, KX_PLANE_HORIZONTAL_DOWNWARD_FACING, Transformation(), 2, 2},
  };
  PlaneManagerInterface::PlaneRef table;
  for (const Truth& truth : truths) {
    SCOPED_TRACE(truth.height);
    const KxPlane_* found = nullptr;
    for (const auto& plane : planes) {
      // The order of the planes is not relied on. The three heights lie at least 0.75 apart, so
      // the 0.01 tolerance cannot match one plane to two truths.
      if (std::abs(plane->center_pose.translation[1] - truth.height) < 0.01) found = plane.get();
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->plane_type, truth.type);
    EXPECT_EQ(found->tracking_state, KX_TRACKING_STATE_TRACKING);
    // The polygon is a flat list of x, z pairs, so six floats are three vertices, the fewest that
    // enclose an area.
    ASSERT_GE(found->polygon.size(), 6u);
    for (size_t i = 0; i + 1 < found->polygon.size(); i += 2) {
      const float local[3] = {found->polygon[i], 0, found->polygon[i + 1]};
      float session[3];
      core::TransformPoint(found->center_pose, local, session);
      // Session (x, y, z) is graph (x, -z, y).
      const Eigen::Vector3d W_p(session[0], -session[2], session[1]);
      // The table's centre, session (1, -0.65, -0.5), becomes graph (1, 0.5, -0.65). The check is
      // one-sided: a polygon smaller than the patch passes too.
      EXPECT_LT(OutsideRectangle(truth.W_T_patch, truth.hx, truth.hy, W_p), 1e-4) << i;
    }
    // Exact comparison works because both sides are the same double literal.
    if (truth.height == -0.65) {
      for (const auto& plane : planes) {
        if (plane.get() == found) table = plane;
      }
    }
  }

  auto anchor = core::MakeRefCounted<KxAnchor_>();
  EXPECT_TRUE(manager.AttachAnchor(table, anchor).ok());
  manager.DetachAnchor(table, anchor);
}

TEST(PlaneManagerOnPlaneDetection, MergedPatchMirrorsItsSurvivor) {
  Rig rig(Hover, Transformation());
  double t = 0.0;
  MakeMaturePlanes(&rig, {6, 9}, &t);  // ids 0 and 1, side by side
  testing::FakeMotionTracking fake;
  fake.ForwardPlanesTo(&rig.manager());
  analytics::NullAnalyticsCollector analytics;
  PlaneManager manager(&fake, &analytics);
  std::vector<PlaneManagerInterface::PlaneRef> planes;
  manager.GetUpdatedPlanes(static_cast<int64_t>(t * 1e9), &planes);
  ASSERT_EQ(planes.size(), 2u);
  // Session x equals graph x, so the positions 6 and 9 can be used unchanged. Without a match the
  // result is a null reference, which the assertion below catches.
  auto by_x = [&](double x) {
    for (const auto& plane : planes) {
      if (std::abs(plane->center_pose.translation[0] - x) < 0.2) return plane;
    }
    return PlaneManagerInterface::PlaneRef();
  };
  const auto left = by_x(6), right = by_x(9);
  ASSERT_TRUE(left && right);

  // One patch covers both: one of them absorbs the other.
  Scene bridge;
  AddPatch(&bridge, 5, 10, -1, 1, -1.0, 0.25);
  for (auto& p : bridge) p.id += 100000;
  rig.Feed(t, bridge);
  std::vector<PlaneManagerInterface::PlaneRef> updated;
  // The second refresh comes 200 ms after the first, beyond the 100 ms limit.
  manager.GetUpdatedPlanes(static_cast<int64_t>(t * 1e9) + 200000000, &updated);
  // Either plane may win, so the roles are read from the result. If neither was merged, `merged`
  // is the right plane with a null `subsumed_by` and the next assertion fails.
  const KxPlane_* merged = left->subsumed_by ? left.get() : right.get();
  const KxPlane_* survivor = left->subsumed_by ? right.get() : left.get();
  ASSERT_EQ(merged->subsumed_by.get(), survivor);
  EXPECT_FALSE(survivor->subsumed_by);
  EXPECT_EQ(merged->extent_x, survivor->extent_x);
  EXPECT_EQ(merged->polygon, survivor->polygon);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(merged->center_pose.translation[i], survivor->center_pose.translation[i]);
  }

  // An anchor on the merged plane marks the survivor in plane detection.
  auto anchor = core::MakeRefCounted<KxAnchor_>();
  const PlaneManagerInterface::PlaneRef merged_ref(const_cast<KxPlane_*>(merged));
  EXPECT_TRUE(manager.AttachAnchor(merged_ref, anchor).ok());
  manager.DetachAnchor(merged_ref, anchor);
}

}  // namespace
}  // namespace perception
}  // namespace kx
