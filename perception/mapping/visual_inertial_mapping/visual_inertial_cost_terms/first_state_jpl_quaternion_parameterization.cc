#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"

#include <cmath>

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {

bool FirstStateJPLQuaternionParameterization::Plus(const double* x, const double* delta_theta,
                                                   double* x_plus_delta) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(delta_theta);
  CHECK_NOTNULL(x_plus_delta);
  const Eigen::Vector3d v(delta_theta[0], delta_theta[1], 0.0);
  const double a = v.norm();
  Eigen::Vector4d dq(0.0, 0.0, 0.0, 1.0);
  if (a >= 1e-10) dq << v / a * std::sin(0.5 * a), std::cos(0.5 * a);
  const Eigen::Vector4d p = geometry_toolbox::QuaternionMultiplication(
      dq, geometry_toolbox::QuaternionInverse(Eigen::Map<const Eigen::Vector4d>(x)));
  Eigen::Map<Eigen::Vector4d>{x_plus_delta} = geometry_toolbox::QuaternionInverse(p);
  return true;
}

bool FirstStateJPLQuaternionParameterization::PlusJacobian(const double* x,
                                                           double* jacobian) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(jacobian);
  const Eigen::Map<const Eigen::Vector4d> q(x);
  Eigen::Matrix<double, 4, 3> half_xi;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(q, &half_xi);
  const Eigen::Matrix<double, 4, 3> J =
      -half_xi * geometry_toolbox::QuaternionToRotationMatrix(q);
  Eigen::Map<Eigen::Matrix<double, 4, 2, Eigen::RowMajor>>{jacobian} = J.leftCols<2>();
  return true;
}

bool FirstStateJPLQuaternionParameterization::Minus(const double* y, const double* x,
                                                    double* y_minus_x) const {
  CHECK_NOTNULL(y);
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(y_minus_x);
  // y^-1 = dq (x) x^-1, so dq = y^-1 (x) x.
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
      geometry_toolbox::QuaternionInverse(Eigen::Map<const Eigen::Vector4d>(y)),
      Eigen::Map<const Eigen::Vector4d>(x));
  const Eigen::Vector3d v = dq.head<3>();
  const double s = v.norm();
  const double scale = s < 1e-12 ? 2.0 / dq(3) : 2.0 * std::atan2(s, dq(3)) / s;
  y_minus_x[0] = scale * v(0);
  y_minus_x[1] = scale * v(1);
  return true;
}

bool FirstStateJPLQuaternionParameterization::MinusJacobian(const double* x,
                                                            double* jacobian) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(jacobian);
  const Eigen::Map<const Eigen::Vector4d> q(x);
  // The vector part of y^-1 (x) x is [-(w I + [v]x), v] y; the step is twice it at y = x.
  Eigen::Matrix<double, 3, 4> d;
  d.leftCols<3>() = -(q(3) * Eigen::Matrix3d::Identity() +
                      geometry_toolbox::SkewSymmetricMatrix(q.head<3>()));
  d.col(3) = q.head<3>();
  Eigen::Map<Eigen::Matrix<double, 2, 4, Eigen::RowMajor>>{jacobian} = 2.0 * d.topRows<2>();
  return true;
}

}  // namespace bundle_error_terms
