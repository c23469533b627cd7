#ifndef KX_CORE_POSE_CONVERSIONS_H_
#define KX_CORE_POSE_CONVERSIONS_H_

// The C API's single-precision pose algebra and its conversions to raw arrays, column-major 4x4
// matrices and the engine's transformations.
//
//   KxPose_ world_T_camera = PoseFromTransformation(T_world_camera);   // JPL to Hamilton
//   KxPose_ world_T_point;
//   ComposePoses(world_T_camera, camera_T_point, &world_T_point);
//   float matrix[16];
//   PoseToMatrixColMajor4x4(world_T_point, matrix);
//
// A ∘ B applies B first: translation A.t + R(A.q)·B.t, rotation A.q ⊗ B.q (Hamilton product).
// Nothing is renormalised: a quaternion of norm s scales rotated vectors by s². A null output is a
// programming error and fatal.

#include <cstdint>

#include "kx/core/c_api_objects.h"
#include "kx/infrastructure/camera_id.h"

namespace geometry_toolbox {
template <typename Scalar>
class TypedTransformation;
}  // namespace geometry_toolbox

namespace kx {
namespace core {

// The engine's transformation (JPL quaternion, double) as a pose, and back. Back, the JPL
// quaternion always has w >= 0.
KxPose_ PoseFromTransformation(const geometry_toolbox::TypedTransformation<double>& transformation);
geometry_toolbox::TypedTransformation<double> TransformationFromPose(const KxPose_& pose);

// *out = lhs ∘ rhs; out must be neither input.
void ComposePoses(const KxPose_& lhs, const KxPose_& rhs, KxPose_* out);
// *out = pose⁻¹ (exact for unit quaternions).
void InvertPose(const KxPose_& pose, KxPose_* out);
// out = q ⊗ (v, 0) ⊗ q*.
void RotateVector(const float* quaternion, const float* vector, float* out);
// out_point_3 = R(q)·point + t.
void TransformPoint(const KxPose_& pose, const float* point, float* out_point_3);
void ScaleVector3(float* vector, int32_t factor);
void CrossProduct(const float* a, const float* b, float* out);

// Raw arrays: qx, qy, qz, qw, tx, ty, tz. A null array reads as the identity.
void PoseToFloatArray7(const KxPose_& pose, float* out_android_float_array_7);
KxPose_ PoseFromFloatArray7(const float* array);

// Column-major; the rotation block divides by the squared norm (a zero quaternion gives the
// identity block).
void PoseToMatrixColMajor4x4(const KxPose_& pose, float* dest_col_major_4x4);

// The OpenGL projection of a pinhole camera with principal point (px, py), image size (w, h) and
// focal lengths (fx, fy) between the near and far planes; the first and second rows are divided
// by the horizontal and vertical crop factors.
void ProjectionMatrixFromIntrinsics(float* dest_col_major_4x4, float px, float py, float w,
                                    float h, float fx, float fy, float near, float far,
                                    float crop_horizontal, float crop_vertical);

// "MotionTrackingMono" for camera 0, "ColorRearFacing" for any other.
const char* CameraIdName(infrastructure::CameraId id);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_POSE_CONVERSIONS_H_
