#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_P3P_KNEIP_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_P3P_KNEIP_H_

// Every camera pose consistent with three 2-D/3-D correspondences of one calibrated camera
// (Kneip's direct parametrisation: intermediate camera and world frames, a quartic in cos(theta),
// closed-form back-substitution).
//
//   minimal_pose_solvers::P3PKneip solver;
//   std::vector<std::vector<double>> G_poses;   // each [R | t] row by row: x_C = R X_G + t
//   int n = solver.ComputePoses(&x1, &x2, &x3, &X1, &X2, &X3, &G_poses);
//
// x1..x3 are points on the normalised image plane, X1..X3 map points. The list is cleared and
// receives at most four poses, each putting all three points strictly in front of the camera;
// the count is returned. Degenerate input (collinear map points, a third bearing in the plane of
// the first two, anything non-finite) gives 0. The object is working storage for one call at a
// time.

#include <vector>

#include <Eigen/Core>

namespace minimal_pose_solvers {

class P3PKneip {
 public:
  int ComputePoses(const Eigen::Vector2d* x1, const Eigen::Vector2d* x2, const Eigen::Vector2d* x3,
                   const Eigen::Vector3d* X1, const Eigen::Vector3d* X2, const Eigen::Vector3d* X3,
                   std::vector<std::vector<double>>* G_poses);

 private:
  Eigen::Matrix3d T_;
  Eigen::Matrix3d N_;
  Eigen::Matrix3d d12_Nt_;
  Eigen::Matrix3d Q_;
  double roots_[4];
  Eigen::Vector3d f1_, f2_, f3_;
  Eigen::Vector3d C_or_t_;
};

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_P3P_KNEIP_H_
