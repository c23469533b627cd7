#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"

#include <cmath>

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

// The yaw of I_q_G: the angle of the twist about global z when the global-frame rotation is
// split as Rz(yaw) * S, S about a horizontal axis. Its four numbers are the Hamilton quaternion
// of G_R_I, so yaw = 2 atan2(z, w).
double Yaw(const Eigen::Vector4d& q) { return 2.0 * std::atan2(q(2), q(3)); }

Eigen::Vector4d TwistAboutGlobalZ(double angle) {
  // JPL: C(t) = Rz(angle)^T, so y (x) t turns y's global frame by Rz(angle).
  return Eigen::Vector4d(0.0, 0.0, std::sin(0.5 * angle), std::cos(0.5 * angle));
}

// Turns about global x and y alone do not keep the yaw: successive steps about different
// horizontal axes compose into a turn about z (second order in the steps). The twist that
// the roll-pitch step adds is taken out again so that every step stays on x's yaw.
Eigen::Vector4d RestoreYaw(const Eigen::Vector4d& y, double yaw) {
  const double change = std::remainder(yaw - Yaw(y), 2.0 * M_PI);
  return geometry_toolbox::QuaternionMultiplication(y, TwistAboutGlobalZ(change));
}

}  // namespace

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
  const Eigen::Map<const Eigen::Vector4d> q(x);
  Eigen::Map<Eigen::Vector4d>{x_plus_delta} =
      RestoreYaw(geometry_toolbox::QuaternionInverse(p), Yaw(q));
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
  // The yaw the roll-pitch step adds to first order is turned back about global z.
  const Eigen::Vector4d yaw_gradient =
      Eigen::Vector4d(0.0, 0.0, 2.0 * q(3), -2.0 * q(2)) / (q(2) * q(2) + q(3) * q(3));
  const Eigen::Vector4d twist_column =
      0.5 * geometry_toolbox::QuaternionLeftMultiplicationMatrix(q) * Eigen::Vector4d(0, 0, 1, 0);
  const Eigen::Matrix<double, 4, 2> tilt = J.leftCols<2>();
  Eigen::Map<Eigen::Matrix<double, 4, 2, Eigen::RowMajor>>{jacobian} =
      tilt - twist_column * (yaw_gradient.transpose() * tilt);
  return true;
}

bool FirstStateJPLQuaternionParameterization::Minus(const double* y, const double* x,
                                                    double* y_minus_x) const {
  CHECK_NOTNULL(y);
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(y_minus_x);
  // y = (dq (x) x^-1)^-1 (x) t with t the restoring twist, so y^-1 (x) x = t^-1 (x) dq, whose
  // twist about z is t^-1: dq = t (x) (y^-1 (x) x).
  const Eigen::Vector4d e = geometry_toolbox::QuaternionMultiplication(
      geometry_toolbox::QuaternionInverse(Eigen::Map<const Eigen::Vector4d>(y)),
      Eigen::Map<const Eigen::Vector4d>(x));
  const Eigen::Vector4d dq =
      geometry_toolbox::QuaternionMultiplication(TwistAboutGlobalZ(-Yaw(e)), e);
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
