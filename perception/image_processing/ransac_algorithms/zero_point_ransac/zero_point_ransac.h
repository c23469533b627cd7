#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ZERO_POINT_RANSAC_ZERO_POINT_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ZERO_POINT_RANSAC_ZERO_POINT_RANSAC_H_

// The points whose image motion the known rotation R explains alone.
//
//   std::vector<unsigned char> inliers;
//   std::vector<double> cosines;
//   int n = zero_point_ransac::ZeroPointRansac(points_1, points_2, valid, R, &inliers,
//                                              &cosines, 0.9);   // threshold in degrees
//
// A valid point is an inlier when the angle between its second-frame ray and its rotated
// first-frame ray is below the threshold. inliers gets one flag per point; cosines gets the
// (clamped) cosine of every inlier, in point order, and ends up with exactly n entries whatever
// size it had before. There is no sampling: R is the only hypothesis.

#include <vector>

#include <Eigen/Core>

namespace zero_point_ransac {

int ZeroPointRansac(const Eigen::Matrix2Xd& points_1, const Eigen::Matrix2Xd& points_2,
                    const std::vector<unsigned char>& is_valid_measurement,
                    const Eigen::Matrix3d& R, std::vector<unsigned char>* inliers,
                    std::vector<double>* inliers_cos_angle_error, double threshold_degrees);

}  // namespace zero_point_ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ZERO_POINT_RANSAC_ZERO_POINT_RANSAC_H_
