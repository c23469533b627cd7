#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_JPL_QUATERNION_PARAMETERIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_JPL_QUATERNION_PARAMETERIZATION_H_

// The rotation manifold of the back end: JPL unit quaternions [x, y, z, w] stepped by a
// 3-dimensional rotation error on the left, x (+) dtheta = dq(dtheta) (x) x, w made >= 0.
//
//   ceres::Problem problem;
//   problem.AddParameterBlock(I_q_C, 4, new bundle_error_terms::JPLQuaternionParameterization);
//
// dq(dtheta) has two branches: below |dtheta| / 2 = 0.244 the normalised first-order quaternion
// [dtheta / 2, 1] / |.|, above it the exact [sin(h) dtheta / |dtheta|, cos(h)], h = |dtheta| / 2.
// Their images leave a gap of half-angles (atan(0.244), 0.244) that Plus never reaches; Minus
// inverts whichever branch the half-angle of y (x) x^-1 belongs to (the first-order one below
// atan(0.244)), so Plus(x, Minus(y, x)) = y holds for every y outside that gap.
//
// Cost terms report Jacobians with respect to the four stored coordinates as 4 J P^T, J the
// Jacobian with respect to dtheta and P = PlusJacobian = Xi(q) / 2 (JPLQuaternionPlusJacobian);
// since P^T P = I / 4, the solver's product with P gives back J.

#include <ceres/manifold.h>

namespace bundle_error_terms {

class JPLQuaternionParameterization : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 4; }
  int TangentSize() const override { return 3; }
  bool Plus(const double* x, const double* delta_theta, double* x_plus_delta) const override;
  // 4x3 row-major: Xi(x) / 2.
  bool PlusJacobian(const double* x, double* jacobian) const override;
  bool Minus(const double* y, const double* x, double* y_minus_x) const override;
  // 3x4 row-major: 2 Xi(x)^T.
  bool MinusJacobian(const double* x, double* jacobian) const override;
};

// The quaternion step of JPLQuaternionParameterization::Plus, shared with the IMU-intrinsics
// manifold.
void JPLQuaternionPlus(const double* x, const double* delta_theta, double* x_plus_delta);
void JPLQuaternionMinus(const double* y, const double* x, double* y_minus_x);

// J (4x3, column-major) = Xi(q) / 2.
void JPLQuaternionPlusJacobian(const double* q, double* J);

// J (3x2, column-major): the first two columns of -C(q). Carries a covariance of the first
// state's 2-dimensional tangent to the 3-dimensional rotation error.
void FirstStateRotationJacobian(const double* q, double* J);

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_JPL_QUATERNION_PARAMETERIZATION_H_
