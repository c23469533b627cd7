/*
 * Measures how far a landmark given in global coordinates projects from its observed keypoint, as
 * two Ceres residuals. The constructor declares block sizes from a single layout and Evaluate
 * finds the parameters by that same layout, using a computation object built anew for each call.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"

#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

// Callers must pass their parameter blocks in this order.
constexpr VisualBlockLayout kLayout = {VisualBlock::kImuPose, VisualBlock::kIntrinsics,
                                       VisualBlock::kExtrinsicOrientation,
                                       VisualBlock::kExtrinsicPosition, VisualBlock::kLandmark};

}  // namespace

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
  // The landmark size is fixed at 3, so 5 intrinsics give blocks of 7, 5, 4, 3 and 3 values.
  set_num_residuals(2);
  *mutable_parameter_block_sizes() = kLayout.BlockSizes(intrinsics_size, 3);
  CheckCostFunctionSizes(num_residuals(), parameter_block_sizes());
}

bool VisualReprojectionError::Evaluate(double const* const* parameters, double* residuals,
                                       double** jacobians) const {
  VisualJacobianComputation computation(intrinsics_size_, rolling_shutter_info_, keypoint_,
                                        distortion_lut_, inverse_sigma_);
  return EvaluateVisualTerm(kLayout, &computation, parameters, residuals, jacobians);
}

}  // namespace bundle_error_terms
