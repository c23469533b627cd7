#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_N_POINT_MLE_N_POINT_MLE_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_N_POINT_MLE_N_POINT_MLE_H_

// Covariance of a relative pose [R | t] (t known up to scale) from its inlier correspondences:
// the inverse Fisher information of the N-point maximum-likelihood problem at the given pose, the
// triangulated points marginalised out. No refinement runs.
//
//   Eigen::Matrix<double, 5, 5> covariance;   // over (small rotation, translation direction)
//   bool ok = ransac::ComputeRelativePoseCovariance(points_1, points_2, inliers, P, &covariance);
//
// P maps first-view points into the second view (x2 ~ R x1 + t). Image noise is
// --n_point_pixel_sigma on the normalised plane. False, covariance untouched, with 4 or fewer
// correspondences or when the information is singular or indefinite (points at infinity, no
// translation) or the result is not finite.

#include <vector>

#include <Eigen/Core>

#include "base/commandlineflags/commandlineflags.h"

DECLARE_double(n_point_pixel_sigma);
DECLARE_int32(max_inliers_MLE);

namespace n_point_mle {

bool ComputeCovariance(const Eigen::Matrix2Xd& points_1, const Eigen::Matrix2Xd& points_2,
                       const Eigen::Matrix<double, 3, 4>& P,
                       Eigen::Matrix<double, 5, 5>* covariance);

}  // namespace n_point_mle

namespace ransac {

bool ComputeRelativePoseCovariance(const Eigen::Matrix2Xd& points_1,
                                   const Eigen::Matrix2Xd& points_2,
                                   const std::vector<int>& input_inliers,
                                   const Eigen::Matrix<double, 3, 4>& P,
                                   Eigen::Matrix<double, 5, 5>* covariance);

}  // namespace ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_N_POINT_MLE_N_POINT_MLE_H_
