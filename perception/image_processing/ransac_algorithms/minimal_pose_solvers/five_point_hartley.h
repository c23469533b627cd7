#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_FIVE_POINT_HARTLEY_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_FIVE_POINT_HARTLEY_H_

// Essential matrices from five correspondences by hidden-variable elimination.
//
//   minimal_pose_solvers::FivePointHartley solver;
//   std::vector<const double*> correspondences;   // each (a, b, c, d); the first five are used
//   std::vector<Eigen::Matrix3d> essential_matrices;
//   int n = solver.ComputeEssentialMatrices(correspondences, &essential_matrices);
//
// Every returned E satisfies (a, b, 1) E (c, d, 1)^T = 0 for the five correspondences. The null
// space of the 5 x 9 epipolar system (Gauss-Jordan on its last five columns) is spanned by
// B0..B3; with E = z B0 + x B1 + y B2 + B3 the ten cubic constraints (det E = 0 and
// 2 E E^T E - trace(E E^T) E = 0) are linear in the ten monomials of x, y up to degree three with
// coefficients polynomial in z. A fixed elimination reduces them to a 3 x 3 matrix polynomial
// B(z) with B(z) (1, x, y)^T = 0; the real roots of det B(z) (degree 10, within +-256) each give
// one E (not normalised: the coefficient of B3 is 1). The list is cleared; the count is returned.
// Degenerate samples give no or meaningless matrices; callers test them on further data. The
// object is working storage for one call at a time.

#include <vector>

#include <Eigen/Core>

namespace minimal_pose_solvers {

class FivePointHartley {
 public:
  int ComputeEssentialMatrices(const std::vector<const double*>& correspondences,
                               std::vector<Eigen::Matrix3d>* essential_matrices);

 private:
  using Matrix10d = Eigen::Matrix<double, 10, 10>;
  void ComputeNullSpace(const std::vector<const double*>& correspondences,
                        Eigen::Matrix<double, 5, 9>* M_ptr);
  void ExpandConstraints();
  void Eliminate();
  void ComputeDeterminantPolynomial();
  void BackSubstitute(double z, Eigen::Matrix3d* C_ptr,
                      std::vector<Eigen::Matrix3d>* essential_matrices) const;
  Eigen::Matrix3d Polish(double x, double y, double z) const;

  Matrix10d C_[5];
  Eigen::Matrix3d B_[4];
  double coefficients_[11] = {};
  double z_scale_ = 1.0;
  std::vector<double> roots_;
};

}  // namespace minimal_pose_solvers

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_MINIMAL_POSE_SOLVERS_FIVE_POINT_HARTLEY_H_
