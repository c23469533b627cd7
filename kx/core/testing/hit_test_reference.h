#ifndef KX_CORE_TESTING_HIT_TEST_REFERENCE_H_
#define KX_CORE_TESTING_HIT_TEST_REFERENCE_H_

// An independent, double-precision hit test from the pinhole model and the camera pose (no
// matrices), for checking the runtime's.
//
//   ReferenceRay ray = ReferenceRayFor(display_oriented_pose, pinhole, x, y);
//   std::vector<ReferenceHit> expected;
//   bool clear = ReferencePlaneHits(ray, planes, &expected) && ReferencePointHit(ray, cloud, &expected);
//   SortByDistance(&expected);
//   ExpectHitsMatch(hits, expected);

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "gtest/gtest.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/hit_test.h"

namespace kx {
namespace core {
namespace testing {

// A centred pinhole camera whose image fills a display of the same size, cropped to the
// display's aspect ratio.
struct Pinhole {
  double width, height, fu, fv;
};

struct ReferenceRay {
  Eigen::Vector3d origin, direction;
};

struct ReferenceHit {
  double distance;
  Eigen::Vector3d position;
  Eigen::Vector3d normal;  // the hit pose's +y
  Eigen::Vector3d z_axis;  // the hit pose's +z
};

inline Eigen::Quaterniond QuaternionOf(const float* q) {
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}
inline Eigen::Vector3d Vec(const float* v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

// The ray through display pixel (x, y), starting on the near plane.
inline ReferenceRay ReferenceRayFor(const KxPose_& world_T_camera, const Pinhole& camera, double x,
                                    double y) {
  const double camera_aspect = (camera.width / camera.fu) / (camera.height / camera.fv);
  const double display_aspect = camera.width / camera.height;
  const double crop_x = display_aspect < camera_aspect ? display_aspect / camera_aspect : 1.0;
  const double crop_y = display_aspect < camera_aspect ? 1.0 : camera_aspect / display_aspect;
  // OpenGL camera: x right, y up, looking along -z.
  const Eigen::Vector3d d_camera(crop_x * (x - camera.width / 2) / camera.fu,
                                 crop_y * (camera.height / 2 - y) / camera.fv, -1.0);
  const Eigen::Vector3d d_world = QuaternionOf(world_T_camera.quaternion) * d_camera;
  return {Vec(world_T_camera.translation) + kHitTestNear * d_world, d_world.normalized()};
}

inline Eigen::Vector3d ZAxis(const ReferenceRay& ray, const Eigen::Vector3d& n) {
  return -(ray.direction - ray.direction.dot(n) * n).normalized();
}

// Appends the hits on tracking planes. False when a plane lies within `margin` of an accept or
// reject boundary, where float and double may rightly disagree.
inline bool ReferencePlaneHits(const ReferenceRay& ray, const std::vector<RefPtr<KxPlane_>>& planes,
                               std::vector<ReferenceHit>* out, double margin = 1e-3) {
  bool clear = true;
  for (const auto& plane : planes) {
    if (plane->tracking_state != KX_TRACKING_STATE_TRACKING) continue;
    const Eigen::Quaterniond q = QuaternionOf(plane->center_pose.quaternion);
    const Eigen::Vector3d c = Vec(plane->center_pose.translation);
    const Eigen::Vector3d n = q * Eigen::Vector3d::UnitY();
    const double t = (c - ray.origin).dot(n) / ray.direction.dot(n);
    const Eigen::Vector3d hit = ray.origin + t * ray.direction;
    const Eigen::Vector3d local = q.conjugate() * (hit - c);
    const double ex = plane->extent_x, ez = plane->extent_z;
    if (std::min({std::abs(std::abs(local.x()) - ex), std::abs(std::abs(local.z()) - ez),
                  std::abs(t)}) < margin) {
      clear = false;
    }
    if (std::isfinite(t) && t >= 0 && std::abs(local.x()) <= ex && std::abs(local.z()) <= ez) {
      out->push_back({t, hit, n, ZAxis(ray, n)});
    }
  }
  return clear;
}

// Appends the hit on the feature point closest in angle within 5 degrees, if any, of those whose
// inverse-depth variance and distance along the ray are within the limits. False when a point
// lies near the cone's rim or the distance limit, or two candidates nearly tie.
inline bool ReferencePointHit(const ReferenceRay& ray, const std::vector<float>& points,
                              std::vector<ReferenceHit>* out) {
  const double cone = std::cos(5.0 * M_PI / 180.0);
  double best = 0, best_c = 0, second = 0;
  bool clear = true;
  for (size_t i = 0; i + 3 < points.size(); i += 4) {
    const Eigen::Vector3d v = Vec(&points[i]) - ray.origin;
    const double c = ray.direction.dot(v);
    if (c < 0) continue;
    if (!(points[i + 3] >= 0.0f && points[i + 3] <= kMaxPointInverseDepthVariance)) continue;
    if (std::abs(c - kMaxPointHitDistance) < 1e-3) clear = false;
    if (c > kMaxPointHitDistance) continue;
    const double cosine = c / v.norm();
    if (std::abs(cosine - cone) < 1e-6) clear = false;
    if (cosine >= cone && cosine > best) {
      second = best;
      best = cosine;
      best_c = c;
    } else if (cosine >= cone && cosine > second) {
      second = cosine;
    }
  }
  if (best > 0 && second > 0 && best - second < 1e-6) clear = false;
  if (best > 0) {
    out->push_back({best_c, ray.origin + best_c * ray.direction, Eigen::Vector3d::UnitY(),
                    ZAxis(ray, Eigen::Vector3d::UnitY())});
  }
  return clear;
}

inline void SortByDistance(std::vector<ReferenceHit>* hits) {
  std::sort(hits->begin(), hits->end(),
            [](const ReferenceHit& a, const ReferenceHit& b) { return a.distance < b.distance; });
}

// Same hits within 1e-4 relative, in ascending distance.
inline void ExpectHitsMatch(const std::vector<KxHitResult_>& hits,
                            const std::vector<ReferenceHit>& expected) {
  ASSERT_EQ(hits.size(), expected.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const ReferenceHit& e = expected[i];
    EXPECT_NEAR(hits[i].distance, e.distance, 1e-4 * e.distance) << i;
    if (i > 0) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    const Eigen::Vector3d position = Vec(hits[i].hit_pose.translation);
    EXPECT_LT((position - e.position).norm(), 1e-4 * (1 + e.position.norm())) << i;
    const Eigen::Matrix3d R = QuaternionOf(hits[i].hit_pose.quaternion).toRotationMatrix();
    EXPECT_LT((R.col(1) - e.normal).norm(), 1e-4) << i;
    EXPECT_LT((R.col(2) - e.z_axis).norm(), 1e-4) << i;
  }
}

}  // namespace testing
}  // namespace core
}  // namespace kx

#endif  // KX_CORE_TESTING_HIT_TEST_REFERENCE_H_
