/*
 * Checks the screen ray, both hit tests and the polygon check. Random scenes are run through the
 * float code and through a reference in double precision, and the two hit lists are compared in
 * order of distance. Tables of hand-made cases then pin down the limits: extents, tracking states,
 * cone angle, variance, distance and ties. The helpers at the top build poses, planes, rays and a
 * view with known intrinsics, so that expected values can be worked out by hand.
 */
#include "kx/core/hit_test.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/pose_conversions.h"
#include "kx/core/testing/hit_test_reference.h"
#include "kx/core/view_manager.h"

namespace kx {
namespace core {
namespace {

using testing::QuaternionOf;
using testing::Vec;

// Copies the components by name because the orders differ: KxPose_ stores x, y, z, w, while
// Eigen's constructor takes w first.
KxPose_ PoseOf(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
  KxPose_ pose;
  for (int i = 0; i < 3; ++i) pose.translation[i] = static_cast<float>(t[i]);
  pose.quaternion[0] = static_cast<float>(q.x());
  pose.quaternion[1] = static_cast<float>(q.y());
  pose.quaternion[2] = static_cast<float>(q.z());
  pose.quaternion[3] = static_cast<float>(q.w());
  return pose;
}

RefPtr<KxPlane_> Plane(const KxPose_& center, float extent_x, float extent_z,
                       KxTrackingState state = KX_TRACKING_STATE_TRACKING) {
  RefPtr<KxPlane_> plane = MakeRefCounted<KxPlane_>();
  plane->center_pose = center;
  plane->extent_x = extent_x;
  plane->extent_z = extent_z;
  plane->tracking_state = state;
  return plane;
}

// Normalises the direction because the hit tests rely on unit length: the plane test reports t as
// a distance, and the point test uses the dot product both as a distance and for the cosine.
Ray MakeRay(Eigen::Vector3f origin, Eigen::Vector3f direction) {
  Ray ray;
  direction.normalize();
  for (int i = 0; i < 3; ++i) {
    ray.origin[i] = origin[i];
    ray.direction[i] = direction[i];
  }
  return ray;
}

// Column-major out = a * b. Each element is cleared and then summed in place, so `out` must not
// overlap `a` or `b`.
void Multiply(const float* a, const float* b, float* out) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      out[4 * c + r] = 0.0f;
      for (int k = 0; k < 4; ++k) out[4 * c + r] += a[4 * k + r] * b[4 * c + k];
    }
  }
}

// 640 x 480, fu 500, fv 520, principal point at the centre, display at rotation 0.
constexpr double kW = 640, kH = 480, kFu = 500, kFv = 520;

ViewManager MakeView() {
  ColorCameraCalibration calibration;
  calibration.image_width = 640;
  calibration.image_height = 480;
  calibration.fu = kFu;
  calibration.fv = kFv;
  calibration.u0 = kW / 2;
  calibration.v0 = kH / 2;
  KxPose_ turned;
  // x = 1 with w = 0 is a half turn about X, taking (x, y, z) to (x, -y, -z): from axes with y
  // down and z forward to axes with y up and z backward.
  turned.quaternion[0] = 1.0f;
  turned.quaternion[3] = 0.0f;
  calibration.camera_T_android = TransformationFromPose(turned);
  ViewManager view(calibration);
  // The display has the size of the camera image, so the tests can use the same pixel coordinates
  // for both.
  view.SetDisplayGeometry(0, 640, 480);
  return view;
}

