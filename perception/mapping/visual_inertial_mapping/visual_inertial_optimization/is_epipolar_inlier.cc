/*
 * Decides whether a point pair fits an epipolar matrix by comparing its squared algebraic error
 * with a scaled denominator, without any division.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/is_epipolar_inlier.h"

namespace visual_inertial_optimization {

bool IsEpipolarInlier(const Eigen::Vector3d& point_1, const Eigen::Vector3d& point_2,
                      const Eigen::Matrix3d& epipolar_matrix, double threshold) {
  const Eigen::Matrix3d& M = epipolar_matrix;
  double a[3], b[3];
  // a is M * point_1 and b is M^T * point_2; the denominator takes only their first two entries.
  for (int i = 0; i < 3; ++i) {
    a[i] = M(i, 0) * point_1(0) + M(i, 1) * point_1(1) + M(i, 2) * point_1(2);
    b[i] = M(0, i) * point_2(0) + M(1, i) * point_2(1) + M(2, i) * point_2(2);
  }
  const double e = point_2(0) * a[0] + (point_2(1) * a[1] + point_2(2) * a[2]);
  const double denominator = (b[0] * b[0] + b[1] * b[1]) + (a[0] * a[0] + a[1] * a[1]);
  return e * e < threshold * denominator;
}

}  // namespace visual_inertial_optimization
