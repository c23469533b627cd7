#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_STRUCTURE_BASED_RELOCALIZATION_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_STRUCTURE_BASED_RELOCALIZATION_H_

// The device pose in a map from 2-D/3-D correspondences (normalised image points against map
// points), estimated robustly and judged: is it good enough to count as a relocalisation?
//
//   std::vector<int> inliers;
//   geometry_toolbox::TypedTransformation<double> G_T_I;
//   bool refined;
//   bool accepted = localization::RunRansacAndEvaluateResults(
//       G_points, image_points, feature_ids, C_T_I, G_T_I_prior, options.verification_options,
//       /*use_fixed_number_of_iterations=*/false, &inliers, &G_T_I, &refined);
//
// A prior is a G_T_I_prior with a non-zero translation. With a prior and upright estimation the
// pose comes from two points plus the prior's gravity, otherwise from P3P. Inliers are reduced to
// one per feature id; acceptance needs k >= E inliers and either k >= 2E or k / N >= H, with
// (E, H) = (min_num_points, min_geom_inlier_ratio) with a prior and (20, 0.6) without. With a
// prior the estimate's gravity must also lie within gravity_direction_threshold_degrees of the
// prior's. Pure functions.

#include <cstdint>
#include <functional>
#include <vector>

#include "Eigen/Core"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

namespace localization {

// One camera's correspondences of a multi-camera query.
struct CameraCorrespondences {
  std::vector<int32_t> feature_ids;
  Eigen::Matrix2Xd normalized_measurements;  // 2 x N
  Eigen::Matrix3Xd G_p_landmarks;            // 3 x N
};

bool RunRansacAndEvaluateResults(const Eigen::Matrix3Xd& G_map_points,
                                 const Eigen::Matrix2Xd& image_points,
                                 const std::vector<int32_t>& feature_ids,
                                 const geometry_toolbox::TypedTransformation<double>& C_T_I,
                                 const geometry_toolbox::TypedTransformation<double>& G_T_I_prior,
                                 const loop_closure::LoopDetectorOptionsVerification& options,
                                 bool use_fixed_number_of_iterations,
                                 std::vector<int>* absolute_pose_inliers_ptr,
                                 geometry_toolbox::TypedTransformation<double>* G_T_I_ransac,
                                 bool* is_ransac_pose_refined);

// Several rigidly mounted cameras at once (I_T_C per camera, same order as the data). Needs at
// least 2 cameras. Hypotheses come from any three correspondences, across cameras; every
// correspondence is scored by the angle to its own camera's ray.
bool RunGeneralizedRansacAndEvaluateResults(
    const std::vector<CameraCorrespondences>& n_camera_sbr_data,
    const std::vector<geometry_toolbox::TypedTransformation<double>>& I_T_C_vector,
    const geometry_toolbox::TypedTransformation<double>& G_T_I_prior,
    const loop_closure::LoopDetectorOptionsVerification& options,
    bool use_fixed_number_of_iterations, std::vector<std::vector<int>>* per_camera_inliers_ptr,
    geometry_toolbox::TypedTransformation<double>* G_T_I_ransac, bool* is_ransac_pose_refined,
    bool* gravity_check_passed);

// Squared reprojection error on the normalised plane below sampson_error_threshold.
bool RunP3PRansac(const Eigen::Matrix2Xd& image_points, const Eigen::Matrix3Xd& G_map_points,
                  const loop_closure::LoopDetectorOptionsRansac& options,
                  bool use_fixed_number_of_iterations, Eigen::Matrix<double, 3, 4>* C_T_G,
                  std::vector<int>* inliers);
// `gravity`: the map's unit vertical in the camera frame. Angular threshold
// 1 - cos(atan(sqrt(sampson_error_threshold))).
bool RunTwoPointPlusGravityRansac(const Eigen::Matrix2Xd& image_points,
                                  const Eigen::Matrix3Xd& G_map_points,
                                  const Eigen::Vector3d& gravity,
                                  const loop_closure::LoopDetectorOptionsRansac& options,
                                  bool use_fixed_number_of_iterations,
                                  Eigen::Matrix<double, 3, 4>* C_T_G, std::vector<int>* inliers);
// `match_data`: 9 doubles per correspondence (bearing in I, camera centre in I, map point),
// borrowed during the run and given back unchanged. Same angular threshold as the two-point
// variant.
bool RunGeneralizedP3PRansac(std::vector<double>* match_data,
                             const loop_closure::LoopDetectorOptionsRansac& options,
                             bool use_fixed_number_of_iterations,
                             Eigen::Matrix<double, 3, 4>* G_T_I, std::vector<int>* inliers);

enum class InlierSelection { kKeepBest, kKeepFirst };

// One inlier per feature id (-1 ids are all kept). Keep-first keeps the first in walk order;
// keep-best keeps the smallest error (ties: the earlier) and sorts the result ascending.
void SelectInliersByFeatureId(InlierSelection mode, const std::vector<int>& ransac_inliers,
                              const std::vector<int32_t>& feature_ids,
                              const std::function<double(int)>& error,
                              std::vector<int>* selected);

// The angle between the map's vertical seen from the two device poses is below the threshold.
bool CheckGravityDirection(const geometry_toolbox::TypedTransformation<double>& G_T_I_prior,
                           const geometry_toolbox::TypedTransformation<double>& G_T_I_ransac,
                           double threshold_degrees);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_STRUCTURE_BASED_RELOCALIZATION_H_
