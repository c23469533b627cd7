#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/two_point_plus_gravity.h"

#include <cmath>

#include "base/logging/logging.h"
#include "base/polynomial_toolbox/polynomial_toolbox.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/pose_hypothesis.h"

namespace minimal_pose_solvers {

void SolveTwoPointPlusGravity(const Eigen::Vector3d& f1, const Eigen::Vector3d& f2,
                              const Eigen::Vector3d& X1, const Eigen::Vector3d& X2,
                              std::vector<std::vector<double>>* C2_T_G_solutions) {
  CHECK_NOTNULL(C2_T_G_solutions);
  C2_T_G_solutions->clear();
  const Eigen::Vector3d D = X1 - X2;
  if (std::abs(f1.z()) < 1e-8 || std::abs(f2.z()) < 1e-8) {
    LOG(WARNING) << "Input rays are ill conditioned.";
    return;
  }
  const double o = f2.z() / f1.z();
  const double t = D.z() / f1.z();
  const double u = f1.dot(f2);
  double roots[2];
  const int num_roots = polynomial_toolbox::SolveQuadratic<double>(
      o * o - 2.0 * o * u + 1.0, 2.0 * t * (o - u), t * t - D.squaredNorm(), roots);
  for (int i = 0; i < num_roots; ++i) {
    const double lambda = roots[i];
    const double mu = t + lambda * o;
    // A zero depth puts a map point at the camera centre; it arises when both datums share one
    // bearing and one map point and rounding keeps the quadratic from vanishing. Written so that
    // a NaN depth is skipped too.
    if (!(lambda > 0.0) || !(mu > 0.0)) continue;
    const Eigen::Vector3d E = mu * f1;
    const Eigen::Vector3d v = E - lambda * f2;
    double s = D.x() * v.y() - D.y() * v.x();
    double c = D.x() * v.x() + D.y() * v.y();
    const double length = std::hypot(s, c);
    if (length > 0.0) {
      s /= length;
      c /= length;
    }
    Eigen::Matrix3d R;
    R << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
    const Eigen::Vector3d translation = E - R * X1;
    C2_T_G_solutions->push_back(PoseToHypothesis(R, translation));
  }
}

namespace {

// Rotation taking g onto (0, 0, 1), well conditioned only for g.z well above -1.
Eigen::Matrix3d AligningRotationUpperHemisphere(const Eigen::Vector3d& g) {
  const double a = g.x(), b = g.y(), c = g.z();
  const double k = 1.0 / (c + 1.0);
  Eigen::Matrix3d R;
  R << 1.0 - a * a * k, -a * b * k, -a,  //
      -a * b * k, 1.0 - b * b * k, -b,   //
      a, b, 1.0 - (a * a + b * b) * k;
  return R;
}

}  // namespace

Eigen::Matrix3d GravityAligningRotation(const Eigen::Vector3d& g) {
  const double squared_norm_of_vector = g.squaredNorm();
  CHECK(std::abs(squared_norm_of_vector - 1.) < 1e-6)
      << "The gravity vector used for this function must have norm = 1,"
      << " its current norm is " << std::sqrt(squared_norm_of_vector)
      << " from values: " << g.transpose();
  if (g.z() >= 0.0) return AligningRotationUpperHemisphere(g);
  // Pointing down the formula divides by nearly zero; a half turn about x first brings g into
  // the upper hemisphere.
  const Eigen::Matrix3d half_turn_x = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
  return AligningRotationUpperHemisphere(half_turn_x * g) * half_turn_x;
}

}  // namespace minimal_pose_solvers
