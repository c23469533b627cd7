#ifndef BASE_GEOMETRY_TOOLBOX_PROJECTION_TOOLBOX_H_
#define BASE_GEOMETRY_TOOLBOX_PROJECTION_TOOLBOX_H_

// Projection on raw intrinsics vectors: pinhole normalisation, the two lens models of the
// runtime ([fx, fy, cx, cy, w] field of view, [fx, fy, cx, cy, k1, k2, k3] radial polynomial) and
// the projections of the visual-inertial initialiser.
//
//   Eigen::Vector2d m;
//   Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J;
//   bool in_front = ProjectPointNormalized<double>(C_p, m, J);
//   Eigen::Vector2d pixel = DistortNormalizedPoint(m, intrinsics);
//
// Output views: functions that take Eigen::Ref outputs treat a view without storage (null data,
// see NoOutput()) as "not wanted": nothing is computed or written for it. Pointer outputs may be
// null with the same meaning unless stated otherwise. Jacobians are row-major.
//
// State conventions: an IMU state (q_s, p_s) is (I_q_G, G_p_I), the extrinsic (q_e, p_e) is
// (I_q_C, I_p_C); a global point x is seen in the camera at R(q_e)^T (R(q_s) (x - p_s) - p_e).
// A 2x4 Jacobian with respect to a quaternion is the small-angle Jacobian (rotation perturbed as
// (I - [dtheta]x) R) times 4 J(q)^T, J from geometry_toolbox::ComputeJQuaternionWrtDeltaTheta.

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"

