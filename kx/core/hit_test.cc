/*
 * Turns a pixel into a world ray and finds where that ray meets planes and feature points. The ray
 * comes from unprojecting the pixel at the near and far depths through the inverted
 * view-projection matrix. Both hit tests take the ray, append to the caller's vector without
 * clearing or sorting it, and orient their hits through HitPoseOrientation. The plane test works
 * in each plane's own frame, the point test in world coordinates. Nothing is kept here between
 * calls, but a point hit also creates a point through the manager. The polygon check stands apart
 * from the ray code.
 */
#include "kx/core/hit_test.h"

#include <cmath>

#include "base/logging/logging.h"
#include "kx/core/pose_conversions.h"

namespace kx {
namespace core {
namespace {

float Dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float Norm(const float* a) { return std::sqrt(Dot(a, a)); }

// General 4x4 inverse by cofactors (column-major in and out); a singular matrix gives non-finite
// values, which no ray built from them can hit anything with.
void Invert4x4(const float* m, float* inv) {
  // The sixteen entries are first filled with the adjugate, unscaled. The input is read until the
  // determinant is done, so `inv` must not overlap `m`.
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
           m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
           m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
           m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
           m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
            m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] +
           m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
           m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
            m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
            m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
           m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] +
           m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] -
            m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] +
            m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // The first row of the adjugate times the first column of `m` is the determinant, so it has to
  // be taken before the loop below scales `inv`.
  const float inv_det = 1.0f / (m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12]);
  for (int i = 0; i < 16; ++i) inv[i] *= inv_det;
}

// Multiplies (x, y, z, 1) by the column-major inverse and divides by the resulting w, which undoes
// the perspective division. A w of zero gives non-finite coordinates.
void Unproject(const float* inv, float x, float y, float z, float* out) {
  float h[4];
  for (int r = 0; r < 4; ++r) h[r] = inv[r] * x + inv[4 + r] * y + inv[8 + r] * z + inv[12 + r];
  for (int r = 0; r < 3; ++r) out[r] = h[r] / h[3];
}

// Trace method on a row-major 3x3 rotation.
void MatrixToQuaternion(const float m[3][3], float* q) {
  const float trace = m[0][0] + m[1][1] + m[2][2];
  // A positive trace makes w larger than 0.5, so dividing by it is well conditioned. For the
  // identity the trace is 3, w = 0.5 * sqrt(4) = 1 and the other three are 0.
  if (trace > 0.0f) {
    const float w = 0.5f * std::sqrt(trace + 1.0f);
    const float s = 0.25f / w;
    q[0] = (m[2][1] - m[1][2]) * s;
    q[1] = (m[0][2] - m[2][0]) * s;
    q[2] = (m[1][0] - m[0][1]) * s;
    q[3] = w;
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    // With w near zero the largest diagonal element picks the component to divide by, which keeps
    // the root away from zero. A half turn about X has the diagonal (1, -1, -1): s = 2 * sqrt(4) =
    // 4, so x = 1 and the rest are 0.
    const float s = 2.0f * std::sqrt(1.0f + m[0][0] - m[1][1] - m[2][2]);
    q[0] = 0.25f * s;
    q[1] = (m[0][1] + m[1][0]) / s;
    q[2] = (m[0][2] + m[2][0]) / s;
    q[3] = (m[2][1] - m[1][2]) / s;
  } else if (m[1][1] > m[2][2]) {
    const float s = 2.0f * std::sqrt(1.0f + m[1][1] - m[0][0] - m[2][2]);
    q[0] = (m[0][1] + m[1][0]) / s;
    q[1] = 0.25f * s;
    q[2] = (m[1][2] + m[2][1]) / s;
    q[3] = (m[0][2] - m[2][0]) / s;
  } else {
    const float s = 2.0f * std::sqrt(1.0f + m[2][2] - m[0][0] - m[1][1]);
    q[0] = (m[0][2] + m[2][0]) / s;
    q[1] = (m[1][2] + m[2][1]) / s;
    q[2] = 0.25f * s;
    q[3] = (m[1][0] - m[0][1]) / s;
  }
}

}  // namespace

