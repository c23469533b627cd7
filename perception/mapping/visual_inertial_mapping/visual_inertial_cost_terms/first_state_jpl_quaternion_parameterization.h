#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_FIRST_STATE_JPL_QUATERNION_PARAMETERIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_FIRST_STATE_JPL_QUATERNION_PARAMETERIZATION_H_

// The first keyframe's orientation I_q_G: it may turn only in roll and pitch about the global
// axes, so that gravity fixes it and yaw stays where it is.
//
//   x (+) [d0, d1] = (dq (x) x^-1)^-1, dq the rotation by the angle-axis [d0, d1, 0].
//
// Hence (x (+) d)^-1 (x) x = dq has no z component. Minus(y, x) takes the angle-axis of
// y^-1 (x) x and keeps its first two components.

#include <ceres/manifold.h>

namespace bundle_error_terms {

class FirstStateJPLQuaternionParameterization : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 4; }
  int TangentSize() const override { return 2; }
  bool Plus(const double* x, const double* delta_theta, double* x_plus_delta) const override;
  // 4x2 row-major: the first two columns of -Xi(x) C(x) / 2.
  bool PlusJacobian(const double* x, double* jacobian) const override;
  bool Minus(const double* y, const double* x, double* y_minus_x) const override;
  bool MinusJacobian(const double* x, double* jacobian) const override;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_FIRST_STATE_JPL_QUATERNION_PARAMETERIZATION_H_
