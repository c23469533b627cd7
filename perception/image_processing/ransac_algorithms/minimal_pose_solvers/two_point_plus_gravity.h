#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_TWO_POINT_PLUS_GRAVITY_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_TWO_POINT_PLUS_GRAVITY_H_

// Camera pose from two bearing/map-point pairs when both the camera frame C2 and the map frame G
// are gravity-aligned (z up), so only the yaw and the translation are unknown.
//
//   std::vector<std::vector<double>> C2_T_G_solutions;   // [R | t] row by row, x = R X + t
//   minimal_pose_solvers::SolveTwoPointPlusGravity(f1, f2, X1, X2, &C2_T_G_solutions);
//
// f1, f2 are unit bearings in C2. The list is cleared and receives up to two poses whose rays
// have positive depths. Rays nearly horizontal (|f.z| < 1e-8) are ill conditioned: a warning,
// no pose.

#include <vector>

#include <Eigen/Core>

namespace minimal_pose_solvers {

void SolveTwoPointPlusGravity(const Eigen::Vector3d& f1, const Eigen::Vector3d& f2,
                              const Eigen::Vector3d& X1, const Eigen::Vector3d& X2,
                              std::vector<std::vector<double>>* C2_T_G_solutions);

// The rotation that turns the unit vector g onto (0, 0, 1). Fatal unless |g|^2 is within 1e-6
// of 1.
Eigen::Matrix3d GravityAligningRotation(const Eigen::Vector3d& g);

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_TWO_POINT_PLUS_GRAVITY_H_