TEST(HitTest, RandomScenesMatchADoubleReference) {
  // The fixed seed repeats the same scenes on each run of a build, so a failing scene number can
  // be looked at again.
  std::mt19937 rng(43);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const ViewManager view = MakeView();
  const testing::Pinhole pinhole{kW, kH, kFu, kFv};
  float P[16];
  view.GetProjectionMatrix(P, kHitTestNear, kHitTestFar);
  int compared_hits = 0;
  for (int scene = 0; scene < 200; ++scene) {
    SCOPED_TRACE(scene);
    // Eigen takes w first, so the offset lands on z, which stays between 1 and 3. The norm is
    // therefore at least 1 and normalising cannot divide by something near zero.
    const Eigen::Quaterniond q_camera =
        Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng) + 2.0).normalized();
    const KxPose_ world_T_camera = PoseOf(q_camera, Eigen::Vector3d(u(rng), u(rng), u(rng)));
    KxPose_ camera_T_world;
    // The view matrix maps world to camera, hence the inverse of the camera's pose. It is applied
    // before the projection, so the product is P * V.
    InvertPose(world_T_camera, &camera_T_world);
    float V[16], M[16];
    PoseToMatrixColMajor4x4(camera_T_world, V);
    Multiply(P, V, M);
    // Pixels fall in 70 to 570 by 40 to 440, inside the 640 x 480 image.
    const double px = 320 + 250 * u(rng), py = 240 + 200 * u(rng);
    // Built from the pose and the pinhole values rather than from M, so an error in the matrix
    // inversion cannot cancel out of the comparison.
    const testing::ReferenceRay ref_ray = testing::ReferenceRayFor(world_T_camera, pinhole, px, py);

    // Planes straddling the ray at random depths and tilts; feature points at 8, 2 and 12
    // degrees off the ray.
    std::vector<RefPtr<KxPlane_>> planes;
    for (int i = 0; i < 4; ++i) {
      const Eigen::Quaterniond q_plane =
          Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng) + 1.5).normalized();
      // Centres lie 0.5 to 4.5 along the ray, moved by up to 0.4 on each axis, while the extents
      // run from 0.1 to 1.1, so a plane may be hit or missed.
      const Eigen::Vector3d centre = ref_ray.origin + (2.5 + 2 * u(rng)) * ref_ray.direction +
                                     0.4 * Eigen::Vector3d(u(rng), u(rng), u(rng));
      planes.push_back(Plane(PoseOf(q_plane, centre), static_cast<float>(0.6 + 0.5 * u(rng)),
                             static_cast<float>(0.6 + 0.5 * u(rng))));
    }
    KxPointCloud_ cloud;
    const Eigen::Vector3d perpendicular = ref_ray.direction.unitOrthogonal();
    const double depth = 3.0 + u(rng);
    // Only the 2 degree point is inside the 5 degree cone. It stands in the middle so that code
    // taking simply the first or the last point would fail.
    for (double angle_deg : {8.0, 2.0, 12.0}) {
      const double a = angle_deg * M_PI / 180;
      const Eigen::Vector3d p =
          ref_ray.origin + depth * (std::cos(a) * ref_ray.direction + std::sin(a) * perpendicular);
      for (int k = 0; k < 3; ++k) cloud.points.push_back(static_cast<float>(p[k]));
      // Under the variance limit of 3e-4, so the angle alone decides between the three points.
      cloud.points.push_back(1e-4f);
    }
    std::vector<testing::ReferenceHit> expected;
    // A scene is left out when a reference helper returns false; the count after the loop catches
    // too many being skipped.
    if (!testing::ReferencePlaneHits(ref_ray, planes, &expected)) continue;
    if (!testing::ReferencePointHit(ref_ray, cloud.points, &expected)) continue;
    testing::SortByDistance(&expected);

    const Ray ray =
        ScreenPointToWorldRay(static_cast<float>(px), static_cast<float>(py), 640, 480, M);
    for (int k = 0; k < 3; ++k) {
      // The tolerance grows with the coordinate, as float rounding does: 1e-4 at 0 and 2e-4 at 1.
      ASSERT_NEAR(ray.origin[k], ref_ray.origin[k], 1e-4 * (1 + std::abs(ref_ray.origin[k])));
      ASSERT_NEAR(ray.direction[k], ref_ray.direction[k], 1e-4);
    }
    PointManager points;
    std::vector<KxHitResult_> hits;
    HitTestPlanes(ray, planes, &hits);
    HitTestPointCloud(ray, cloud, &points, &hits);
    // The hit tests append planes in input order and then the point, so the hits need sorting
    // before they can be matched with the sorted reference.
    std::sort(hits.begin(), hits.end(),
              [](const KxHitResult_& a, const KxHitResult_& b) { return a.distance < b.distance; });
    testing::ExpectHitsMatch(hits, expected);
    compared_hits += static_cast<int>(hits.size());
  }
  // At most 200 * (4 + 1) = 1000 hits are possible. Without this floor the test would pass even if
  // nearly all scenes were skipped or empty.
  EXPECT_GT(compared_hits, 300);
}

