#ifndef BASE_GEOMETRY_TOOLBOX_QUATERNION_H_
#define BASE_GEOMETRY_TOOLBOX_QUATERNION_H_

// Rotations as plain 4-vectors [x, y, z, w] in the JPL convention.
//
//   Eigen::Vector4d A_q_C = QuaternionMultiplication(A_q_B, B_q_C);
//   Eigen::Vector3d A_x = QuaternionRotateVector(A_q_B, B_x);   // R(A_q_B) * B_x
//
// Convention: R(q) is the transpose of the Hamilton matrix of the same four numbers, and the
// product q (x) p = L(q) * p satisfies R(q (x) p) = R(q) * R(p). Functions that produce a
// quaternion for storage return the representative with w >= 0 (negated only when w < 0).
//
// Perturbation convention of every Jacobian with respect to a rotation: the true quaternion is
// dq (x) q_hat with dq = [dtheta / 2, 1], so R = (I - [dtheta]x) * R_hat to first order.
//
// All functions take any Eigen expression of the right size (a block of a larger matrix, a
// transpose, a sum) and return plain fixed-size matrices of its scalar type.

#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "base/logging/logging.h"

namespace geometry_toolbox {

template <typename Scalar>
using Quaternion = Eigen::Matrix<Scalar, 4, 1>;

// [v]x, so that [v]x * u = v x u.
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 3, 3> SkewSymmetricMatrix(
    const Eigen::MatrixBase<Derived>& v_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 3, 1> v = v_in;
  Eigen::Matrix<T, 3, 3> m;
  m << T(0), -v(2), v(1),  //
      v(2), T(0), -v(0),   //
      -v(1), v(0), T(0);
  return m;
}

// [a - b]x.
template <typename DerivedA, typename DerivedB>
Eigen::Matrix<typename DerivedA::Scalar, 3, 3> CrossProductMatrix(
    const Eigen::MatrixBase<DerivedA>& a, const Eigen::MatrixBase<DerivedB>& b) {
  return SkewSymmetricMatrix(a - b);
}

// R(q). The diagonal keeps its quadratic form, so a non-unit q gives a matrix scaled by |q|^2.
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 3, 3> QuaternionToRotationMatrix(
    const Eigen::MatrixBase<Derived>& q_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 4, 1> q = q_in;
  const T x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix<T, 3, 3> r;
  r << x * x - y * y - z * z + w * w, T(2) * (x * y + z * w), T(2) * (x * z - y * w),  //
      T(2) * (x * y - z * w), -x * x + y * y - z * z + w * w, T(2) * (y * z + x * w),   //
      T(2) * (x * z + y * w), T(2) * (y * z - x * w), -x * x - y * y + z * z + w * w;
  return r;
}

// The inverse of QuaternionToRotationMatrix: branch of the largest of the trace and the three
// diagonal candidates; w made non-negative, then normalised.
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 4, 1> RotationMatrixToQuaternion(
    const Eigen::MatrixBase<Derived>& r_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 3, 3> r = r_in;
  const T tr = r(0, 0) + r(1, 1) + r(2, 2);
  const T dx = T(2) * r(0, 0) - tr;
  const T dy = T(2) * r(1, 1) - tr;
  const T dz = T(2) * r(2, 2) - tr;
  Eigen::Matrix<T, 4, 1> q;
  if (dx >= tr && dx >= dy && dx >= dz) {
    q(0) = std::sqrt((dx + T(1)) * T(0.25));
    const T f = T(1) / (T(4) * q(0));
    q(1) = f * (r(0, 1) + r(1, 0));
    q(2) = f * (r(0, 2) + r(2, 0));
    q(3) = f * (r(1, 2) - r(2, 1));
  } else if (dy >= tr && dy >= dx && dy >= dz) {
    q(1) = std::sqrt((dy + T(1)) * T(0.25));
    const T f = T(1) / (T(4) * q(1));
    q(0) = f * (r(0, 1) + r(1, 0));
    q(2) = f * (r(1, 2) + r(2, 1));
    q(3) = f * (r(2, 0) - r(0, 2));
  } else if (dz > tr && dz > dx && dz > dy) {
    q(2) = std::sqrt((dz + T(1)) * T(0.25));
    const T f = T(1) / (T(4) * q(2));
    q(0) = f * (r(0, 2) + r(2, 0));
    q(1) = f * (r(1, 2) + r(2, 1));
    q(3) = f * (r(0, 1) - r(1, 0));
  } else {
    q(3) = std::sqrt((tr + T(1)) * T(0.25));
    const T f = T(1) / (T(4) * q(3));
    q(0) = f * (r(1, 2) - r(2, 1));
    q(1) = f * (r(2, 0) - r(0, 2));
    q(2) = f * (r(0, 1) - r(1, 0));
  }
  if (q(3) < T(0)) q = -q;
  q /= q.norm();
  return q;
}

// L(q) = [[w I - [v]x, v], [-v^T, w]], so that q (x) p = L(q) * p. q is taken as it is.
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 4, 4> QuaternionLeftMultiplicationMatrix(
    const Eigen::MatrixBase<Derived>& q_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 4, 1> q = q_in;
  Eigen::Matrix<T, 4, 4> l;
  l.template topLeftCorner<3, 3>() =
      q(3) * Eigen::Matrix<T, 3, 3>::Identity() - SkewSymmetricMatrix(q.template head<3>());
  l.template topRightCorner<3, 1>() = q.template head<3>();
  l.template bottomLeftCorner<1, 3>() = -q.template head<3>().transpose();
  l(3, 3) = q(3);
  return l;
}

// q (x) p, normalised, w >= 0.
template <typename DerivedQ, typename DerivedP>
Eigen::Matrix<typename DerivedQ::Scalar, 4, 1> QuaternionMultiplication(
    const Eigen::MatrixBase<DerivedQ>& q, const Eigen::MatrixBase<DerivedP>& p) {
  using T = typename DerivedQ::Scalar;
  Eigen::Matrix<T, 4, 1> r = QuaternionLeftMultiplicationMatrix(q) * p;
  r /= r.norm();
  if (r(3) < T(0)) r = -r;
  return r;
}

// The conjugate [-x, -y, -z, w]; no division by the norm.
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 4, 1> QuaternionInverse(
    const Eigen::MatrixBase<Derived>& q) {
  Eigen::Matrix<typename Derived::Scalar, 4, 1> r = q;
  r.template head<3>() = -r.template head<3>();
  return r;
}

// R(q) * v, through the full matrix.
template <typename DerivedQ, typename DerivedV>
Eigen::Matrix<typename DerivedQ::Scalar, 3, 1> QuaternionRotateVector(
    const Eigen::MatrixBase<DerivedQ>& q, const Eigen::MatrixBase<DerivedV>& v) {
  return QuaternionToRotationMatrix(q) * v;
}

// [angle, ax, ay, az], angle = 2 acos(w) in radians. Below 1e-4 rad: [0, 1, 0, 0].
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 4, 1> QuaternionToAngleAxis(
    const Eigen::MatrixBase<Derived>& q_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 4, 1> q = q_in;
  Eigen::Matrix<T, 4, 1> r;
  const T angle = T(2) * std::acos(q(3));
  if (angle < T(1e-4)) {
    r << T(0), T(1), T(0), T(0);
    return r;
  }
  r(0) = angle;
  r.template tail<3>() = q.template head<3>() / q.template head<3>().norm();
  return r;
}

// From [angle, ax, ay, az]; the axis need not be of unit length but must not be zero.
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 4, 1> AngleAxisToQuaternion(
    const Eigen::MatrixBase<Derived>& aa_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 4, 1> aa = aa_in;
  const T half = aa(0) * T(0.5);
  Eigen::Matrix<T, 4, 1> q;
  q.template head<3>() = aa.template tail<3>() * (std::sin(half) / aa.template tail<3>().norm());
  q(3) = std::cos(half);
  q /= q.norm();
  if (q(3) < T(0)) q = -q;
  return q;
}

// [roll, pitch, yaw] with R = Rz(yaw) * Ry(pitch) * Rx(roll).
template <typename Derived>
Eigen::Matrix<typename Derived::Scalar, 3, 1> RotationMatrixToRollPitchYaw(
    const Eigen::MatrixBase<Derived>& r_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 3, 3> r = r_in;
  const T pitch = std::atan2(-r(2, 0), std::sqrt(r(0, 0) * r(0, 0) + r(1, 0) * r(1, 0)));
  const T c = std::cos(pitch);
  T roll, yaw;
  if (std::abs(c) > T(1e-12)) {
    yaw = std::atan2(r(1, 0) / c, r(0, 0) / c);
    roll = std::atan2(r(2, 1) / c, r(2, 2) / c);
  } else {
    // Gimbal lock: only roll - yaw (or roll + yaw) is observable; yaw is pinned to 0.
    yaw = T(0);
    roll = std::atan2(r(0, 1), r(1, 1));
    if (!(std::sin(pitch) > T(0))) roll = -roll;
  }
  return Eigen::Matrix<T, 3, 1>(roll, pitch, yaw);
}

// Spherical interpolation along the shorter arc; t must lie in [0, 1]. The result has w >= 0 and
// is not renormalised.
template <typename Derived, typename Derived2>
Eigen::Matrix<typename Derived::Scalar, 4, 1> QuaternionSlerp(
    typename Derived::Scalar t, const Eigen::MatrixBase<Derived>& q0,
    const Eigen::MatrixBase<Derived2>& q1) {
  using T = typename Derived::Scalar;
  CHECK(t >= static_cast<typename Derived::Scalar>(0)) << "t must be in [0,1].";
  CHECK(t <= static_cast<typename Derived::Scalar>(1)) << "t must be in [0,1].";
  const T d = q0.dot(q1);
  T s0, s1;
  if (std::abs(d) >= T(1) - std::numeric_limits<T>::epsilon()) {
    s0 = T(1) - t;
    s1 = t;
  } else {
    const T theta = std::acos(std::abs(d));
    const T sin_theta = std::sin(theta);
    s0 = std::sin((T(1) - t) * theta) / sin_theta;
    s1 = std::sin(t * theta) / sin_theta;
  }
  if (d < T(0)) s1 = -s1;
  Eigen::Matrix<T, 4, 1> r = s0 * q0 + s1 * q1;
  if (r(3) < T(0)) r = -r;
  return r;
}

// True when |R R^T - I|_F^2 <= 1e-4 and |det R - 1| <= 1e-4.
template <typename Derived>
bool IsRotationMatrixValid(const Eigen::MatrixBase<Derived>& r_in) {
  using T = typename Derived::Scalar;
  const Eigen::Matrix<T, 3, 3> r = r_in;
  if ((r * r.transpose() - Eigen::Matrix<T, 3, 3>::Identity()).squaredNorm() > T(1e-4)) {
    return false;
  }
  const T det = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
  return std::abs(det - T(1)) <= T(1e-4);
}

// J = d(dq (x) q)/d(dtheta) = 0.5 [[w I + [v]x], [-v^T]]. For a unit q, J^T J = I / 4, so a
// Jacobian with respect to the four components is the small-angle Jacobian times 4 J^T.
template <typename Derived>
void ComputeJQuaternionWrtDeltaTheta(
    const Eigen::MatrixBase<Derived>& q_in,
    Eigen::Matrix<typename Derived::Scalar, 4, 3>* J_quaternion_wrt_delta_theta) {
  using T = typename Derived::Scalar;
  CHECK_NOTNULL(J_quaternion_wrt_delta_theta);
  const Eigen::Matrix<T, 4, 1> q = q_in;
  const T x = q(0), y = q(1), z = q(2), w = q(3);
  *J_quaternion_wrt_delta_theta << w, -z, y,  //
      z, w, -x,                               //
      -y, x, w,                               //
      -x, -y, -z;
  *J_quaternion_wrt_delta_theta *= T(0.5);
}

// JPL [x, y, z, w] to the Hamilton quaternion of the same rotation, [-x, -y, -z, w].
template <typename Derived>
void QuaternionJplToHamilton(const Eigen::MatrixBase<Derived>& q_jpl,
                             Eigen::Matrix<typename Derived::Scalar, 4, 1>* q_hamilton) {
  CHECK_NOTNULL(q_hamilton);
  *q_hamilton = QuaternionInverse(q_jpl);
}

// Hamilton [x, y, z, w] to JPL, with w >= 0 in the result.
template <typename Derived>
void QuaternionHamiltonToJpl(const Eigen::MatrixBase<Derived>& q_hamilton,
                             Eigen::Matrix<typename Derived::Scalar, 4, 1>* q_jpl) {
  using T = typename Derived::Scalar;
  CHECK_NOTNULL(q_jpl);
  const Eigen::Matrix<T, 4, 1> q = q_hamilton;
  if (q(3) > T(0)) {
    *q_jpl << -q(0), -q(1), -q(2), q(3);
  } else {
    *q_jpl << q(0), q(1), q(2), -q(3);
  }
}

}  // namespace geometry_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_QUATERNION_H_