Ray ScreenPointToWorldRay(float x, float y, float w, float h, const float* view_projection) {
  const float x_ndc = 2.0f * x / w - 1.0f;
  // Pixel y grows downwards and normalised y upwards, hence h - y: the top row y = 0 maps to 1 and
  // y = h to -1.
  const float y_ndc = 2.0f * (h - y) / h - 1.0f;
  float inv[16];
  Invert4x4(view_projection, inv);
  Ray ray;
  float far_point[3];
  // Depth 1 is the far plane and -1 the near plane in normalised device coordinates, so the ray
  // starts on the near plane and points away from the camera.
  Unproject(inv, x_ndc, y_ndc, 1.0f, far_point);
  Unproject(inv, x_ndc, y_ndc, -1.0f, ray.origin);
  for (int i = 0; i < 3; ++i) ray.direction[i] = far_point[i] - ray.origin[i];
  const float squared = Dot(ray.direction, ray.direction);
  // False for a zero length and for NaN alike; the direction then stays unnormalised.
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& d : ray.direction) d /= length;
  }
  return ray;
}

void HitPoseOrientation(const Ray& ray, const float* normal, float* out_quaternion) {
  float x_axis[3];
  CrossProduct(ray.direction, normal, x_axis);
  const float length = Norm(x_axis);
  // For unit inputs this length is the sine of the angle between ray and normal. Below 0.001,
  // about 0.06 degrees, the cross product holds no usable direction, so world X takes its place;
  // with the normal straight up, Z then comes out as world Z.
  if (length < 0.001f) {
    x_axis[0] = 1.0f;
    x_axis[1] = x_axis[2] = 0.0f;
  } else {
    for (float& v : x_axis) v /= length;
  }
  float z_axis[3];
  CrossProduct(x_axis, normal, z_axis);
  // The axes are the columns, so the rotation carries local X, Y and Z onto them; X x Y = Z keeps
  // the frame right-handed.
  const float m[3][3] = {{x_axis[0], normal[0], z_axis[0]},
                         {x_axis[1], normal[1], z_axis[1]},
                         {x_axis[2], normal[2], z_axis[2]}};
  MatrixToQuaternion(m, out_quaternion);
}

void HitTestPlanes(const Ray& ray, const std::vector<RefPtr<KxPlane_>>& planes,
                   std::vector<KxHitResult_>* hits) {
  static const float kUp[3] = {0.0f, 1.0f, 0.0f};
  for (const RefPtr<KxPlane_>& plane : planes) {
    if (plane->tracking_state != KX_TRACKING_STATE_TRACKING) continue;
    KxPose_ plane_T_world;
    // In the plane's own frame the surface is y = 0, which reduces the intersection to one
    // division and the extent check to x and z.
    InvertPose(plane->center_pose, &plane_T_world);
    float local_direction[3], local_origin[3];
    RotateVector(plane_T_world.quaternion, ray.direction, local_direction);
    TransformPoint(plane_T_world, ray.origin, local_origin);
    // An origin 2 above the plane with a direction y of -0.5 gives t = 4. A parallel ray divides
    // by zero, and the infinity or NaN is dropped below; t = 0, an origin on the plane, still
    // counts. Either side of the plane can be hit.
    const float t = -local_origin[1] / local_direction[1];
    if (!std::isfinite(t) || t < 0.0f) continue;
    const float local_x = local_origin[0] + t * local_direction[0];
    const float local_z = local_origin[2] + t * local_direction[2];
    // The whole extent, not half of it: hits near the rim of a growing plane still count.
    if (std::fabs(local_x) > plane->extent_x || std::fabs(local_z) > plane->extent_z) continue;
    float normal[3];
    RotateVector(plane->center_pose.quaternion, kUp, normal);
    KxHitResult_ hit;
    // A rigid transform keeps lengths, so the t found in the plane's frame holds for the world ray
    // as well.
    for (int i = 0; i < 3; ++i) hit.hit_pose.translation[i] = ray.origin[i] + t * ray.direction[i];
    HitPoseOrientation(ray, normal, hit.hit_pose.quaternion);
    hit.distance = t;
    hit.trackable = RefPtr<KxTrackable_>(plane.get());
    hits->push_back(std::move(hit));
  }
}

