/*
 * Finds the 3D position of a feature from its normalised image coordinates in two or more views.
 * The pose-based entry points turn body poses and camera extrinsics into transforms from the first
 * camera to each view. The multi-view solver takes a starting depth from the pair with the widest
 * baseline and refines direction and inverse depth by Gauss-Newton over all views. The two-view
 * solver is closed-form and can be used alone. Failure is reported by returning false, with the
 * outputs not written; null outputs and inconsistent sizes are fatal.
 */
#include "base/geometry_toolbox/triangulation_toolbox.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace triangulation_toolbox {

using geometry_toolbox::QuaternionToRotationMatrix;

// With R = C1_R_C2 and t = C1_p_C2, matching rays satisfy x1^T * E * x2 = 0. E scales with the
// length of t.
Eigen::Matrix3d ComputeEssentialMatrix(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  return geometry_toolbox::SkewSymmetricMatrix(t) * R;
}

// As used here, a pose holds the rotation from global to body, then the body position in global,
// while I_T_C holds the rotation from camera to body, then the camera position in the body. The
// result is expressed in camera camera_indices[0] mounted on anchor_pose, which need not be one of
// the poses.
bool TriangulateFeatureFromPoses(const AlignedVector<Eigen::Vector2d>& measurements,
                                 const AlignedVector<Vector7d>& poses, const Vector7d& anchor_pose,
                                 const AlignedVector<Vector7d>& I_T_C,
                                 const std::vector<int>& camera_indices,
                                 Eigen::Vector4d* homogeneous_point_in_camera_frame,
                                 double* point_inverse_depth_in_camera_frame) {
  CHECK_NOTNULL(homogeneous_point_in_camera_frame);
  CHECK_NOTNULL(point_inverse_depth_in_camera_frame);
  CHECK_EQ(measurements.size(), poses.size());
  CHECK_EQ(camera_indices.size(), poses.size());
  // This also keeps the dereferences of the minimum and maximum below off an empty range.
  if (measurements.size() < 2) return false;
  const auto min_max_iterators = std::minmax_element(camera_indices.begin(), camera_indices.end());
  CHECK(*min_max_iterators.first >= 0) << "Found an invalid camera index that is less than zero.";
  CHECK(*min_max_iterators.second < static_cast<int>(I_T_C.size()))
      << "Found an invalid camera index which indexes outside of the given I_T_C vector.";

  // Per-thread scratch: a call per feature per frame would otherwise allocate four arrays.
  struct Scratch {
    AlignedVector<Eigen::Matrix3d> C_R_I, Ci_R_C1;
    AlignedVector<Eigen::Vector3d> C_p_I, Ci_p_C1;
  };
  thread_local Scratch scratch;
  AlignedVector<Eigen::Matrix3d>& C_R_I = scratch.C_R_I;
  AlignedVector<Eigen::Vector3d>& C_p_I = scratch.C_p_I;
  // The scratch arrays keep their capacity between calls; the loops overwrite every element, so no
  // value from an earlier call survives.
  C_R_I.resize(I_T_C.size());
  C_p_I.resize(I_T_C.size());
  for (size_t k = 0; k < I_T_C.size(); ++k) {
    C_R_I[k] = QuaternionToRotationMatrix(I_T_C[k].head<4>()).transpose();
    C_p_I[k] = -C_R_I[k] * I_T_C[k].tail<3>();
  }
  const int c0 = camera_indices[0];
  const Eigen::Matrix3d R_a = QuaternionToRotationMatrix(anchor_pose.head<4>());
  const Eigen::Matrix3d G_R_C1 = (C_R_I[c0] * R_a).transpose();
  // Camera centre in global: the body position plus the camera offset turned from body to global
  // by R_a^T.
  const Eigen::Vector3d G_p_C1 = anchor_pose.tail<3>() + R_a.transpose() * I_T_C[c0].tail<3>();

  AlignedVector<Eigen::Matrix3d>& Ci_R_C1 = scratch.Ci_R_C1;
  AlignedVector<Eigen::Vector3d>& Ci_p_C1 = scratch.Ci_p_C1;
  Ci_R_C1.resize(measurements.size());
  Ci_p_C1.resize(measurements.size());
  for (size_t j = 0; j < measurements.size(); ++j) {
    const int c = camera_indices[j];
    const Eigen::Matrix3d Ci_R_G = C_R_I[c] * QuaternionToRotationMatrix(poses[j].head<4>());
    Ci_R_C1[j] = Ci_R_G * G_R_C1;
    // The origin of the first camera goes from global to body j and then into its camera. If the
    // anchor equals poses[0], view 0 gets the identity and a zero translation, up to rounding.
    Ci_p_C1[j] = Ci_R_G * (G_p_C1 - poses[j].tail<3>()) + C_p_I[c];
  }
  return TriangulateFeatureInFirstCamera(measurements, Ci_p_C1, Ci_R_C1,
                                         homogeneous_point_in_camera_frame,
                                         point_inverse_depth_in_camera_frame);
}

