#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_GP3P_LEE_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_GP3P_LEE_H_

// Pose of a rig of cameras from three rays (each possibly from another camera) and three map
// points.
//
//   std::vector<Eigen::Matrix<double, 3, 4>> G_T_B;   // x_G = R x_B + t
//   bool ok = minimal_pose_solvers::GP3PLee(f1, f2, f3, c1, c2, c3, X1, X2, X3, &G_T_B);
//
// fi is the unit bearing of ray i in the rig frame B, ci the centre of the camera that saw it
// (in B), Xi the map point (in G). The rays are taken as Pluecker lines; the depths along them
// follow from the three pairwise distances of the map points (three quadrics, eliminated to a
// degree-8 polynomial in the first depth, whose roots are searched in [0, 350]), and each depth
// triple gives a pose by a closed-form absolute orientation. Degenerate samples (collinear or
// repeated map points, parallel rays, two nearly equal rays from one centre) return false without
// touching the list or logging. If an absolute orientation fails, two warnings are logged, the
// list keeps only the poses completed before it, and the result is false. The list is appended
// to, not cleared.

#include <vector>

#include <Eigen/Core>

namespace minimal_pose_solvers {

using PoseMatrix = Eigen::Matrix<double, 3, 4>;

bool GP3PLee(const Eigen::Vector3d& f1, const Eigen::Vector3d& f2, const Eigen::Vector3d& f3,
             const Eigen::Vector3d& c1, const Eigen::Vector3d& c2, const Eigen::Vector3d& c3,
             const Eigen::Vector3d& X1, const Eigen::Vector3d& X2, const Eigen::Vector3d& X3,
             std::vector<PoseMatrix>* G_T_B);

// Rows (1, 2), (1, 3), (2, 3) of |p_i + l_i f_i - p_j - l_j f_j|^2 = D_ij^2, with columns the
// coefficients of l_i^2, l_i l_j, l_i, l_j^2, l_j, 1 (the squared-depth ones are taken as 1).
// Appends the depth triples with l1 in [0, 350] and l2, l3 not negative; true when it appended.
bool ComputeDepthsE3Q3(const Eigen::Matrix<double, 3, 6>& K, std::vector<Eigen::Vector3d>* lambdas);

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_GP3P_LEE_H_