// With an identity view the projection alone is the view-projection matrix. The ray starts at z =
// -0.1, the near distance, so the plane at z = -1 is 1 - 0.1 = 0.9 away and not 1.
TEST(HitTest, CentrePixelWithIdentityViewStartsOnTheNearPlane) {
  const ViewManager view = MakeView();
  float P[16];
  view.GetProjectionMatrix(P, kHitTestNear, kHitTestFar);
  const Ray ray = ScreenPointToWorldRay(320, 240, 640, 480, P);
  EXPECT_NEAR(ray.origin[0], 0.0f, 1e-6f);
  EXPECT_NEAR(ray.origin[1], 0.0f, 1e-6f);
  EXPECT_NEAR(ray.origin[2], -0.1f, 1e-6f);
  EXPECT_NEAR(ray.direction[2], -1.0f, 1e-6f);

  // A plane facing the camera 1 m away is hit 0.9 along the ray.
  const KxPose_ facing = PoseOf(
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())),
      Eigen::Vector3d(0, 0, -1));
  std::vector<KxHitResult_> hits;
  HitTestPlanes(ray, {Plane(facing, 1, 1)}, &hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].distance, 0.9f, 1e-5f);
}

TEST(HitTest, PlaneCases) {
  const Ray down = MakeRay({0, 0, 0}, {0, -1, 0});
  const Ray sideways = MakeRay({0, 0, 0}, {1, 0, 0});
  struct Case {
    std::string name;
    Ray ray;
    RefPtr<KxPlane_> plane;
    bool hit;
  };
  // For the first two, the ray meets the plane at t = 1 with a local x of -0.75, which passes an
  // extent of 1 and fails 0.7. The parallel ray gives -1 / 0, which is not finite, so even an
  // extent of 9 does not help. The plane behind gives t = -1, and the one at the origin t = 0, the
  // smallest value accepted.
  const Case cases[] = {
      // The hit lies 0.75 from the centre: beyond half of an extent of 1, within all of it.
      {"beyond half extent", down, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0.75, -1, 0}), 1, 1), true},
      {"beyond full extent", down, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0.75, -1, 0}), 0.7f, 1), false},
      {"paused", down, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0, -1, 0}), 1, 1, KX_TRACKING_STATE_PAUSED), false},
      {"stopped", down, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0, -1, 0}), 1, 1, KX_TRACKING_STATE_STOPPED), false},
      {"parallel", sideways, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0, -1, 0}), 9, 9), false},
      {"behind", down, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0, 1, 0}), 1, 1), false},
      {"at the origin", down, Plane(PoseOf(Eigen::Quaterniond::Identity(), {0, 0, 0}), 1, 1), true},
  };
  for (const Case& c : cases) {
    std::vector<KxHitResult_> hits;
    HitTestPlanes(c.ray, {c.plane}, &hits);
    EXPECT_EQ(hits.size(), c.hit ? 1u : 0u) << c.name;
  }
}

// Ray and normal are antiparallel here, so their cross product vanishes and the X axis has to come
// from the fallback in HitPoseOrientation.
TEST(HitTest, AlongTheNormalTheXAxisIsWorldX) {
  const Ray down = MakeRay({0, 0, 0}, {0, -1, 0});
  std::vector<KxHitResult_> hits;
  HitTestPlanes(down, {Plane(PoseOf(Eigen::Quaterniond::Identity(), {0, -1, 0}), 1, 1)}, &hits);
  ASSERT_EQ(hits.size(), 1u);
  const Eigen::Matrix3d R = QuaternionOf(hits[0].hit_pose.quaternion).toRotationMatrix();
  EXPECT_LT((R.col(0) - Eigen::Vector3d::UnitX()).norm(), 1e-6);
  EXPECT_LT((R.col(1) - Eigen::Vector3d::UnitY()).norm(), 1e-6);
  EXPECT_NEAR(hits[0].distance, 1.0f, 1e-6f);
}

// An inverse-depth variance the odometry publishes.
constexpr float kGoodVariance = 1e-4f;

