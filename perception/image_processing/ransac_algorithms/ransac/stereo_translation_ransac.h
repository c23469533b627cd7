#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RANSAC_STEREO_TRANSLATION_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RANSAC_STEREO_TRANSLATION_RANSAC_H_

// The translation of camera 0 between two times from points triangulated by a stereo pair, with
// the rotation R between the times known.
//
//   std::vector<ransac::StereoFeature> features = ...;   // is_valid: triangulated
//   int num_inliers = 0;
//   Eigen::Vector3d C1_t1_p_t2;
//   bool ok = ransac::StereoTranslationRansac(C0_T_C1, R, &random, num_valid, 4, criterion,
//                                             &features, &num_inliers, threshold, &C1_t1_p_t2);
//
// A point X (camera 0 at the first time) is predicted at x0 = R X + t in camera 0 at the second
// time and at x1 = R_e^T (x0 - p_e) in camera 1, (R_e, p_e) being the pose of camera 1 in camera
// 0. It supports t when its projection lies within `threshold` (normalised units) of its
// observation in every camera that sees it. On return is_valid marks the inliers of the best t.

#include <vector>

#include <Eigen/Core>

#include "base/generic/random_generator.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"

namespace ransac {

struct StereoFeature {
  int stereo_match_index = -1;
  int track_index = -1;
  bool is_valid = false;
  Eigen::Vector3d point = Eigen::Vector3d::Zero();  // camera 0, first time
  bool observed[2] = {false, false};                // by camera 0 / 1 at the second time
  Eigen::Vector2d observation[2] = {Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero()};
};

// Least-squares t from every observation of the valid features (two rows each); false with
// fewer than four rows or a singular system.
bool SolveStereoTranslation(const geometry_toolbox::TypedTransformation<double>& extrinsic,
                            const std::vector<StereoFeature>& features, const Eigen::Matrix3d& R,
                            Eigen::Vector3d* C1_t1_p_t2);

bool IsStereoInlier(const geometry_toolbox::TypedTransformation<double>& extrinsic,
                    const StereoFeature& feature, const Eigen::Matrix3d& R,
                    const Eigen::Vector3d& t, double threshold);

// num_valid must be the number of features with is_valid set. True when at least
// min_num_inliers features support the best translation.
bool StereoTranslationRansac(const geometry_toolbox::TypedTransformation<double>& extrinsic,
                             const Eigen::Matrix3d& R, generic::RandomGenerator* generator,
                             int num_valid, int min_num_inliers,
                             const RansacIterationCriterion& criterion,
                             std::vector<StereoFeature>* stereo_features_ptr, int* num_inliers,
                             double threshold, Eigen::Vector3d* C1_t1_p_t2);

}  // namespace ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RANSAC_STEREO_TRANSLATION_RANSAC_H_
