#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_POSE_HYPOTHESIS_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_POSE_HYPOTHESIS_H_

// A 3x4 pose [R | t] as the 12-number RANSAC hypothesis, row by row (element (r, c) at 4 r + c).

#include <vector>

#include <Eigen/Core>

namespace minimal_pose_solvers {

inline std::vector<double> PoseToHypothesis(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  std::vector<double> h(12);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) h[4 * r + c] = R(r, c);
    h[4 * r + 3] = t(r);
  }
  return h;
}

inline Eigen::Matrix<double, 3, 4> HypothesisToPose(const std::vector<double>& h) {
  return Eigen::Map<const Eigen::Matrix<double, 3, 4, Eigen::RowMajor>>(h.data());
}

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_POSE_HYPOTHESIS_H_
