#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_VISUAL_REPROJECTION_ERROR_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_VISUAL_REPROJECTION_ERROR_H_

// One keypoint observation of a Euclidean landmark G_p_L:
//   r = (distort(project(G_p_L; I_q_G, G_p_I, I_q_C, I_p_C); intrinsics) - keypoint) / sigma.
// Parameter blocks: pose (7), intrinsics (5 or 7), I_q_C (4), I_p_C (3), G_p_L (3). With the
// rolling shutter enabled the pose is first moved to the time of the keypoint's row (see
// cost_term_helper.h); its Jacobian is then reported as if that correction were constant.
//
//   problem.AddResidualBlock(new VisualReprojectionError(keypoint, 5, rs_info, nullptr, 1.0),
//                            new ceres::HuberLoss(3.0), pose, intrinsics, I_q_C, I_p_C, G_p_L);

#include <cstdint>

#include <ceres/cost_function.h>
#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/cost_term_helper.h"

namespace bundle_error_terms {

class VisualReprojectionError : public ceres::CostFunction {
 public:
  // Fatal unless sigma > 0.
  VisualReprojectionError(const Eigen::Vector2d& keypoint, int64_t intrinsics_size,
                          const RollingShutterInfo& rolling_shutter_info,
                          const geometry_toolbox::DistortionLUTBase* distortion_lut,
                          double sigma);

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Vector2d keypoint_;
  int64_t intrinsics_size_;
  double inverse_sigma_;
  RollingShutterInfo rolling_shutter_info_;
  const geometry_toolbox::DistortionLUTBase* distortion_lut_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_VISUAL_REPROJECTION_ERROR_H_
