#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_FIVE_POINT_RELATIVE_POSE_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_FIVE_POINT_RELATIVE_POSE_H_

// Essential matrices and relative poses from five correspondences of normalised image points.
//
//   Eigen::Matrix2Xd x1(2, 5), x2(2, 5);   // column k: correspondence k in view 1 and view 2
//   std::vector<Eigen::Matrix3d> essential_matrices;
//   minimal_pose_solvers::PoseList poses;  // [R | t]: a view-1 point Y lies at R Y + t in view 2
//   bool ok = minimal_pose_solvers::SolveFivePointRelativePose(x1, x2, 5, &essential_matrices,
//                                                              &poses);
//
// A hidden-variable solver: the null space of the epipolar constraints is spanned by four
// essential-matrix candidates X, Y, Z, W; with E = x X + y Y + z Z + W the ten cubic
// constraints (2 E E^T E - trace(E E^T) E = 0 and det E = 0) are linear in the ten monomials of x
// and y of degree up to three, with coefficients that are polynomials in z. Eliminating the
// monomials of degree three (and x^2, y^2, x y) leaves a 3 x 3 matrix polynomial whose
// determinant, of degree 10, is det C(z) up to a constant; its real roots come from
// Jenkins-Traub, and each solution is polished on the ten constraints. Every root gives one E;
// of its four decompositions into [R | t] (|t| = 1) those that put all correspondences in front
// of both cameras are kept, each appended with its E.
//
// Both lists are appended to, never cleared. True when det C(z) has a real root, even if no
// candidate survived; false otherwise. Input is not checked: degenerate data gives no root or no
// candidate.

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace minimal_pose_solvers {

using PoseList = std::vector<Eigen::Matrix<double, 3, 4>,
                             Eigen::aligned_allocator<Eigen::Matrix<double, 3, 4>>>;

bool SolveFivePointRelativePose(const Eigen::Matrix2Xd& x1, const Eigen::Matrix2Xd& x2,
                                int num_points, std::vector<Eigen::Matrix3d>* essential_matrices,
                                PoseList* poses);

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_FIVE_POINT_RELATIVE_POSE_H_
