/*
 * Compares estimated orientations, velocities and positions with the truth, in small functions
 * that keep no state. The gravity and velocity errors work on vectors turned into the IMU frame,
 * where a yaw of the global frame cancels, while GaugeOf finds that yaw and the shift from one
 * reference pose so that other true states can be moved into the estimate's frame.
 */
#include "testing/trajectory_evaluation.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace testing_vio {
namespace {

constexpr double kDegreesPerRadian = 180.0 / M_PI;

Eigen::Matrix3d C(const Eigen::Vector4d& q) { return geometry_toolbox::QuaternionToRotationMatrix(q); }

double AngleDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Rounding can push the dot product just past 1, where acos gives NaN.
  const double c = std::max(-1.0, std::min(1.0, a.normalized().dot(b.normalized())));
  return std::acos(c) * kDegreesPerRadian;
}

}  // namespace

double GravityDirectionErrorDeg(const Eigen::Vector4d& I_q_G_estimate,
                                const Eigen::Vector4d& I_q_G_truth) {
  return AngleDeg(C(I_q_G_estimate) * Eigen::Vector3d::UnitZ(), C(I_q_G_truth) * Eigen::Vector3d::UnitZ());
}

double BodyVelocityError(const Eigen::Vector4d& I_q_G_estimate, const Eigen::Vector3d& G_v_estimate,
                         const Eigen::Vector4d& I_q_G_truth, const Eigen::Vector3d& G_v_truth) {
  return (C(I_q_G_estimate) * G_v_estimate - C(I_q_G_truth) * G_v_truth).norm();
}

Eigen::Vector4d YawGauge::Orientation(const Eigen::Vector4d& I_q_G_true) const {
  // I_R_Gest = I_R_Gtrue * Gtrue_R_Gest = C(q) R^T.
  return geometry_toolbox::RotationMatrixToQuaternion(C(I_q_G_true) * R.transpose());
}

YawGauge GaugeOf(const Eigen::Vector4d& I_q_G_estimate, const Eigen::Vector3d& G_p_estimate,
                 const Eigen::Vector4d& I_q_G_truth, const Eigen::Vector3d& G_p_truth) {
  // Gest_R_Gtrue = Gest_R_I * I_R_Gtrue, reduced to its rotation about z.
  const Eigen::Matrix3d M = C(I_q_G_estimate).transpose() * C(I_q_G_truth);
  // For a pure yaw the arguments are 2 sin and 2 cos of it; with some tilt left in M this is the
  // yaw whose rotation lies closest to M.
  const double yaw = std::atan2(M(1, 0) - M(0, 1), M(0, 0) + M(1, 1));
  YawGauge gauge;
  gauge.R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  gauge.p_true = G_p_truth;
  gauge.p_est = G_p_estimate;
  return gauge;
}

double RotationErrorDeg(const Eigen::Vector4d& q_a, const Eigen::Vector4d& q_b) {
  const Eigen::Matrix3d D = C(q_a) * C(q_b).transpose();
  // A turn by angle a has trace 1 + 2 cos a, so a trace of 1 gives 90 degrees.
  const double c = std::max(-1.0, std::min(1.0, (D.trace() - 1.0) / 2.0));
  return std::acos(c) * kDegreesPerRadian;
}

double Sim3Scale(const PositionVector& estimated, const PositionVector& truth) {
  CHECK_EQ(estimated.size(), truth.size());
  CHECK_GE(estimated.size(), 3u);
  Eigen::Matrix3Xd src(3, static_cast<Eigen::Index>(truth.size()));
  Eigen::Matrix3Xd dst(3, static_cast<Eigen::Index>(truth.size()));
  for (size_t i = 0; i < truth.size(); ++i) {
    src.col(static_cast<Eigen::Index>(i)) = truth[i];
    dst.col(static_cast<Eigen::Index>(i)) = estimated[i];
  }
  const Eigen::Matrix4d T = Eigen::umeyama(src, dst, true);
  // The block is scale times rotation, so its determinant is the scale cubed: 1.331 gives 1.1.
  return std::cbrt(T.topLeftCorner<3, 3>().determinant());
}

double Travel(const PositionVector& positions) {
  double travel = 0.0;
  // An empty list gives 0, since front() is read only inside the loop; positions 0, 3, 1 on a line
  // give 3, not the path length 5.
  for (const Eigen::Vector3d& p : positions) travel = std::max(travel, (p - positions.front()).norm());
  return travel;
}

}  // namespace testing_vio