void HitTestPointCloud(const Ray& ray, const KxPointCloud_& cloud,
                       PointManagerInterface* point_manager, std::vector<KxHitResult_>* hits) {
  // A `best_cos` of 0 means nothing found yet; an accepted point has at least the cone's cosine,
  // which is far above 0.
  float best_cos = 0.0f, best_c = 0.0f;
  float best_v[3] = {0.0f, 0.0f, 0.0f};
  // Four floats per point, x, y, z and variance; an incomplete group at the end is ignored.
  const size_t num_points = cloud.points.size() / 4;
  for (size_t i = 0; i < num_points; ++i) {
    const float* p = &cloud.points[4 * i];
    const float v[3] = {p[0] - ray.origin[0], p[1] - ray.origin[1], p[2] - ray.origin[2]};
    const float c = Dot(ray.direction, v);
    if (c < 0.0f) continue;
    // Only points whose depth is known (a drifting estimate at rest triangulates far outliers)
    // and that lie where the map's points can be.
    if (!(p[3] >= 0.0f && p[3] <= kMaxPointInverseDepthVariance)) continue;
    if (!(c <= kMaxPointHitDistance)) continue;
    const float cosine = c / Norm(v);
    // The strict comparison keeps the earlier of two equally aligned points. A point exactly at
    // the origin gives 0 / 0, a NaN that fails both tests.
    if (cosine >= kPointConeCosine && cosine > best_cos) {
      best_cos = cosine;
      best_c = c;
      for (int k = 0; k < 3; ++k) best_v[k] = v[k];
    }
  }
  // Leaving before CreatePoint means a miss adds no point to the manager.
  if (best_cos == 0.0f) return;

  static const float kUp[3] = {0.0f, 1.0f, 0.0f};
  KxPose_ point_pose;
  // The point goes to the feature itself, the hit to its projection on the ray. From the origin
  // along -z, a feature at (0.05, 0, -2) gives a point there and a hit at (0, 0, -2), distance 2.
  for (int k = 0; k < 3; ++k) point_pose.translation[k] = best_v[k] + ray.origin[k];
  PointManagerInterface::PointRef point = point_manager->CreatePoint(point_pose);
  KxHitResult_ hit;
  for (int k = 0; k < 3; ++k) hit.hit_pose.translation[k] = ray.origin[k] + best_c * ray.direction[k];
  // A lone feature has no surface normal, so world up serves as one.
  HitPoseOrientation(ray, kUp, hit.hit_pose.quaternion);
  hit.distance = best_c;
  hit.trackable = RefPtr<KxTrackable_>(point.get());
  hits->push_back(std::move(hit));
}

bool IsPointInConvexPolygon(const float* polygon, int32_t num_floats, float x, float z) {
  if (num_floats % 2 != 0) {
    LOG(ERROR) << "Odd number of vertices in 2d polygon.";
    return false;
  }
  if (num_floats < 6) {
    LOG(ERROR) << "Polygon must have at least three vertices; #vertices = " << num_floats / 2;
    return false;
  }
  // Starting from the last vertex makes the first edge the one that closes the polygon.
  float px = polygon[num_floats - 2], pz = polygon[num_floats - 1];
  for (int32_t i = 0; i < num_floats; i += 2) {
    const float cx = polygon[i], cz = polygon[i + 1];
    // The sign of the cross product tells the side of the edge, and equality, a point on the
    // edge's line, passes. It accepts one winding only, that of (-1, -1), (-1, 1), (1, 1), (1,
    // -1); with the vertices reversed, interior points are rejected.
    if ((cx - px) * (z - pz) > (x - px) * (cz - pz)) return false;
    px = cx;
    pz = cz;
  }
  return true;
}

}  // namespace core
}  // namespace kx
