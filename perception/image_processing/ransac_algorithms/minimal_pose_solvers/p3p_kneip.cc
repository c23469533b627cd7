/*
 * Finds the camera poses that map three points onto three image points. It builds one frame from
 * two of the bearings and one from the map points, reduces the problem to a quartic in the cosine
 * of one angle, and turns each root into a rotation and translation. Candidates with a point
 * behind the camera or non-finite values are dropped. The intermediate frames, roots and matrices
 * are kept in members that each call overwrites, so concurrent calls need separate objects.
 */
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/p3p_kneip.h"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "base/logging/logging.h"
#include "base/polynomial_toolbox/polynomial_toolbox.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/pose_hypothesis.h"

namespace minimal_pose_solvers {
namespace {

// A zero vector comes back unchanged instead of being divided by zero, while a NaN norm is not
// equal to zero and so spreads into the result.
Eigen::Vector3d NormalizedOrSelf(const Eigen::Vector3d& v) {
  const double n = v.norm();
  return n == 0.0 ? v : Eigen::Vector3d(v / n);
}

// Rows e1, e2, e3 of the intermediate camera frame of f1, f2.
Eigen::Matrix3d IntermediateCameraFrame(const Eigen::Vector3d& f1, const Eigen::Vector3d& f2) {
  // In this frame f1 is (1, 0, 0) and f2 has no z part. If the two bearings are parallel, e3 and
  // the second row are zero, so the third bearing gets z = 0 and ComputePoses gives up.
  const Eigen::Vector3d e3 = NormalizedOrSelf(f1.cross(f2));
  Eigen::Matrix3d T;
  T.row(0) = f1.transpose();
  T.row(1) = e3.cross(f1).transpose();
  T.row(2) = e3.transpose();
  return T;
}

}  // namespace

// The image points lie on the plane z = 1, so they must be normalized coordinates, not pixels.
// Returns the number of poses stored, 0 if there is none.
int P3PKneip::ComputePoses(const Eigen::Vector2d* x1, const Eigen::Vector2d* x2,
                           const Eigen::Vector2d* x3, const Eigen::Vector3d* X1,
                           const Eigen::Vector3d* X2, const Eigen::Vector3d* X3,
                           std::vector<std::vector<double>>* G_poses) {
  CHECK_NOTNULL(x1);
  CHECK_NOTNULL(x2);
  CHECK_NOTNULL(x3);
  CHECK_NOTNULL(X1);
  CHECK_NOTNULL(X2);
  CHECK_NOTNULL(X3);
  CHECK_NOTNULL(G_poses);
  // Cleared before the early returns, so a refused sample leaves no poses of an earlier call
  // behind.
  G_poses->clear();
  // P1 and P2 are copies because they may be swapped below; P3 never is.
  Eigen::Vector3d P1 = *X1, P2 = *X2;
  const Eigen::Vector3d& P3 = *X3;

  if ((P2 - P1).cross(P3 - P1).squaredNorm() == 0.0) return 0;

  f1_ = NormalizedOrSelf(Eigen::Vector3d(x1->x(), x1->y(), 1.0));
  f2_ = NormalizedOrSelf(Eigen::Vector3d(x2->x(), x2->y(), 1.0));
  f3_ = NormalizedOrSelf(Eigen::Vector3d(x3->x(), x3->y(), 1.0));

  T_ = IntermediateCameraFrame(f1_, f2_);
  Eigen::Vector3d f3p = T_ * f3_;
  if (f3p.z() == 0.0) return 0;
  // Swapping the first two bearings reverses e3, so a z of 0.2 becomes -0.2. The points must be
  // swapped along with them to keep each ray with its point. With z negative, the angle theta lies
  // in [0, pi] and its sine can be taken as non-negative.
  if (f3p.z() > 0.0) {
    std::swap(f1_, f2_);
    std::swap(P1, P2);
    T_ = IntermediateCameraFrame(f1_, f2_);
    f3p = T_ * f3_;
  }

  // Frame with its origin at P1, its x axis towards P2 and P3 in the half plane y > 0. For P1 =
  // (0, 0, 0), P2 = (2, 0, 0), P3 = (1, 0, 3) this gives p1 = 1 and p2 = 3.
  const Eigen::Vector3d m1 = NormalizedOrSelf(P2 - P1);
  const Eigen::Vector3d m3 = NormalizedOrSelf(m1.cross(P3 - P1));
  N_.row(0) = m1.transpose();
  N_.row(1) = m3.cross(m1).transpose();
  N_.row(2) = m3.transpose();
  const Eigen::Vector3d P3p = N_ * (P3 - P1);
  const double p1 = P3p.x(), p2 = P3p.y();

  const double d12 = (P2 - P1).norm();
  const double cos_beta = f1_.dot(f2_);
  // Cotangent of the angle between the two bearings: a cosine of 0.6 gives sqrt(1 / 0.64 - 1) =
  // 0.75. The root loses the sign, so it is restored from the cosine.
  double b = std::sqrt(1.0 / (1.0 - cos_beta * cos_beta) - 1.0);
  if (cos_beta < 0.0) b = -b;
  const double phi1 = f3p.x() / f3p.z();
  const double phi2 = f3p.y() / f3p.z();

  const double p1_2 = p1 * p1, p1_3 = p1_2 * p1, p1_4 = p1_3 * p1;
  const double p2_2 = p2 * p2, p2_3 = p2_2 * p2, p2_4 = p2_3 * p2;
  const double d12_2 = d12 * d12, b_2 = b * b;
  const double phi1_2 = phi1 * phi1, phi2_2 = phi2 * phi2;

  const double a4 = -phi2_2 * p2_4 - p2_4 * phi1_2 - p2_4;
  const double a3 = 2 * p2_3 * d12 * b + 2 * phi2_2 * p2_3 * d12 * b - 2 * phi2 * p2_3 * phi1 * d12;
  const double a2 = -phi2_2 * p2_2 * p1_2 - phi2_2 * p2_2 * d12_2 * b_2 - phi2_2 * p2_2 * d12_2 +
                    phi2_2 * p2_4 + p2_4 * phi1_2 + 2 * p1 * p2_2 * d12 +
                    2 * phi1 * phi2 * p1 * p2_2 * d12 * b - p2_2 * p1_2 * phi1_2 +
                    2 * p1 * p2_2 * phi2_2 * d12 - p2_2 * d12_2 * b_2 - 2 * p1_2 * p2_2;
  const double a1 = 2 * p1_2 * p2 * d12 * b + 2 * phi2 * p2_3 * phi1 * d12 -
                    2 * phi2_2 * p2_3 * d12 * b - 2 * p1 * p2 * d12_2 * b;
  const double a0 = -2 * phi2 * p2_2 * phi1 * p1 * d12 * b + phi2_2 * p2_2 * d12_2 +
                    2 * p1_3 * d12 - p1_2 * d12_2 + phi2_2 * p2_2 * p1_2 - p1_4 -
                    2 * phi2_2 * p2_2 * p1 * d12 + p2_2 * phi1_2 * p1_2 +
                    phi2_2 * p2_2 * d12_2 * b_2;

  const int num_roots = polynomial_toolbox::SolveQuartic<double>(a4, a3, a2, a1, a0, roots_);

  d12_Nt_ = d12 * N_.transpose();
  for (int i = 0; i < num_roots; ++i) {
    const double c = roots_[i];
    // A root outside [-1, 1] is no cosine: 1.2 gives sqrt(-0.44), a NaN that reaches the depths
    // and discards the candidate below.
    const double sin_theta = std::sqrt(1.0 - c * c);
    const double cot_alpha =
        (-phi1 * p1 / phi2 - c * p2 + d12 * b) / (-phi1 * c * p2 / phi2 + p1 - d12);
    // Alpha is taken in [0, pi], so its sine is not negative and the cosine carries the sign: a
    // cotangent of -0.75 gives 0.8 and -0.6.
    const double sin_alpha = std::sqrt(1.0 / (cot_alpha * cot_alpha + 1.0));
    double cos_alpha = std::sqrt(1.0 - sin_alpha * sin_alpha);
    if (cot_alpha < 0.0) cos_alpha = -cos_alpha;

    const double scale = sin_alpha * b + cos_alpha;
    // Holds the camera centre in map coordinates up to the rotation step, and the translation -R C
    // after it.
    C_or_t_ = P1 + d12_Nt_ * (Eigen::Vector3d(cos_alpha, sin_alpha * c, sin_alpha * sin_theta) *
                              scale);
    Q_ << -cos_alpha, -sin_alpha * c, -sin_alpha * sin_theta,  //
        sin_alpha, -cos_alpha * c, -cos_alpha * sin_theta,     //
        0.0, -sin_theta, c;
    // Chains map axes to point frame, to bearing frame, to camera axes, so R takes map directions
    // into the camera.
    const Eigen::Matrix3d R = T_.transpose() * Q_ * N_;
    C_or_t_ = -R * C_or_t_;

    // Written as "not > 0" so that a non-finite depth (an unguarded division above on
    // degenerate input) also discards the candidate.
    const double z1 = R.row(2).dot(P1) + C_or_t_.z();
    const double z2 = R.row(2).dot(P2) + C_or_t_.z();
    const double z3 = R.row(2).dot(P3) + C_or_t_.z();
    if (!(z1 > 0.0) || !(z2 > 0.0) || !(z3 > 0.0)) continue;
    // Positive infinity passes the sign test above, so finiteness is tested separately.
    if (!std::isfinite(z1) || !std::isfinite(z2) || !std::isfinite(z3)) continue;
    if (!R.allFinite() || !C_or_t_.allFinite()) continue;

    G_poses->push_back(PoseToHypothesis(R, C_or_t_));
  }
  return static_cast<int>(G_poses->size());
}

}  // namespace minimal_pose_solvers
