#ifndef TESTING_TRAJECTORY_MEASURES_H_
#define TESTING_TRAJECTORY_MEASURES_H_

// Measures of an estimated trajectory against the synthetic world's truth, for the odometry's
// end-to-end tests.
//
//   double ate = testing_odometry::AbsoluteTrajectoryError(estimated, truth, /*align=*/true);
//   testing_odometry::NeesAccumulator nees(15);
//   for (each run) nees.Add(error, covariance);
//   EXPECT_TRUE(nees.InConsistencyBand(0.95)) << nees.Mean();
//
// NEES: the normalised estimation error squared e^T P^-1 e. For a consistent estimator it is
// chi-square distributed with dim(e) degrees of freedom, so the mean over M independent runs lies,
// with the given probability, in the two-sided band of chi^2(dim * M) / M.

#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace testing_odometry {

using PositionVector = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// Root mean square of the position differences. With `align`, the estimate is first moved by the
// rotation about the world's z axis and the translation that fit it best to the truth (the four
// directions a visual-inertial odometry cannot observe). Dies on unequal or empty inputs.
double AbsoluteTrajectoryError(const PositionVector& estimated, const PositionVector& truth,
                               bool align);

// Root mean square of the position differences after the rotation and translation (SE(3)) that
// fit the estimate best to the truth. Dies on unequal or empty inputs.
double AbsoluteTrajectoryErrorSe3(const PositionVector& estimated, const PositionVector& truth);

// A trajectory as JPL orientations I_q_G (C(q) maps world vectors into the IMU frame) and IMU
// positions in the world.
struct Trajectory {
  std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> I_q_G;
  PositionVector G_p_I;
};

struct RelativePoseErrors {
  double translation_rms = 0.0;   // m
  double rotation_rms_deg = 0.0;  // deg
  int pairs = 0;
};

// Errors of the relative motions between each pose i and the first later pose j at least
// `distance` metres further along the true path, the translation taken in frame i (so free of
// the gauge). No pair (zeros) when the path is shorter. Dies on unequal inputs.
RelativePoseErrors RelativePoseError(const Trajectory& estimated, const Trajectory& truth,
                                     double distance);

// e^T P^-1 e; dies when P is not positive definite.
double Nees(const Eigen::VectorXd& error, const Eigen::MatrixXd& covariance);

// The two-sided band that the mean NEES of `runs` independent runs of dimension `dimension` falls
// into with `probability`.
std::pair<double, double> MeanNeesBand(int dimension, int runs, double probability);

class NeesAccumulator {
 public:
  explicit NeesAccumulator(int dimension) : dimension_(dimension) {}

  void Add(const Eigen::VectorXd& error, const Eigen::MatrixXd& covariance);
  int runs() const { return static_cast<int>(values_.size()); }
  double Mean() const;
  bool InConsistencyBand(double probability) const;

 private:
  int dimension_;
  std::vector<double> values_;
};

}  // namespace testing_odometry

#endif  // TESTING_TRAJECTORY_MEASURES_H_
