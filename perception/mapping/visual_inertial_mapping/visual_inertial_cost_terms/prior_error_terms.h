#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PRIOR_ERROR_TERMS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PRIOR_ERROR_TERMS_H_

// Small terms that anchor or regularise single states (blocks: pose [I_q_G, G_p_I] 7, speed and
// biases [b_g, G_v_I, b_a] 9):
//   FixedPositionError            r = (p1 - p0) / sigma over two poses;
//   GaussianBiasPriorErrorTerm    r = L^-1 [b_g - prior_g; b_a - prior_a], covariance = L L^T;
//   ZeroVelocityError             r = G_v_I / sigma;
//   MappedPointLandmarksErrorTerm the pixel of a landmark of another map, held fixed with a 3x3
//                                 covariance, whitened by S = J Sigma J^T + sigma^2 I (J the
//                                 pixel's Jacobian with respect to the landmark); S is treated
//                                 as constant in the pose Jacobian.
// A term whose covariance cannot be factored (not positive definite, not finite) fails its
// evaluation instead of returning an unusable residual.

#include <ceres/sized_cost_function.h>
#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_fixed_position_error.h"

namespace bundle_error_terms {

class FixedPositionError : public ceres::SizedCostFunction<3, 7, 7> {
 public:
  explicit FixedPositionError(double sigma) : inverse_sigma_(1.0 / sigma) {}
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  double inverse_sigma_;
};

class GaussianBiasPriorErrorTerm : public ceres::SizedCostFunction<6, 9> {
 public:
  // `covariance` of [b_g, b_a]. One that cannot be factored is logged as an error and makes every
  // evaluation fail.
  GaussianBiasPriorErrorTerm(const Eigen::Vector3d& prior_gyro_bias,
                             const Eigen::Vector3d& prior_accel_bias,
                             const Eigen::Matrix<double, 6, 6>& covariance);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Vector3d prior_gyro_bias_;
  Eigen::Vector3d prior_accel_bias_;
  Eigen::Matrix<double, 6, 6> sqrt_information_;
  bool valid_ = false;
};

class ZeroVelocityError : public ceres::SizedCostFunction<3, 9> {
 public:
  explicit ZeroVelocityError(double sigma) : inverse_sigma_(1.0 / sigma) {}
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  double inverse_sigma_;
};

class MappedPointLandmarksErrorTerm : public ceres::SizedCostFunction<2, 7> {
 public:
  // camera_intrinsics: [fx, fy, cx, cy, w] of the field-of-view model.
  MappedPointLandmarksErrorTerm(const Eigen::Vector2d& keypoint, const Eigen::Vector3d& G_p_L,
                                const Eigen::Matrix3d& landmark_covariance,
                                const Eigen::Vector4d& I_q_C, const Eigen::Vector3d& I_p_C,
                                const Eigen::Matrix<double, 5, 1>& camera_intrinsics,
                                double sigma);
  // False when S is not positive definite or not finite.
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Vector2d keypoint_;
  double sigma_;
  Eigen::Vector3d G_p_L_;
  Eigen::Matrix3d landmark_covariance_;
  Eigen::Vector4d I_q_C_;
  Eigen::Vector3d I_p_C_;
  Eigen::Matrix<double, 5, 1> camera_intrinsics_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PRIOR_ERROR_TERMS_H_
