/*
 * Checks the pose helpers and the reporting of planes on hand-made records, without a manager. The
 * Plane helper builds a small rectangular plane, and the cases then change single fields such as
 * the tracking state, the boundary or the merged planes. Expected values follow from the rectangle
 * and the origin chosen in that helper.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_manager_utilities.h"

#include <cmath>

#include <gtest/gtest.h>

#include "perception/plane_detection/plane_detection_with_nodes/plane_pose_helpers.h"

namespace plane_detection_with_nodes {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

// The boundary is the rectangle x 0 to 3, y 1 to 3, and the origin (1, 2) lies off its centre, so
// a missing shift into the plane frame would show. boundary_z is not filled here; a test that
// transforms the plane has to do it.
PlaneRecord Plane(double height, double normal_z) {
  PlaneRecord plane;
  plane.id = 4;
  plane.timestamp = 2.5;
  plane.normal = Eigen::Vector3d(0, 0, normal_z);
  SetPlaneHeight(&plane.W_T_P, &plane.secondary_W_T_P, height);
  SetPlaneRotationFromNormal(plane.normal, &plane.W_T_P);
  *plane.W_T_P.mutable_translation() = Eigen::Vector3d(1.0, 2.0, -height);
  plane.W_boundary_xy = {{0, 1}, {3, 1}, {3, 3}, {0, 3}};
  return plane;
}

TEST(PlanePoseHelpersTest, CeilingPose) {
  // Height counts downward from the world origin, so a ceiling 2.5 above it has height -2.5 and z
  // = 2.5.
  const PlaneRecord ceiling = Plane(-2.5, -1.0);
  EXPECT_EQ(ceiling.W_T_P.translation().z(), 2.5);
  EXPECT_EQ(ceiling.W_T_P.quaternion(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(Plane(1.0, 1.0).W_T_P.quaternion(), Eigen::Vector4d(0, 0, 0, 1));
}

TEST(PlanePoseHelpersTest, HeightMovesMergedPosesToo) {
  PlaneRecord plane = Plane(1.0, 1.0);
  plane.secondary_W_T_P.push_back(Transformation(Eigen::Vector4d(0, 0, 0, 1),
                                                 Eigen::Vector3d(5, 6, -0.9)));
  // A merged plane shares the height of the plane that took it in: its z goes from -0.9 to -1.3
  // while its x and y stay.
  SetPlaneHeight(&plane.W_T_P, &plane.secondary_W_T_P, 1.3);
  EXPECT_EQ(GetPlaneHeight(plane.W_T_P), 1.3);
  EXPECT_EQ(plane.secondary_W_T_P[0].translation(), Eigen::Vector3d(5, 6, -1.3));
}

TEST(PlanePoseHelpersTest, MoveThereAndBackRestoresThePlane) {
  PlaneRecord plane = Plane(1.0, 1.0);
  // TransformPlane aborts unless there is one z per boundary vertex.
  plane.boundary_z.assign(plane.W_boundary_xy.size(), -1.0);
  plane.secondary_W_T_P.push_back(Transformation(Eigen::Vector4d(0, 0, 0, 1),
                                                 Eigen::Vector3d(5, 6, -1.0)));
  PlaneLandmarks landmarks(1);
  landmarks[0].position = Eigen::Vector3d(0.5, 1.5, -1.0);
  const PlaneRecord original = plane;
  // This rotation tilts the plane, so its vertices leave their common height. The way back works
  // only because boundary_z keeps each vertex's z.
  const Transformation T(Eigen::Vector4d(0.2, -0.1, 0.4, 0.9), Eigen::Vector3d(0.3, -2, 1));
  TransformPlaneAndLandmarks(T, &plane, &landmarks);
  // Makes sure that the plane really moved, as a transform that did nothing would also pass the
  // comparison after the way back.
  EXPECT_GT((plane.W_T_P.translation() - original.W_T_P.translation()).norm(), 0.5);
  EXPECT_TRUE((T * Eigen::Vector3d(0.5, 1.5, -1.0)).isApprox(landmarks[0].position));
  TransformPlaneAndLandmarks(T.Inverse(), &plane, &landmarks);
  EXPECT_TRUE(plane.W_T_P.T().isApprox(original.W_T_P.T(), 1e-12));
  EXPECT_TRUE(plane.secondary_W_T_P[0].T().isApprox(original.secondary_W_T_P[0].T(), 1e-12));
  for (size_t i = 0; i < plane.W_boundary_xy.size(); ++i) {
    EXPECT_NEAR((plane.W_boundary_xy[i] - original.W_boundary_xy[i]).norm(), 0.0, 1e-12);
    EXPECT_NEAR(plane.boundary_z[i], -1.0, 1e-12);
  }
  EXPECT_NEAR((landmarks[0].position - Eigen::Vector3d(0.5, 1.5, -1.0)).norm(), 0.0, 1e-12);
  // The transform leaves the normal untouched, so it is equal bit for bit.
  EXPECT_EQ(plane.normal, original.normal);
}

TEST(AppendFormattedPlaneTest, Table) {
  PlaneRecord up = Plane(1.0, 1.0);
  up.is_tracking = true;
  PlaneRecord down = Plane(-2.0, -1.0);
  down.is_tracking = true;
  PlaneRecord lost = up;
  lost.is_tracking = false;
  PlaneRecord small = up;
  // Leaves the vertices (0, 1) and (3, 1). They are still reported, but two points span no area
  // and the rectangle stays all zero.
  small.W_boundary_xy.resize(2);
  // The boundary (0..3) x (1..3) around the origin (1, 2): x - 1, y - 2 upward; y mirrored for
  // the half turn of a downward plane, in the world boundary's order.
  const plane_utility::Polygon up_polygon = {{-1, -1}, {2, -1}, {2, 1}, {-1, 1}};
  const plane_utility::Polygon down_polygon = {{-1, 1}, {2, 1}, {2, -1}, {-1, -1}};
  const struct {
    const char* name;
    PlaneRecord plane;
    plane_utility::Polygon polygon;
    // Centre x and y, two side lengths, direction and a last entry of 0. For x from -1 to 2 and y
    // from -1 to 1 that gives centre (0.5, 0) and sides 3 and 2. Mirroring y maps this shape onto
    // itself, so upward and downward planes share the values.
    std::vector<double> rectangle;
  } kCases[] = {
      {"upward", up, up_polygon, {0.5, 0, 3, 2, 0, 0}},
      {"downward", down, down_polygon, {0.5, 0, 3, 2, 0, 0}},
      {"not tracking", lost, {}, {0, 0, 0, 0, 0, 0}},
      {"two vertices", small, {{-1, -1}, {2, -1}}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<engine_data::EstimatedPlane, Eigen::aligned_allocator<engine_data::EstimatedPlane>>
        out;
    AppendFormattedPlane(c.plane, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].plane_id, 4);
    EXPECT_EQ(out[0].timestamp, 2.5);
    EXPECT_EQ(out[0].subsumed_by, -1);
    EXPECT_EQ(out[0].has_current_pose, c.plane.is_tracking);
    EXPECT_TRUE(out[0].plane_pose.T().isApprox(c.plane.W_T_P.T()));
    ASSERT_EQ(out[0].P_boundary_polygon.size(), c.polygon.size());
    for (size_t i = 0; i < c.polygon.size(); ++i) {
      EXPECT_NEAR((out[0].P_boundary_polygon[i] - c.polygon[i]).norm(), 0.0, 1e-12) << i;
    }
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[0].P_boundary_rectangle[i], c.rectangle[i], 1e-12);
  }
}

TEST(AppendFormattedPlaneTest, MergedPlanesFollowTheirPlane) {
  PlaneRecord plane = Plane(1.0, 1.0);
  const Transformation merged_pose(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(7, 7, -1));
  // The id and the pose pushed next belong together by index, so both lists must grow in step.
  plane.subsumed_ids = {9};
  plane.secondary_W_T_P.push_back(merged_pose);
  std::vector<engine_data::EstimatedPlane, Eigen::aligned_allocator<engine_data::EstimatedPlane>>
      out;
  AppendFormattedPlane(plane, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].plane_id, 9);
  EXPECT_EQ(out[1].subsumed_by, 4);
  EXPECT_EQ(out[1].timestamp, 2.5);
  EXPECT_TRUE(out[1].plane_pose.T().isApprox(merged_pose.T()));
  // The merged entry has no outline of its own and takes its timestamp and tracking state from
  // plane 4.
  EXPECT_TRUE(out[1].P_boundary_polygon.empty());
  EXPECT_EQ(out[1].has_current_pose, plane.is_tracking);
}

}  // namespace
}  // namespace plane_detection_with_nodes
