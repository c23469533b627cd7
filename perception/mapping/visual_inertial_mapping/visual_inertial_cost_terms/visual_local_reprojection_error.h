#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_VISUAL_LOCAL_REPROJECTION_ERROR_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_VISUAL_LOCAL_REPROJECTION_ERROR_H_

// Observations of a landmark anchored in the camera of a base keyframe, stored as inverse depth:
// [alpha, beta, rho] (landmark size 3; the point is [alpha, beta, 1] / rho in the base camera) or
// [rho] alone (size 1; alpha, beta are the base observation's normalised keypoint).
//
//   term                                   blocks
//   VisualLocalReprojectionError           pose, intrinsics, I_q_C, I_p_C, landmark,
//                                          base pose, base I_q_C, base I_p_C
//   VisualLocalReprojectionErrorBaseImage  intrinsics, landmark (+ pose, I_q_C, I_p_C with
//                                          the rolling shutter on)
//   VisualLocalReprojectionErrorSameImu    pose, intrinsics, I_q_C, I_p_C, landmark,
//                                          base I_q_C, base I_p_C
//   VisualLocalReprojectionErrorSameCamera pose, intrinsics, I_q_C, I_p_C, landmark, base pose
//
// With the rolling shutter on, the observing pose is corrected to the keypoint's row and the base
// pose is not; Jacobians are reported as if the correction were constant. Then the base-image
// term writes zeros for its pose and extrinsics blocks, and the same-IMU term, whose pose block
// is also the base pose, reports the sum of the observing and base parts.

#include <cstdint>

#include <ceres/cost_function.h>
#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/cost_term_helper.h"

namespace bundle_error_terms {

// [alpha, beta, rho] of a landmark block of size 3, or [base keypoint, rho] of size 1; fatal for
// any other size.
void GetInverseDepthLandmark(const double* block, int64_t landmark_size,
                             const Eigen::Vector2d& base_normalized_keypoint,
                             double* landmark_state);

class VisualLocalJacobianComputation : public VisualJacobianComputation {
 public:
  VisualLocalJacobianComputation(int64_t intrinsics_size,
                                 const RollingShutterInfo& rolling_shutter_info,
                                 const Eigen::Vector2d& keypoint,
                                 const geometry_toolbox::DistortionLUTBase* distortion_lut,
                                 double inverse_sigma,
                                 const Eigen::Vector2d& base_normalized_keypoint,
                                 int64_t landmark_size, bool same_imu, bool same_camera);

  // [alpha, beta, rho]; fatal for a landmark size other than 1 and 3.
  void GetPointLandmark(const double* const* parameters, double* landmark_state) const override;
  Eigen::Vector2d ComputeProjectionAndJacobians(const double* const* parameters,
                                                double** jacobians) const override;

  Eigen::Vector2d base_normalized_keypoint;
  int64_t landmark_size;
  bool same_imu;
  bool same_camera;
};

class VisualLocalReprojectionErrorBase : public ceres::CostFunction {
 public:
  // Fatal unless sigma > 0.
  VisualLocalReprojectionErrorBase(const Eigen::Vector2d& keypoint,
                                   const Eigen::Vector2d& base_normalized_keypoint,
                                   int64_t intrinsics_size, int64_t landmark_size,
                                   const RollingShutterInfo& rolling_shutter_info,
                                   const geometry_toolbox::DistortionLUTBase* distortion_lut,
                                   double sigma);

 protected:
  // Sets 2 residuals and the layout's block sizes, then checks them.
  void SetBlockSizes(const VisualBlockLayout& layout);
  bool EvaluateWith(const VisualBlockLayout& layout, bool same_imu, bool same_camera,
                    double const* const* parameters, double* residuals,
                    double** jacobians) const;

  Eigen::Vector2d keypoint_;
  Eigen::Vector2d base_normalized_keypoint_;
  int64_t intrinsics_size_;
  int64_t landmark_size_;
  double inverse_sigma_;
  RollingShutterInfo rolling_shutter_info_;
  const geometry_toolbox::DistortionLUTBase* distortion_lut_;
};

#define VELTRO_LOCAL_REPROJECTION_TERM(Name)                                                 \
  class Name : public VisualLocalReprojectionErrorBase {                                     \
   public:                                                                                   \
    Name(const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint,   \
         int64_t intrinsics_size, int64_t landmark_size,                                     \
         const RollingShutterInfo& rolling_shutter_info,                                     \
         const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma);           \
    bool Evaluate(double const* const* parameters, double* residuals,                        \
                  double** jacobians) const override;                                        \
  }

VELTRO_LOCAL_REPROJECTION_TERM(VisualLocalReprojectionError);
VELTRO_LOCAL_REPROJECTION_TERM(VisualLocalReprojectionErrorBaseImage);
VELTRO_LOCAL_REPROJECTION_TERM(VisualLocalReprojectionErrorSameImu);
VELTRO_LOCAL_REPROJECTION_TERM(VisualLocalReprojectionErrorSameCamera);

#undef VELTRO_LOCAL_REPROJECTION_TERM

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_VISUAL_LOCAL_REPROJECTION_ERROR_H_
