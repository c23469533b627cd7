/*
 * Tests the single hypothesis R against each valid correspondence by comparing cosines, filling
 * one flag per point and a packed list of inlier cosines in one pass.
 */
#include "perception/image_processing/ransac_algorithms/zero_point_ransac/zero_point_ransac.h"

#include <algorithm>
#include <cmath>

#include "base/logging/logging.h"

namespace zero_point_ransac {

int ZeroPointRansac(const Eigen::Matrix2Xd& points_1, const Eigen::Matrix2Xd& points_2,
                    const std::vector<unsigned char>& is_valid_measurement,
                    const Eigen::Matrix3d& R, std::vector<unsigned char>* inliers,
                    std::vector<double>* inliers_cos_angle_error, double threshold_degrees) {
  CHECK_NOTNULL(inliers);
  CHECK_NOTNULL(inliers_cos_angle_error);
  const size_t points_number = is_valid_measurement.size();
  CHECK(points_1.cols() == points_number);
  CHECK(points_2.cols() == points_number);
  // The cosine falls as the angle grows, so the loop needs no acos: 0.9 degrees gives about
  // 0.999877 and larger cosines pass. A threshold of 0 gives 1, which no clamped cosine exceeds.
  const double min_cosine = std::cos(threshold_degrees * 0.017453292519943295);
  inliers->assign(points_number, 0);
  // Room for every point before writing, so that an unsized output is never overrun.
  inliers_cos_angle_error->resize(points_number);
  int num_inliers = 0;
  for (size_t k = 0; k < points_number; ++k) {
    if (!is_valid_measurement[k]) continue;
    const Eigen::Vector3d b1 = Eigen::Vector3d(points_1(0, k), points_1(1, k), 1.0).normalized();
    const Eigen::Vector3d b2 = Eigen::Vector3d(points_2(0, k), points_2(1, k), 1.0).normalized();
    // Rounding can push the dot product of two unit vectors past 1; the clamp keeps the stored
    // value inside the domain of acos.
    const double cosine = std::min(1.0, std::max(-1.0, (R * b1).dot(b2)));
    if (cosine > min_cosine) {
      (*inliers)[k] = 1;
      (*inliers_cos_angle_error)[num_inliers++] = cosine;
    }
  }
  inliers_cos_angle_error->resize(num_inliers);
  return num_inliers;
}

}  // namespace zero_point_ransac
