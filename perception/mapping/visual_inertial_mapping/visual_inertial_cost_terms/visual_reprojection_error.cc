#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"

#include "base/logging/logging.h"

namespace bundle_error_terms {

VisualReprojectionError::VisualReprojectionError(
    const Eigen::Vector2d& keypoint, int64_t intrinsics_size,
    const RollingShutterInfo& rolling_shutter_info,
    const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma)
    : keypoint_(keypoint),
      intrinsics_size_(intrinsics_size),
      inverse_sigma_(1.0 / sigma),
      rolling_shutter_info_(rolling_shutter_info),
      distortion_lut_(distortion_lut) {
  CHECK_GT(sigma, 0);
  set_num_residuals(2);
  *mutable_parameter_block_sizes() = {7, static_cast<int32_t>(intrinsics_size), 4, 3, 3};
  CheckCostFunctionSizes(num_residuals(), parameter_block_sizes());
}

bool VisualReprojectionError::Evaluate(double const* const* parameters, double* residuals,
                                       double** jacobians) const {
  CHECK_NOTNULL(residuals);
  CHECK_NOTNULL(parameters);
  VisualJacobianComputation computation(intrinsics_size_, rolling_shutter_info_, keypoint_,
                                        distortion_lut_, inverse_sigma_);
  computation.idx_imu_pose_ = 0;
  computation.idx_camera_intrinsics_ = 1;
  computation.idx_extrinsic_orientation_ = 2;
  computation.idx_extrinsic_position_ = 3;
  computation.idx_point_landmark_ = 4;
  computation.SetJacobianFlags(jacobians);
  const Eigen::Vector2d pixel = computation.ComputeProjectionAndJacobians(parameters, jacobians);
  Eigen::Map<Eigen::Vector2d>{residuals} = inverse_sigma_ * (pixel - keypoint_);
  return true;
}

}  // namespace bundle_error_terms
