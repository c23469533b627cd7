/*
 * Implements the pose algebra on plain float arrays, with quaternions stored as x, y, z, w.
 * Rotation goes through the Hamilton product, and composing, inverting and transforming points are
 * built on rotation. Matrix output uses its own formula, which divides by the squared norm, so it
 * also accepts quaternions that are not of unit length. Conversions to and from the engine's type
 * conjugate the quaternion, because the two conventions read the same numbers as opposite
 * rotations.
 */
#include "kx/core/pose_conversions.h"

#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"

namespace kx {
namespace core {
namespace {

// a ⊗ b, Hamilton, [x, y, z, w].
void HamiltonProduct(const float* a, const float* b, float* out) {
  out[0] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
  out[1] = a[1] * b[3] - a[0] * b[2] + a[2] * b[0] + a[3] * b[1];
  out[2] = a[0] * b[1] - a[1] * b[0] + a[2] * b[3] + a[3] * b[2];
  out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

}  // namespace

KxPose_ PoseFromTransformation(const geometry_toolbox::TypedTransformation<double>& transformation) {
  KxPose_ pose;
  const auto& q = transformation.quaternion();
  const auto& t = transformation.translation();
  // JPL to Hamilton: the conjugate.
  pose.quaternion[0] = static_cast<float>(-q(0));
  pose.quaternion[1] = static_cast<float>(-q(1));
  pose.quaternion[2] = static_cast<float>(-q(2));
  pose.quaternion[3] = static_cast<float>(q(3));
  for (int i = 0; i < 3; ++i) pose.translation[i] = static_cast<float>(t(i));
  return pose;
}

// A quaternion and its negation are the same rotation, which leaves the sign free to choose. A
// pose with (0.5, -0.5, 0.5, -0.5) has w < 0 and comes out as (0.5, -0.5, 0.5, 0.5).
geometry_toolbox::TypedTransformation<double> TransformationFromPose(const KxPose_& pose) {
  geometry_toolbox::TypedTransformation<double> transformation;
  *transformation.mutable_translation() << pose.translation[0], pose.translation[1],
      pose.translation[2];
  const double x = pose.quaternion[0], y = pose.quaternion[1], z = pose.quaternion[2],
               w = pose.quaternion[3];
  // The conjugate, or its negation, whichever has w >= 0.
  if (w > 0.0) {
    *transformation.mutable_quaternion() << -x, -y, -z, w;
  } else {
    *transformation.mutable_quaternion() << x, y, z, -w;
  }
  return transformation;
}

// Works in local arrays and writes at the end, so `out` may be the input vector. A quarter turn
// about z, (0, 0, 0.7071, 0.7071), takes (1, 0, 0) to (0, 1, 0).
void RotateVector(const float* quaternion, const float* vector, float* out) {
  CHECK(out != nullptr);
  const float v[4] = {vector[0], vector[1], vector[2], 0.0f};
  const float conjugate[4] = {-quaternion[0], -quaternion[1], -quaternion[2], quaternion[3]};
  float p[4], r[4];
  HamiltonProduct(quaternion, v, p);
  HamiltonProduct(p, conjugate, r);
  out[0] = r[0];
  out[1] = r[1];
  out[2] = r[2];
}

void ComposePoses(const KxPose_& lhs, const KxPose_& rhs, KxPose_* out) {
  CHECK(out != nullptr);
  // Sharing is refused because the output's translation is written before lhs.translation is
  // added, and its quaternion is written while both inputs are still being read.
  CHECK(&lhs != out);
  CHECK(&rhs != out);
  RotateVector(lhs.quaternion, rhs.translation, out->translation);
  for (int i = 0; i < 3; ++i) out->translation[i] += lhs.translation[i];
  HamiltonProduct(lhs.quaternion, rhs.quaternion, out->quaternion);
}

void InvertPose(const KxPose_& pose, KxPose_* out) {
  CHECK(out != nullptr);
  // Both parts are copied before anything is written, so a pose may be inverted in place.
  const float t[3] = {pose.translation[0], pose.translation[1], pose.translation[2]};
  const float q[4] = {-pose.quaternion[0], -pose.quaternion[1], -pose.quaternion[2],
                      pose.quaternion[3]};
  for (int i = 0; i < 4; ++i) out->quaternion[i] = q[i];
  // The inverse translation is -(R⁻¹·t). For a quarter turn about z at (1, 0, 0), the inverse
  // rotation gives (0, -1, 0) and the negation (0, 1, 0).
  RotateVector(q, t, out->translation);
  ScaleVector3(out->translation, -1);
}

void TransformPoint(const KxPose_& pose, const float* point, float* out_point_3) {
  CHECK(out_point_3 != nullptr);
  // Copied, so a point may be transformed in place. The output must not be the pose's own
  // translation, which is added after the rotated vector has been written.
  const float p[3] = {point[0], point[1], point[2]};
  RotateVector(pose.quaternion, p, out_point_3);
  for (int i = 0; i < 3; ++i) out_point_3[i] += pose.translation[i];
}

void ScaleVector3(float* vector, int32_t factor) {
  CHECK(vector != nullptr);
  const float f = static_cast<float>(factor);
  for (int i = 0; i < 3; ++i) vector[i] *= f;
}

void CrossProduct(const float* a, const float* b, float* out) {
  CHECK(out != nullptr);
  // Held in locals so that `out` may be either input.
  const float x = a[1] * b[2] - a[2] * b[1];
  const float y = a[2] * b[0] - a[0] * b[2];
  const float z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

void PoseToFloatArray7(const KxPose_& pose, float* out_android_float_array_7) {
  CHECK(out_android_float_array_7 != nullptr);
  for (int i = 0; i < 4; ++i) out_android_float_array_7[i] = pose.quaternion[i];
  for (int i = 0; i < 3; ++i) out_android_float_array_7[4 + i] = pose.translation[i];
}

KxPose_ PoseFromFloatArray7(const float* array) {
  KxPose_ pose;
  if (array == nullptr) return pose;
  for (int i = 0; i < 4; ++i) pose.quaternion[i] = array[i];
  for (int i = 0; i < 3; ++i) pose.translation[i] = array[4 + i];
  return pose;
}

void PoseToMatrixColMajor4x4(const KxPose_& pose, float* dest_col_major_4x4) {
  CHECK(dest_col_major_4x4 != nullptr);
  const float x = pose.quaternion[0], y = pose.quaternion[1], z = pose.quaternion[2],
              w = pose.quaternion[3];
  const float n = x * x + y * y + z * z + w * w;
  // With s = 2 / n the products below need no unit quaternion: (0, 0, 0, 2) gives n = 4 and s =
  // 0.5. A zero norm gives s = 0 instead of a division by zero.
  const float s = n > 0.0f ? 2.0f / n : 0.0f;
  const float xs = x * s, ys = y * s, zs = z * s;
  const float wx = w * xs, wy = w * ys, wz = w * zs;
  const float xx = x * xs, xy = x * ys, xz = x * zs;
  const float yy = y * ys, yz = y * zs, zz = z * zs;
  float* m = dest_col_major_4x4;
  // Column-major, so row r of column c is m[4 * c + r]. For a quarter turn about z, zz and wz are
  // both 1, which makes the first column (0, 1, 0).
  m[0] = 1.0f - (yy + zz);
  m[1] = xy + wz;
  m[2] = xz - wy;
  m[3] = 0.0f;
  m[4] = xy - wz;
  m[5] = 1.0f - (xx + zz);
  m[6] = yz + wx;
  m[7] = 0.0f;
  m[8] = xz + wy;
  m[9] = yz - wx;
  m[10] = 1.0f - (xx + yy);
  m[11] = 0.0f;
  m[12] = pose.translation[0];
  m[13] = pose.translation[1];
  m[14] = pose.translation[2];
  m[15] = 1.0f;
}

void ProjectionMatrixFromIntrinsics(float* dest_col_major_4x4, float px, float py, float w,
                                    float h, float fx, float fy, float near, float far,
                                    float crop_horizontal, float crop_vertical) {
  CHECK(dest_col_major_4x4 != nullptr);
  // The size of one pixel on the near plane. Focal lengths, image sizes and crop factors must not
  // be zero, and near must differ from far.
  const float kx = near / fx, ky = near / fy;
  const float dx = (px - w * 0.5f) * kx, dy = (py - h * 0.5f) * ky;
  // With w = 640, px = 300, fx = 500 and near = 0.1, kx is 0.0002 and dx is -0.004, so left is
  // -0.060 and right 0.068.
  const float left = -(kx * w) * 0.5f - dx, right = (kx * w) * 0.5f - dx;
  // dy enters with the opposite sign to dx because pixel rows grow downwards while the
  // projection's y grows upwards.
  const float bottom = dy - (ky * h) * 0.5f, top = dy + (ky * h) * 0.5f;
  const float inv_width = 1.0f / (right - left);
  const float inv_height = 1.0f / (top - bottom);
  const float inv_depth = 1.0f / (near - far);
  float* m = dest_col_major_4x4;
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  m[0] = 2.0f * near * inv_width / crop_horizontal;
  m[5] = 2.0f * near * inv_height / crop_vertical;
  m[8] = (right + left) * inv_width / crop_horizontal;
  m[9] = (top + bottom) * inv_height / crop_vertical;
  m[10] = (near + far) * inv_depth;
  // Makes the clip-space w equal to -z, the depth in front of a camera that looks along -z.
  m[11] = -1.0f;
  m[14] = 2.0f * far * near * inv_depth;
}

// Returns string literals, which the caller must not free.
const char* CameraIdName(infrastructure::CameraId id) {
  return id == infrastructure::CameraId::MotionTrackingMono ? "MotionTrackingMono"
                                                            : "ColorRearFacing";
}

}  // namespace core
}  // namespace kx
