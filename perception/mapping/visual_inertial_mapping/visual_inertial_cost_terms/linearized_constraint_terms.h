#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_LINEARIZED_CONSTRAINT_TERMS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_LINEARIZED_CONSTRAINT_TERMS_H_

// Linear constraints left by marginalisation or sparsification, r = A dx + b, where dx is the
// state's deviation from a fixed linearisation point in local coordinates: per keyframe
// dtheta = 2 vec(q (x) q_estimate^-1) (sign-normalised), and plain differences for the rest.
//
// GeneralizedVIErrorTerm: 30 residuals; blocks begin pose 7, begin speed/bias 9, end pose 7, end
//   speed/bias 9; state_estimate = two IMU states [q, b_g, v, b_a, p] (32);
//   dx = [dtheta_b, dp_b, speed/bias_b, dtheta_e, dp_e, speed/bias_e].
// MarginalLandmarkKeyframePairError: 33 residuals; the same blocks and a point landmark 3;
//   state_estimate = the two IMU states then the landmark (35);
//   dx = [dtheta_b, speed/bias_b, dp_b, dtheta_e, speed/bias_e, dp_e, dlandmark].
//
// The rotation part is exact to first order: the quaternion columns are lifted with P at the
// current quaternion (jpl_quaternion_parameterization.h).

#include <ceres/sized_cost_function.h>
#include <Eigen/Core>

namespace bundle_error_terms {

class GeneralizedVIErrorTerm : public ceres::SizedCostFunction<30, 7, 9, 7, 9> {
 public:
  GeneralizedVIErrorTerm(const Eigen::Matrix<double, 32, 1>& state_estimate,
                         const Eigen::Matrix<double, 30, 30>& A,
                         const Eigen::Matrix<double, 30, 1>& b);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Matrix<double, 32, 1> state_estimate_;
  Eigen::Matrix<double, 30, 30> A_;
  Eigen::Matrix<double, 30, 1> b_;
};

class MarginalLandmarkKeyframePairError : public ceres::SizedCostFunction<33, 7, 9, 7, 9, 3> {
 public:
  MarginalLandmarkKeyframePairError(const Eigen::Matrix<double, 33, 33>& A,
                                    const Eigen::Matrix<double, 33, 1>& b,
                                    const Eigen::Matrix<double, 35, 1>& state_estimate);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Matrix<double, 33, 33> A_;
  Eigen::Matrix<double, 33, 1> b_;
  Eigen::Matrix<double, 35, 1> state_estimate_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_LINEARIZED_CONSTRAINT_TERMS_H_
