#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_FIRST_STATE_FIXED_POSITION_ERROR_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_FIRST_STATE_FIXED_POSITION_ERROR_H_

// Holds the first keyframe's position G_p_I (pose block [I_q_G, G_p_I]) at a fixed value:
// r = (G_p_I - fixed_position) / sigma; the orientation has no effect.

#include <ceres/sized_cost_function.h>
#include <Eigen/Core>

#include "base/logging/logging.h"

namespace bundle_error_terms {

class FirstStateFixedPositionError : public ceres::SizedCostFunction<3, 7> {
 public:
  FirstStateFixedPositionError(const Eigen::Vector3d& fixed_position, double sigma)
      : inverse_sigma_(1.0 / sigma), fixed_position_(fixed_position) {
    CHECK_GT(sigma, 0) << "Sigma must be a positive value.";
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  double inverse_sigma_;
  Eigen::Vector3d fixed_position_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_FIRST_STATE_FIXED_POSITION_ERROR_H_
