#ifndef KX_CORE_HIT_TEST_H_
#define KX_CORE_HIT_TEST_H_

// What lies under a screen point: a world ray from the display through the view-projection
// matrix, intersected with the tracked planes and matched against the feature point cloud.
//
//   Ray ray = ScreenPointToWorldRay(x, y, width, height, projection_times_view);
//   HitTestPlanes(ray, planes, &hits);
//   HitTestPointCloud(ray, *cloud, point_manager, &hits);   // at most one, makes a point
//
// Distances are ray parameters from the ray origin, which lies on the near plane. A hit pose's
// +Y is the plane normal (world up for point hits) and its +Z the ray direction projected onto
// the surface, reversed.

#include <cstdint>
#include <vector>

#include "kx/core/c_api_objects.h"
#include "kx/core/point_manager.h"

namespace kx {
namespace core {

struct Ray {
  float origin[3];
  float direction[3];  // unit length when it could be normalised
};

constexpr float kHitTestNear = 0.1f;
constexpr float kHitTestFar = 100.0f;
// Cosine of 5 degrees: the widest angle between the ray and a feature point it may pick.
constexpr float kPointConeCosine = 0.9961947f;
// A feature point's fourth value is the variance of its inverse depth (1/m^2). The odometry
// publishes, and plane detection takes, only points below this.
constexpr float kMaxPointInverseDepthVariance = 3e-4f;
// The deepest a point landmark of the map may lie from the camera, in metres: a feature point
// farther along the ray is an outlier, not a surface.
constexpr float kMaxPointHitDistance = 15.0f;

// Screen (x, y) in pixels, y down, on a viewport (w, h); `view_projection` column-major.
Ray ScreenPointToWorldRay(float x, float y, float w, float h, const float* view_projection);

// Appends a hit for every tracking plane the ray meets within one full extent of its centre.
void HitTestPlanes(const Ray& ray, const std::vector<RefPtr<KxPlane_>>& planes,
                   std::vector<KxHitResult_>* hits);

// Appends a hit at the foot of the perpendicular from the feature point closest in angle to the
// ray (within the cone, in front of the origin, no farther along it than the map's points reach,
// its depth known well enough), and makes a point trackable at the feature.
void HitTestPointCloud(const Ray& ray, const KxPointCloud_& cloud,
                       PointManagerInterface* point_manager, std::vector<KxHitResult_>* hits);

// x, y, z, w of the rotation whose columns are (ray x n), n and (ray x n) x n.
void HitPoseOrientation(const Ray& ray, const float* normal, float* out_quaternion);

// (x, z) against a convex polygon of `num_floats` floats x0, z0, x1, z1, ...; points on an edge
// are inside. A malformed polygon is logged and contains nothing.
bool IsPointInConvexPolygon(const float* polygon, int32_t num_floats, float x, float z);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_HIT_TEST_H_