// A feature point whose cosine to the ray along -z, computed as the hit test does, is `target`.
Eigen::Vector3f PointAtCosine(float target) {
  // The inverse functions only come close to the wanted float, so the search walks from there one
  // representable value at a time: a cosine that is too large needs a larger offset s. The result
  // must match exactly, or the test at the limit would really test one side of it.
  float s = std::tan(std::acos(target));
  // The bound ends the walk when no s gives the target exactly and the search would step back and
  // forth between two neighbours.
  for (int step = 0; step < 100000; ++step) {
    const float cosine = 1.0f / std::sqrt(s * s + 1.0f);
    if (cosine == target) return Eigen::Vector3f(s, 0, -1);
    s = cosine > target ? std::nextafter(s, 1.0f) : std::nextafter(s, 0.0f);
  }
  ADD_FAILURE() << "no float at that cosine";
  return Eigen::Vector3f::Zero();
}

TEST(HitTest, PointCases) {
  const Ray forward = MakeRay({0, 0, 0}, {0, 0, -1});
  const Eigen::Vector3f at_limit = PointAtCosine(kPointConeCosine);
  struct Point {
    Eigen::Vector3f p;
    // Goes into the cloud's fourth float, which the hit test reads as a variance, so a smaller
    // value means a better known depth.
    float confidence = kGoodVariance;
  };
  struct Case {
    std::string name;
    std::vector<Point> points;
    int chosen;  // index, or -1
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each rejected point fails one particular check. The outlier at 40 m has a fine variance of
  // 1e-6 and is dropped by the 15 m limit alone; the uncertain one at 3 m is near enough but has
  // 1e-3 against 3e-4. In the tie both points lie on the ray with cosine 1, so the first wins
  // although the second is nearer.
  const Case cases[] = {
      {"cosine at the limit", {{at_limit}}, 0},
      {"just outside the cone", {{Eigen::Vector3f(at_limit.x() * 1.001f, 0, -1)}}, -1},
      {"behind the origin", {{Eigen::Vector3f(0, 1e-4f, 1)}}, -1},
      {"behind the origin, however well its depth is known", {{Eigen::Vector3f(0, 0, 3), 0.0f}},
       -1},
      {"equal cosines keep the earlier", {{Eigen::Vector3f(0, 0, -2)}, {Eigen::Vector3f(0, 0, -1)}},
       0},
      {"smaller angle wins", {{Eigen::Vector3f(0.05f, 0, -1)}, {Eigen::Vector3f(0.01f, 0, -1)}}, 1},
      {"variance at the limit", {{Eigen::Vector3f(0, 0, -1), kMaxPointInverseDepthVariance}}, 0},
      {"low confidence: variance over the limit", {{Eigen::Vector3f(0, 0, -1), 4e-4f}}, -1},
      {"no confidence: NaN", {{Eigen::Vector3f(0, 0, -1), nan}}, -1},
      {"no confidence: negative", {{Eigen::Vector3f(0, 0, -1), -1e-5f}}, -1},
      {"at the distance limit", {{Eigen::Vector3f(0, 0, -kMaxPointHitDistance)}}, 0},
      {"too far, on the ray", {{Eigen::Vector3f(0, 0, -kMaxPointHitDistance - 0.5f)}}, -1},
      {"a far outlier as in a drifting rest, 40 m away", {{Eigen::Vector3f(0, 0, -40), 1e-6f}}, -1},
      {"a good near point over a better-aligned far outlier",
       {{Eigen::Vector3f(0.05f, 0, -2)}, {Eigen::Vector3f(0, 0, -40), 1e-6f}}, 0},
      {"a good near point over a better-aligned uncertain one",
       {{Eigen::Vector3f(0.05f, 0, -2)}, {Eigen::Vector3f(0, 0, -3), 1e-3f}}, 0},
      {"a good near point over a better-aligned one behind",
       {{Eigen::Vector3f(0, 0, 2)}, {Eigen::Vector3f(0.05f, 0, -2)}}, 1},
  };
  for (const Case& c : cases) {
    KxPointCloud_ cloud;
    for (const Point& p : c.points) {
      cloud.points.insert(cloud.points.end(), {p.p.x(), p.p.y(), p.p.z(), p.confidence});
    }
    PointManager points;
    std::vector<KxHitResult_> hits;
    HitTestPointCloud(forward, cloud, &points, &hits);
    // The manager is new for each case, so what it holds afterwards was made by this one call.
    std::vector<RefPtr<KxTrackable_>> made;
    points.GetAllPoints(&made);
    // A miss must leave both the hits and the manager empty; a point created without a hit would
    // show up only in the second check.
    if (c.chosen < 0) {
      EXPECT_TRUE(hits.empty()) << c.name;
      EXPECT_TRUE(made.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.name;
    ASSERT_EQ(made.size(), 1u) << c.name;
    const Eigen::Vector3f feature = c.points[c.chosen].p;
    // The hit sits at the foot of the perpendicular; the new point at the feature itself.
    EXPECT_FLOAT_EQ(hits[0].distance, -feature.z()) << c.name;
    EXPECT_FLOAT_EQ(hits[0].hit_pose.translation[0], 0.0f) << c.name;
    EXPECT_FLOAT_EQ(hits[0].hit_pose.translation[2], feature.z()) << c.name;
    // The hit has to refer to the very point the manager holds, not to a copy with the same pose.
    EXPECT_EQ(hits[0].trackable.get(), made[0].get()) << c.name;
    // The downcast is valid because the manager holds nothing but the point that the hit test
    // created.
    const KxPoint_* point = static_cast<const KxPoint_*>(made[0].get());
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(point->pose.translation[k], feature[k]) << c.name;
    EXPECT_EQ(point->pose.quaternion[3], 1.0f);
  }
}

// Point hits use world up as the normal, so a ray straight up is their degenerate case and takes
// world X like a plane seen along its normal.
TEST(HitTest, PointHitAlongWorldUpHasWorldX) {
  const Ray up = MakeRay({0, 0, 0}, {0, 1, 0});
  KxPointCloud_ cloud;
  cloud.points = {0, 2, 0, 1e-4f};
  PointManager points;
  std::vector<KxHitResult_> hits;
  HitTestPointCloud(up, cloud, &points, &hits);
  ASSERT_EQ(hits.size(), 1u);
  const Eigen::Matrix3d R = QuaternionOf(hits[0].hit_pose.quaternion).toRotationMatrix();
  EXPECT_LT((R.col(0) - Eigen::Vector3d::UnitX()).norm(), 1e-6);
}

TEST(IsPointInConvexPolygon, MalformedPolygonsAreLoggedAndContainNothing) {
  const float square[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
  struct Case {
    int32_t n;
    std::string log;
  };
  // The array has eight floats throughout and only the count passed is malformed, so no case can
  // read past the end. The logged number is the count halved: 4 floats are 2 vertices. 7 is odd
  // and is reported as such before the vertex check is reached.
  for (const Case& c : {Case{0, "Polygon must have at least three vertices; #vertices = 0"},
                        Case{2, "Polygon must have at least three vertices; #vertices = 1"},
                        Case{4, "Polygon must have at least three vertices; #vertices = 2"},
                        Case{7, "Odd number of vertices in 2d polygon."}}) {
    android_stand_in::ScopedLogCapture capture;
    EXPECT_FALSE(IsPointInConvexPolygon(square, c.n, 0, 0)) << c.n;
    auto entries = capture.Entries();
    // Exactly one entry: the first failed check returns, so a polygon is not reported twice.
    ASSERT_EQ(entries.size(), 1u) << c.n;
    EXPECT_EQ(entries[0].priority, 6);
    EXPECT_NE(entries[0].text.find(c.log), std::string::npos) << entries[0].text;
  }
}

// For (1, 0) on the edge from (1, 1) to (1, -1) both products are 0, which is not greater, so the
// point is inside. For (1.01, 0) the test is 0 > 0.01 * -2, which holds, so it is outside. The
// corner (-1, -1) lies on two edges at once.
TEST(IsPointInConvexPolygon, EdgesAreInside) {
  // Wound as the plane polygons are: x then z, clockwise seen from +y.
  const float square[8] = {-1, -1, -1, 1, 1, 1, 1, -1};
  EXPECT_TRUE(IsPointInConvexPolygon(square, 8, 0, 0));
  EXPECT_TRUE(IsPointInConvexPolygon(square, 8, 1, 0));
  EXPECT_TRUE(IsPointInConvexPolygon(square, 8, -1, -1));
  EXPECT_FALSE(IsPointInConvexPolygon(square, 8, 1.01f, 0));
  EXPECT_FALSE(IsPointInConvexPolygon(square, 8, 0, -1.5f));
}

}  // namespace
}  // namespace core
}  // namespace kx
