/*
 * Steps, differences and Jacobians for the 16-number IMU intrinsics block with its 15-number
 * tangent. The first twelve entries are handled as plain numbers and the last four through the JPL
 * quaternion functions, so both Jacobians are block diagonal with the same split.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_intrinsics_parameterization.h"

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"

namespace bundle_error_terms {

bool IMUIntrinsicsParameterization::Plus(const double* x, const double* delta_x,
                                         double* x_plus) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(delta_x);
  CHECK_NOTNULL(x_plus);
  for (int i = 0; i < 12; ++i) x_plus[i] = x[i] + delta_x[i];
  // Both offsets are 12, but three tangent entries (12-14) move four quaternion entries (12-15).
  JPLQuaternionPlus(x + 12, delta_x + 12, x_plus + 12);
  return true;
}

bool IMUIntrinsicsParameterization::PlusJacobian(const double* x, double* jacobian) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(jacobian);
  Eigen::Map<Eigen::Matrix<double, 16, 15, Eigen::RowMajor>> J(jacobian);
  // The caller's buffer may hold anything, and just two corners are written below.
  J.setZero();
  J.topLeftCorner<12, 12>().setIdentity();
  Eigen::Matrix<double, 4, 3> half_xi;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(Eigen::Map<const Eigen::Vector4d>(x + 12),
                                                    &half_xi);
  J.bottomRightCorner<4, 3>() = half_xi;
  return true;
}

bool IMUIntrinsicsParameterization::Minus(const double* y, const double* x,
                                          double* y_minus_x) const {
  CHECK_NOTNULL(y);
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(y_minus_x);
  for (int i = 0; i < 12; ++i) y_minus_x[i] = y[i] - x[i];
  JPLQuaternionMinus(y + 12, x + 12, y_minus_x + 12);
  return true;
}

bool IMUIntrinsicsParameterization::MinusJacobian(const double* x, double* jacobian) const {
  CHECK_NOTNULL(x);
  CHECK_NOTNULL(jacobian);
  Eigen::Map<Eigen::Matrix<double, 15, 16, Eigen::RowMajor>> J(jacobian);
  J.setZero();
  J.topLeftCorner<12, 12>().setIdentity();
  Eigen::Matrix<double, 4, 3> half_xi;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(Eigen::Map<const Eigen::Vector4d>(x + 12),
                                                    &half_xi);
  // The columns of half_xi are orthogonal with squared length 1/4 for a unit quaternion, so the
  // factor 4 makes this matrix times PlusJacobian the identity.
  J.bottomRightCorner<3, 4>() = 4.0 * half_xi.transpose();
  return true;
}

}  // namespace bundle_error_terms
