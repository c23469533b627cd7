#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_IS_EPIPOLAR_INLIER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_IS_EPIPOLAR_INLIER_H_

// Whether a correspondence point_1 <-> point_2 (homogeneous, usually (x, y, 1)) agrees with the
// epipolar matrix M (point_2^T M point_1 = 0): its squared Sampson distance
//   e^2 / (|(M^T point_2)_xy|^2 + |(M point_1)_xy|^2),  e = point_2^T M point_1,
// is below `threshold` (squared units of the point coordinates). Computed as
// e^2 < threshold * D, so a zero denominator, a threshold <= 0 or any NaN gives false. The two
// points are not interchangeable: swapping them tests against M^T.

#include <Eigen/Core>

namespace visual_inertial_optimization {

bool IsEpipolarInlier(const Eigen::Vector3d& point_1, const Eigen::Vector3d& point_2,
                      const Eigen::Matrix3d& epipolar_matrix, double threshold);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_IS_EPIPOLAR_INLIER_H_