namespace projection_toolbox {

template <typename T>
struct TypeIdentity {
  using type = T;
};

template <typename T, int R, int C>
using RowMajorMatrix =
    Eigen::Matrix<T, R, C, (C == 1 && R != 1) ? Eigen::ColMajor : Eigen::RowMajor>;

// Writable strided view of a row-major R x C matrix (the scalar is not deduced from it).
template <typename T, int R, int C>
using MatrixView =
    typename TypeIdentity<Eigen::Ref<RowMajorMatrix<T, R, C>, 0, Eigen::OuterStride<>>>::type;

// A view without storage, for outputs that are not wanted.
template <typename T, int R, int C>
Eigen::Map<RowMajorMatrix<T, R, C>, 0, Eigen::OuterStride<>> NoOutput() {
  return Eigen::Map<RowMajorMatrix<T, R, C>, 0, Eigen::OuterStride<>>(
      nullptr, Eigen::OuterStride<>(C == 1 ? R : C));
}

template <typename View>
bool Wanted(const View& v) {
  return v.data() != nullptr;
}

using Matrix2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using Matrix2x4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
using Vector5d = Eigen::Matrix<double, 5, 1>;
using Vector7d = Eigen::Matrix<double, 7, 1>;

// A small-angle Jacobian (2x3) turned into the Jacobian with respect to the four components of q.
Matrix2x4 LiftToQuaternion(const Eigen::Matrix<double, 2, 3>& J_dtheta, const Eigen::Vector4d& q);

// (x/z, y/z) and its 2x3 Jacobian [[z, 0, -x], [0, z, -y]] / z^2, written whatever the sign of z.
// Returns z > 0.
template <typename T>
bool ProjectPointNormalized(const Eigen::Matrix<T, 3, 1>& p, MatrixView<T, 2, 1> normalized,
                            MatrixView<T, 2, 3> J) {
  if (Wanted(normalized)) {
    normalized(0) = p(0) / p(2);
    normalized(1) = p(1) / p(2);
  }
  if (Wanted(J)) {
    const T inv_z2 = T(1) / (p(2) * p(2));
    J(0, 0) = p(2) * inv_z2;
    J(0, 1) = T(0);
    J(0, 2) = -p(0) * inv_z2;
    J(1, 0) = T(0);
    J(1, 1) = p(2) * inv_z2;
    J(1, 2) = -p(1) * inv_z2;
  }
  return p(2) > T(0);
}

// (x/z, y/z); z must not be 0 (fatal).
Eigen::Vector2d NormalizeCameraPoint(const Eigen::Vector3d& C_p_fi_w, Matrix2x3* J = nullptr);

// Field-of-view model: pixel of a normalised point; Jacobians with respect to the point (2x2)
// and to [fx, fy, cx, cy, w] (2x5).
template <typename T>
Eigen::Matrix<T, 2, 1> DistortFisheye(const Eigen::Matrix<T, 2, 1>& point,
                                      const Eigen::Matrix<T, 5, 1>& intrinsics,
                                      MatrixView<T, 2, 2> J_point,
                                      MatrixView<T, 2, 5> J_intrinsics);

// Radial polynomial model d = 1 + k1 r^2 + k2 r^4 + k3 r^6; Jacobians 2x2 and 2x7.
template <typename T>
Eigen::Matrix<T, 2, 1> DistortPoly3(const Eigen::Matrix<T, 2, 1>& point,
                                    const Eigen::Matrix<T, 7, 1>& intrinsics,
                                    MatrixView<T, 2, 2> J_point, MatrixView<T, 2, 7> J_intrinsics);

extern template Eigen::Vector2d DistortFisheye<double>(const Eigen::Vector2d&, const Vector5d&,
                                                       MatrixView<double, 2, 2>,
                                                       MatrixView<double, 2, 5>);
extern template Eigen::Vector2f DistortFisheye<float>(const Eigen::Vector2f&,
                                                      const Eigen::Matrix<float, 5, 1>&,
                                                      MatrixView<float, 2, 2>,
                                                      MatrixView<float, 2, 5>);
extern template Eigen::Vector2d DistortPoly3<double>(const Eigen::Vector2d&, const Vector7d&,
                                                     MatrixView<double, 2, 2>,
                                                     MatrixView<double, 2, 7>);
extern template Eigen::Vector2f DistortPoly3<float>(const Eigen::Vector2f&,
                                                    const Eigen::Matrix<float, 7, 1>&,
                                                    MatrixView<float, 2, 2>,
                                                    MatrixView<float, 2, 7>);

// The model chosen by the length of `intrinsics` (7 polynomial, 5 field of view; any other length
// is fatal). `distorted_J_intrinsics`, when given, must have as many columns as there are
// intrinsics.
Eigen::Vector2d DistortNormalizedPoint(const Eigen::Vector2d& point,
                                       const Eigen::VectorXd& intrinsics,
                                       Eigen::Matrix2d* J_point,
                                       Eigen::Matrix<double, 2, Eigen::Dynamic>* distorted_J_intrinsics);
// The same on strided views; an intrinsics Jacobian view without storage is not wanted.
Eigen::Vector2d DistortNormalizedPoint(
    const Eigen::Vector2d& point,
    const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& intrinsics,
    MatrixView<double, 2, 2> J_point,
    Eigen::Ref<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>
        distorted_J_intrinsics);
Eigen::Vector2d DistortNormalizedPoint(const Eigen::Vector2d& point,
                                       const Eigen::VectorXd& intrinsics);

// Pixel of a global point seen from the state (q_s, p_s) through the extrinsic (q_e, p_e).
Eigen::Vector2d ProjectPointToPixel(const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                    const Eigen::VectorXd& intrinsics, const Eigen::Vector4d& q_e,
                                    const Eigen::Vector3d& p_e, const Eigen::Vector3d& G_p);

// A homogeneous point h = [x, w] given in the camera of the anchor state (q_k, p_k), seen from
// the state (q_s, p_s), the same extrinsic on both sides. Jacobians (null: not wanted) follow the
// inputs: q_s, p_s, q_e (both occurrences), p_e (both), h, q_k, p_k.
Eigen::Vector2d ProjectAnchoredHomogeneousPoint(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_e,
    const Eigen::Vector3d& p_e, const Eigen::Vector4d& h, const Eigen::Vector4d& q_k,
    const Eigen::Vector3d& p_k, Matrix2x4* J_q_s = nullptr, Matrix2x3* J_p_s = nullptr,
    Matrix2x4* J_q_e = nullptr, Matrix2x3* J_p_e = nullptr, Matrix2x4* J_h = nullptr,
    Matrix2x4* J_q_k = nullptr, Matrix2x3* J_p_k = nullptr);

// The same for a Euclidean point x in the anchor camera (h = [x, 1]); J_x is 2x3.
Eigen::Vector2d ProjectAnchoredPoint(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_e,
    const Eigen::Vector3d& p_e, const Eigen::Vector3d& x, const Eigen::Vector4d& q_k,
    const Eigen::Vector3d& p_k, Matrix2x4* J_q_s = nullptr, Matrix2x3* J_p_s = nullptr,
    Matrix2x4* J_q_e = nullptr, Matrix2x3* J_p_e = nullptr, Matrix2x3* J_x = nullptr,
    Matrix2x4* J_q_k = nullptr, Matrix2x3* J_p_k = nullptr);

Eigen::Vector2d ProjectAnchoredPointToPixel(const Eigen::Vector4d& q_s,
                                            const Eigen::Vector3d& p_s,
                                            const Eigen::VectorXd& intrinsics,
                                            const Eigen::Vector4d& q_e,
                                            const Eigen::Vector3d& p_e, const Eigen::Vector3d& x,
                                            const Eigen::Vector4d& q_k,
                                            const Eigen::Vector3d& p_k);

// Normalises the camera point C_p_fi and gives the observer-side Jacobians. `I_p_fi` is the point
// in the observer's IMU frame, `w` the homogeneous coordinate. J_projection_wrt_C_p_fi is
// required.
Eigen::Vector2d ProjectCameraPointWithJacobians(
    const Eigen::Vector4d& q_s, const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
    const Eigen::Vector3d& I_p_fi, const Eigen::Vector3d& C_p_fi,
    Matrix2x3* J_projection_wrt_C_p_fi, Matrix2x4* J_q_s, Matrix2x3* J_p_s, double w,
    Matrix2x4* J_q_e, Matrix2x3* J_p_e);

}  // namespace projection_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_PROJECTION_TOOLBOX_H_
