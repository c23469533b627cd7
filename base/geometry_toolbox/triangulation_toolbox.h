#ifndef BASE_GEOMETRY_TOOLBOX_TRIANGULATION_TOOLBOX_H_
#define BASE_GEOMETRY_TOOLBOX_TRIANGULATION_TOOLBOX_H_

// A feature's 3-D position from its normalised measurements in several cameras, expressed in the
// first measurement's camera C1 as the homogeneous inverse-depth point [alpha, beta, 1, rho]
// (the point (alpha, beta, 1) / rho).
//
//   Eigen::Vector4d C1_h;
//   double rho;
//   if (TriangulateFeatureFromPoses(measurements, poses, I_T_C, camera_indices, &C1_h, &rho)) ...
//
// Poses are 7-vectors [I_q_G, G_p_I] (filter form), extrinsics 7-vectors [I_q_C, I_p_C]. The
// relative poses (Ci_R_C1, Ci_p_C1) map C1 coordinates into camera Ci. The solution is a
// two-view initial guess refined by Gauss-Newton over all views.

#include <vector>

#include <Eigen/Core>

namespace triangulation_toolbox {

template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;
using Vector7d = Eigen::Matrix<double, 7, 1>;

// Uses `anchor_pose` with camera camera_indices[0] as C1. Camera indices must index I_T_C
// (fatal otherwise). False with fewer than two measurements or when the refinement fails.
bool TriangulateFeatureFromPoses(const AlignedVector<Eigen::Vector2d>& measurements,
                                 const AlignedVector<Vector7d>& poses, const Vector7d& anchor_pose,
                                 const AlignedVector<Vector7d>& I_T_C,
                                 const std::vector<int>& camera_indices,
                                 Eigen::Vector4d* homogeneous_point_in_camera_frame,
                                 double* point_inverse_depth_in_camera_frame);

// The same with the first pose as the anchor; false with fewer than two poses.
bool TriangulateFeatureFromPoses(const AlignedVector<Eigen::Vector2d>& measurements,
                                 const AlignedVector<Vector7d>& poses,
                                 const AlignedVector<Vector7d>& I_T_C,
                                 const std::vector<int>& camera_indices,
                                 Eigen::Vector4d* homogeneous_point_in_camera_frame,
                                 double* point_inverse_depth_in_camera_frame);

// Refines [alpha, beta, rho] over all views; measurement 0 is taken in C1 itself.
bool TriangulateFeatureInFirstCamera(const AlignedVector<Eigen::Vector2d>& measurements,
                                     const AlignedVector<Eigen::Vector3d>& Ci_p_C1_vector,
                                     const AlignedVector<Eigen::Matrix3d>& Ci_R_C1_vector,
                                     Eigen::Vector4d* point_in_camera_frame,
                                     double* point_inverse_depth_in_camera_frame);

// Two-view triangulation after the optimal correction of both measurements (one iteration of
// Lindstrom's method). C1_p_f is the point in camera 1; its depth sign is not checked.
bool TriangulateFromTwoViews(const Eigen::Matrix3d& C1_R_C2, const Eigen::Vector3d& C1_p_C2,
                             const Eigen::Vector2d& measurement1,
                             const Eigen::Vector2d& measurement2, Eigen::Vector3d* C1_p_f);
bool TriangulateFromTwoViewsHomogeneous(const Eigen::Matrix3d& C1_R_C2,
                                        const Eigen::Vector3d& C1_p_C2, const Eigen::Vector3d& f1,
                                        const Eigen::Vector3d& f2, Eigen::Vector3d* C1_p_f);

// [t]x R.
Eigen::Matrix3d ComputeEssentialMatrix(const Eigen::Matrix3d& R, const Eigen::Vector3d& t);

}  // namespace triangulation_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_TRIANGULATION_TOOLBOX_H_
