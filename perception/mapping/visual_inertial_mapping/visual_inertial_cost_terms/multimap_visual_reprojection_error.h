#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_MULTIMAP_VISUAL_REPROJECTION_ERROR_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_MULTIMAP_VISUAL_REPROJECTION_ERROR_H_

// Observations of a landmark of one map (G_landmark) by a keyframe of another (G_camera). Each map
// is tied to a common frame G_ref by a rotation and a position block, so a point P of the
// landmark map lies at
//
//   G_camera_p = C(G_ref_q_G_camera)^T (C(G_ref_q_G_landmark) P + G_ref_p_G_landmark
//                                       - G_ref_p_G_camera)
//
// in the camera map, where the observing pose and extrinsics apply as in the single-map terms.
//
//   term                                            blocks
//   LandmarkInDifferentMapVisualReprojectionError   pose, intrinsics, I_q_C, I_p_C, G_p_L,
//                                                   G_ref_q_G_landmark, G_ref_p_G_landmark,
//                                                   G_ref_q_G_camera, G_ref_p_G_camera
//   VisualLocalReprojectionErrorMultiMapSameCamera  pose, intrinsics, I_q_C, I_p_C, landmark,
//                                                   base pose, the four inter-map blocks
//   VisualLocalReprojectionErrorMultiMapDifferentCamera
//                                                   pose, intrinsics, I_q_C, I_p_C, landmark,
//                                                   base pose, base I_q_C, base I_p_C, the four
//
// 2 residuals each; quaternion blocks report 4 J P(q)^T. Every evaluation builds its Jacobian
// object on the stack, so the terms may be evaluated from several threads.

#include <cstdint>

#include <ceres/cost_function.h>
#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/cost_term_helper.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"

namespace bundle_error_terms {

class VisualJacobianComputationMultiMap : public VisualJacobianComputation {
 public:
  using VisualJacobianComputation::VisualJacobianComputation;

  void SetLayout(const VisualBlockLayout& layout) override;
  void SetJacobianFlags(double** jacobians) override;
  Eigen::Vector2d ComputeProjectionAndJacobians(const double* const* parameters,
                                                double** jacobians) const override;
  // Quaternion Jacobians 2x4 (lifted), positions and the landmark 2x3, all row-major. A null
  // J_landmark leaves the landmark block to the caller.
  virtual void WriteInterMapAndLandmarkJacobians(const Eigen::Matrix2d& J_distortion,
                                                 const double* J_q_G_ref_landmark,
                                                 const double* J_p_G_ref_landmark,
                                                 const double* J_q_G_ref_camera,
                                                 const double* J_p_G_ref_camera,
                                                 const double* J_landmark,
                                                 double** jacobians) const;

  int idx_G_ref_q_G_landmark_ = -1;
  int idx_G_ref_p_G_landmark_ = -1;
  int idx_G_ref_q_G_camera_ = -1;
  int idx_G_ref_p_G_camera_ = -1;
  bool compute_jacobian_G_ref_q_G_landmark_ = false;
  bool compute_jacobian_G_ref_p_G_landmark_ = false;
  bool compute_jacobian_G_ref_q_G_camera_ = false;
  bool compute_jacobian_G_ref_p_G_camera_ = false;

 protected:
  // The four inter-map blocks, the identity for a negative index.
  void GetInterMapTransformations(const double* const* parameters, double* q_landmark,
                                  double* p_landmark, double* q_camera, double* p_camera) const;
};

class VisualLocalJacobianComputationMultiMap : public VisualJacobianComputationMultiMap {
 public:
  VisualLocalJacobianComputationMultiMap(const Eigen::Vector2d& base_normalized_keypoint,
                                         int64_t intrinsics_size, int64_t landmark_size,
                                         bool same_camera,
                                         const RollingShutterInfo& rolling_shutter_info,
                                         const Eigen::Vector2d& keypoint,
                                         const geometry_toolbox::DistortionLUTBase* distortion_lut,
                                         double inverse_sigma);

  void GetPointLandmark(const double* const* parameters, double* landmark_state) const override;
  Eigen::Vector2d ComputeProjectionAndJacobians(const double* const* parameters,
                                                double** jacobians) const override;

  Eigen::Vector2d base_normalized_keypoint;
  int64_t landmark_size;
  bool same_camera;
};

class LandmarkInDifferentMapVisualReprojectionError : public ceres::CostFunction {
 public:
  // Fatal unless sigma > 0.
  LandmarkInDifferentMapVisualReprojectionError(
      const Eigen::Vector2d& keypoint, int64_t intrinsics_size,
      const RollingShutterInfo& rolling_shutter_info,
      const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma);

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Vector2d keypoint_;
  double inverse_sigma_;
  int64_t intrinsics_size_;
  RollingShutterInfo rolling_shutter_info_;
  const geometry_toolbox::DistortionLUTBase* distortion_lut_;
};

class VisualLocalReprojectionErrorMultiMapBase : public VisualLocalReprojectionErrorBase {
 public:
  using VisualLocalReprojectionErrorBase::VisualLocalReprojectionErrorBase;

 protected:
  bool EvaluateMultiMap(const VisualBlockLayout& layout, bool same_camera,
                        double const* const* parameters, double* residuals,
                        double** jacobians) const;
};

class VisualLocalReprojectionErrorMultiMapSameCamera
    : public VisualLocalReprojectionErrorMultiMapBase {
 public:
  VisualLocalReprojectionErrorMultiMapSameCamera(
      const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint,
      int64_t intrinsics_size, int64_t landmark_size,
      const RollingShutterInfo& rolling_shutter_info,
      const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;
};

class VisualLocalReprojectionErrorMultiMapDifferentCamera
    : public VisualLocalReprojectionErrorMultiMapBase {
 public:
  VisualLocalReprojectionErrorMultiMapDifferentCamera(
      const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint,
      int64_t intrinsics_size, int64_t landmark_size,
      const RollingShutterInfo& rolling_shutter_info,
      const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_MULTIMAP_VISUAL_REPROJECTION_ERROR_H_
