/*
 * Moves a JPL quaternion by a three-number rotation step, recovers that step from two quaternions,
 * and gives the matching Jacobians. The free functions do the arithmetic on raw arrays, and the
 * manifold class wraps them with null checks and the row-major layout Ceres expects. Plus and
 * Minus share one half-angle bound so that they undo each other.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"

#include <cmath>

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

// Half-angle bound of the first-order branch of Plus.
constexpr double kFirstOrderHalfAngle = 0.244;

using RowMajor3x4 = Eigen::Matrix<double, 3, 4, Eigen::RowMajor>;
using RowMajor4x3 = Eigen::Matrix<double, 4, 3, Eigen::RowMajor>;

}  // namespace

void JPLQuaternionPlus(const double* x, const double* delta_theta, double* x_plus_delta) {
  const Eigen::Map<const Eigen::Vector4d> q(x);
  const Eigen::Map<const Eigen::Vector3d> d(delta_theta);
  const double h = 0.5 * d.norm();
  Eigen::Vector4d dq;
  // Below the bound, d / 2 acts as the tangent of the half angle. For |d| = 0.4 the rotation is 2
  // * atan(0.2), about 0.395.
  if (h < kFirstOrderHalfAngle) {
    dq << 0.5 * d, 1.0;
    const double n2 = dq.squaredNorm();
    if (n2 > 0.0) dq /= std::sqrt(n2);
  } else {
    // Here h is at least the bound, so the division by h cannot meet zero.
    dq << d * (0.5 * std::sin(h) / h), std::cos(h);
  }
  Eigen::Map<Eigen::Vector4d>{x_plus_delta} = geometry_toolbox::QuaternionMultiplication(dq, q);
}

void JPLQuaternionMinus(const double* y, const double* x, double* y_minus_x) {
  const Eigen::Map<const Eigen::Vector4d> qy(y);
  const Eigen::Map<const Eigen::Vector4d> qx(x);
  const Eigen::Vector4d dq =
      geometry_toolbox::QuaternionMultiplication(qy, geometry_toolbox::QuaternionInverse(qx));
  Eigen::Map<Eigen::Vector3d> out(y_minus_x);
  const Eigen::Vector3d v = dq.head<3>();
  const double s = v.norm();
  // Compares the tangent of the half angle with the bound. A first-order step of 0.4 gives s / w =
  // 0.2 and returns exactly as 2 * 0.2. Exact steps start at tan(0.244), about 0.249, and so take
  // the atan2 branch.
  if (s < kFirstOrderHalfAngle * dq(3)) {
    out = 2.0 * v / dq(3);
  } else {
    out = 2.0 * std::atan2(s, dq(3)) / s * v;
  }
}

void JPLQuaternionPlusJacobian(const double* q, double* J) {
  CHECK_NOTNULL(q);
  CHECK_NOTNULL(J);
  Eigen::Matrix<double, 4, 3> xi;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(Eigen::Map<const Eigen::Vector4d>(q), &xi);
  // Column-major, unlike the manifold's PlusJacobian, so the two buffers are not interchangeable.
  Eigen::Map<Eigen::Matrix<double, 4, 3>>{J} = xi;
}

void FirstStateRotationJacobian(const double* q, double* J) {
  CHECK_NOTNULL(q);
  CHECK_NOTNULL(J);
  const Eigen::Matrix3d C =
      geometry_toolbox::QuaternionToRotationMatrix(Eigen::Map<const Eigen::Vector4d>(q));
  // Leaves out the third column, so rotation about that axis has no tangent direction. The output
  // is 3x2, column-major.
  Eigen::Map<Eigen::Matrix<double, 3, 2>>{J} = -C.leftCols<2>();
}

bool JPLQuaternionParameterization::Plus(const double* x, const double* delta_theta,
                                         double* x_plus_delta) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(delta_theta);
  CHECK_NOTNULL(x_plus_delta);
  JPLQuaternionPlus(x, delta_theta, x_plus_delta);
  return true;
}

bool JPLQuaternionParameterization::PlusJacobian(const double* x, double* jacobian) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(jacobian);
  Eigen::Matrix<double, 4, 3> xi;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(Eigen::Map<const Eigen::Vector4d>(x), &xi);
  Eigen::Map<RowMajor4x3>{jacobian} = xi;
  return true;
}

bool JPLQuaternionParameterization::Minus(const double* y, const double* x,
                                          double* y_minus_x) const {
  CHECK_NOTNULL(y);
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(y_minus_x);
  JPLQuaternionMinus(y, x, y_minus_x);
  return true;
}

bool JPLQuaternionParameterization::MinusJacobian(const double* x, double* jacobian) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(jacobian);
  Eigen::Matrix<double, 4, 3> xi;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(Eigen::Map<const Eigen::Vector4d>(x), &xi);
  // For a unit x this is the left inverse of PlusJacobian: at [0, 0, 0, 1] the product is 4 * 0.5
  // * 0.5 = 1 on the diagonal.
  Eigen::Map<RowMajor3x4>{jacobian} = 4.0 * xi.transpose();
  return true;
}

}  // namespace bundle_error_terms