bool TriangulateFeatureFromPoses(const AlignedVector<Eigen::Vector2d>& measurements,
                                 const AlignedVector<Vector7d>& poses,
                                 const AlignedVector<Vector7d>& I_T_C,
                                 const std::vector<int>& camera_indices,
                                 Eigen::Vector4d* homogeneous_point_in_camera_frame,
                                 double* point_inverse_depth_in_camera_frame) {
  // Tested before poses[0] is read, and so also before the size checks of the other overload.
  if (poses.size() < 2) return false;
  return TriangulateFeatureFromPoses(measurements, poses, poses[0], I_T_C, camera_indices,
                                     homogeneous_point_in_camera_frame,
                                     point_inverse_depth_in_camera_frame);
}

bool TriangulateFeatureInFirstCamera(const AlignedVector<Eigen::Vector2d>& measurements,
                                     const AlignedVector<Eigen::Vector3d>& Ci_p_C1_vector,
                                     const AlignedVector<Eigen::Matrix3d>& Ci_R_C1_vector,
                                     Eigen::Vector4d* point_in_camera_frame,
                                     double* point_inverse_depth_in_camera_frame) {
  CHECK_NOTNULL(point_in_camera_frame);
  CHECK_NOTNULL(point_inverse_depth_in_camera_frame);
  CHECK_EQ(measurements.size(), Ci_p_C1_vector.size());
  CHECK_EQ(measurements.size(), Ci_R_C1_vector.size());
  const size_t n = measurements.size();
  if (n < 2) return false;

  // The view with the widest baseline gives the initial depth.
  size_t a = 1;
  // The length of Ci_p_C1 is the distance between the two camera centres, whatever the rotation.
  // View 0 is left out because its measurement is the other half of the pair.
  for (size_t i = 2; i < n; ++i) {
    if (Ci_p_C1_vector[i].squaredNorm() > Ci_p_C1_vector[a].squaredNorm()) a = i;
  }
  // Inverse depth 0.5, a depth of 2, is the start when the two-view solution fails or its depth is
  // not above 0.003.
  double rho = 0.5;
  Eigen::Vector3d C1_p_f;
  const Eigen::Matrix3d C1_R_Ca = Ci_R_C1_vector[a].transpose();
  if (TriangulateFromTwoViews(C1_R_Ca, -C1_R_Ca * Ci_p_C1_vector[a], measurements[0],
                              measurements[a], &C1_p_f) &&
      C1_p_f(2) > 0.003) {
    rho = 1.0 / C1_p_f(2);
  }

  // The unknowns are x/z, y/z and 1/z in the first camera. Distant points then have a third
  // component near 0 instead of a huge depth.
  Eigen::Vector3d theta(measurements[0](0), measurements[0](1), rho);
  double step_norm = 0.0;
  double worst = 0.0;
  // step_norm starts at 0, so the first pass needs its own condition. A NaN step ends the loop
  // too, as its comparison is false.
  for (int iteration = 0; iteration < 10 && (iteration == 0 || step_norm > 1e-4); ++iteration) {
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    worst = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const Eigen::Matrix3d& R = Ci_R_C1_vector[i];
      const Eigen::Vector3d& p = Ci_p_C1_vector[i];
      // This is the point in camera i multiplied by the inverse depth; the factor cancels in the
      // division by X(2).
      const Eigen::Vector3d X = R * Eigen::Vector3d(theta(0), theta(1), 1.0) + p * theta(2);
      const double b = 1.0 / X(2);
      const Eigen::Vector2d r = Eigen::Vector2d(b * X(0), b * X(1)) - measurements[i];
      Eigen::Matrix<double, 2, 3> J_proj;
      J_proj << b, 0.0, -X(0) * b * b, 0.0, b, -X(1) * b * b;
      Eigen::Matrix3d J_point;
      // The columns are the derivatives of X with respect to the three unknowns: two columns of R,
      // then p.
      J_point << R.col(0), R.col(1), p;
      const Eigen::Matrix<double, 2, 3> J = J_proj * J_point;
      H += J.transpose() * J;
      g += J.transpose() * r;
      // The residual belongs to theta before this iteration's update. The step limit below keeps
      // the accepted theta within 1e-4 of the one measured.
      worst = std::max(worst, r.squaredNorm());
    }
    const Eigen::LLT<Eigen::Matrix3d> llt(H);
    // Without any baseline each p is zero, the third row and column of H vanish, and the
    // factorisation fails: depth cannot be observed.
    if (llt.info() != Eigen::Success) return false;
    const Eigen::Vector3d delta = llt.solve(g);
    theta -= delta;
    step_norm = delta.norm();
  }
  // Written so that NaN fails each test: Eigen's Cholesky does not flag NaN pivots.
  if (!(worst <= 0.8) || !(step_norm <= 1e-4) || !(theta(2) > 0.0) || !theta.allFinite()) {
    return false;
  }
  *point_in_camera_frame << theta(0), theta(1), 1.0, theta(2);
  *point_inverse_depth_in_camera_frame = theta(2);
  return true;
}

