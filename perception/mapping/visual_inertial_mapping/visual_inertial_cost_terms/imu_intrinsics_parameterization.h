#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_IMU_INTRINSICS_PARAMETERIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_IMU_INTRINSICS_PARAMETERIZATION_H_

// The IMU-intrinsics block [gyro_scale (3), gyro_misalignment (3), accel_scale (3),
// accel_misalignment (3), gyro_q_accel (4)]: the twelve linear entries add, the quaternion steps
// as in JPLQuaternionParameterization. Ambient 16, tangent 15.

#include <ceres/manifold.h>

namespace bundle_error_terms {

class IMUIntrinsicsParameterization : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 16; }
  int TangentSize() const override { return 15; }
  bool Plus(const double* x, const double* delta_x, double* x_plus) const override;
  // 16x15 row-major: I12 in the top-left corner, Xi(x[12..15]) / 2 bottom-right.
  bool PlusJacobian(const double* x, double* jacobian) const override;
  bool Minus(const double* y, const double* x, double* y_minus_x) const override;
  bool MinusJacobian(const double* x, double* jacobian) const override;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_IMU_INTRINSICS_PARAMETERIZATION_H_