bool TriangulateFromTwoViews(const Eigen::Matrix3d& C1_R_C2, const Eigen::Vector3d& C1_p_C2,
                             const Eigen::Vector2d& measurement1,
                             const Eigen::Vector2d& measurement2, Eigen::Vector3d* C1_p_f) {
  CHECK_NOTNULL(C1_p_f);
  // homogeneous() appends the 1 that the solver relies on as third component.
  return TriangulateFromTwoViewsHomogeneous(C1_R_C2, C1_p_C2, measurement1.homogeneous(),
                                            measurement2.homogeneous(), C1_p_f);
}

// Shifts both image points slightly so that they meet the epipolar constraint, then intersects the
// two rays. The shifted points get 1 as third component, which matches f1 and f2 only if theirs is
// 1. Depth may come out negative; callers that need a point in front of the camera must test it.
bool TriangulateFromTwoViewsHomogeneous(const Eigen::Matrix3d& C1_R_C2,
                                        const Eigen::Vector3d& C1_p_C2, const Eigen::Vector3d& f1,
                                        const Eigen::Vector3d& f2, Eigen::Vector3d* C1_p_f) {
  CHECK_NOTNULL(C1_p_f);
  const Eigen::Matrix3d E = ComputeEssentialMatrix(C1_R_C2, C1_p_C2);
  const Eigen::Matrix2d E_tilde = E.topLeftCorner<2, 2>();
  Eigen::Vector2d l1 = (E * f2).head<2>();
  Eigen::Vector2d l2 = (E.transpose() * f1).head<2>();
  const double a = l1.dot(E_tilde * l2);
  const double b = 0.5 * (l1.squaredNorm() + l2.squaredNorm());
  // c is the epipolar error. For an exact match it is 0, so lambda is 0 and the points stay where
  // they are.
  const double c = f1.dot(E * f2);
  const double d2 = b * b - a * c;
  // A zero baseline makes E and therefore b zero and ends here.
  if (d2 < 1e-8) return false;
  const double d = std::sqrt(d2);
  if (std::abs(b + d) < 1e-8) return false;
  // Smaller root of a * lambda^2 - 2 * b * lambda + c = 0, the constraint after shifting by lambda
  // * l1 and lambda * l2. This form also works for a = 0, where it gives c / (2 * b).
  double lambda = c / (b + d);
  Eigen::Vector2d delta1 = lambda * l1;
  Eigen::Vector2d delta2 = lambda * l2;
  // The second step takes the line directions at the shifted points; both deltas must be computed
  // before l1 and l2 change.
  l1 -= E_tilde * delta2;
  l2 -= E_tilde.transpose() * delta1;
  const double s = l1.squaredNorm() + l2.squaredNorm();
  if (s < 1e-8) return false;
  lambda *= 2.0 * d / s;
  delta1 = lambda * l1;
  delta2 = lambda * l2;
  const Eigen::Vector3d x1(f1(0) - delta1(0), f1(1) - delta1(1), 1.0);
  const Eigen::Vector3d x2(f2(0) - delta2(0), f2(1) - delta2(1), 1.0);
  const Eigen::Vector3d z = x1.cross(C1_R_C2 * x2);
  const double z2 = z.squaredNorm();
  // Nearly parallel rays have no usable intersection. Otherwise the factor below is the depth
  // along x1: with C1_R_C2 = I, C1_p_C2 = (1, 0, 0), x1 = (0, 0, 1) and x2 = (-0.5, 0, 1), z = (0,
  // -0.5, 0) and E * x2 = (0, -1, 0), so it is 0.5 / 0.25 = 2.
  if (z2 < 1e-8) return false;
  *C1_p_f = x1 * (z.dot(E * x2)) / z2;
  return true;
}

}  // namespace triangulation_toolbox
