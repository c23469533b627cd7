/*
 * Turns an accelerometer reading into a starting orientation, and turns a restarted orientation
 * about the vertical to recover the old heading. AlignYawIndicator tries the device axes in turn
 * through ComputeYawAlignment and applies the first correction it yields. The functions are
 * stateless, and roll and pitch come from the new orientation only.
 */
#include "perception/odometry/motion_initialization/motion_initialization.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace motion_initialization {

using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;

Eigen::Vector4d ComputeGravityAlignedRotation(const Eigen::Vector4d& imu_q_device,
                                              const Eigen::Vector4d& device_q_opengl,
                                              const Eigen::Vector3d& accel) {
  // p takes OpenGL axes to the IMU frame, so its inverse brings the reading into OpenGL axes.
  // accel must be non-zero, as it is divided by its norm.
  const Eigen::Vector4d p = QuaternionMultiplication(imu_q_device, device_q_opengl);
  const Eigen::Vector3d d = geometry_toolbox::QuaternionRotateVector(
      geometry_toolbox::QuaternionInverse(p), Eigen::Vector3d(accel / accel.norm()));
  Eigen::Matrix3d M;
  // Near +z the vector (d.y, -d.x, 0) shrinks to nothing, so the second axis is built first: d =
  // (0, 0, 1) gives y = (0, 1, 0) and M = identity. The clamp keeps rounding from making acos
  // return NaN.
  if (std::acos(std::min(1.0, std::max(-1.0, d.z()))) < 0.001) {
    const Eigen::Vector3d y = Eigen::Vector3d(0.0, d.z(), -d.y()).normalized();
    M << y.cross(d), y, d;
  } else {
    const Eigen::Vector3d x = Eigen::Vector3d(d.y(), -d.x(), 0.0).normalized();
    M << x, d.cross(x), d;
  }
  return QuaternionMultiplication(p, geometry_toolbox::RotationMatrixToQuaternion(M));
}

bool ComputeYawAlignment(const Eigen::Matrix3d& R_new, const Eigen::Matrix3d& R_reference,
                         const Eigen::Vector3d& indicator,
                         Eigen::Vector4d* G_accel_q_G_accel_aligned) {
  CHECK_NOTNULL(G_accel_q_G_accel_aligned);
  Eigen::Vector3d u = R_new * indicator;
  Eigen::Vector3d w = R_reference * indicator;
  // Straight down has no heading either.
  auto vertical = [](const Eigen::Vector3d& v) {
    // Assumes unit length; 1e-6 is about 0.0014 rad off the vertical.
    return std::abs(1.0 - v.z()) < 1e-6 || std::abs(1.0 + v.z()) < 1e-6;
  };
  if (vertical(u) || vertical(w)) return false;
  u.z() = 0.0;
  w.z() = 0.0;
  u.normalize();
  w.normalize();
  double psi = std::acos(std::min(1.0, std::max(-1.0, w.dot(u))));
  // acos loses the sign; the cross product restores it: u = (1, 0), w = (0, 1) gives +pi/2,
  // swapped -pi/2.
  if (u.x() * w.y() - u.y() * w.x() < 0.0) psi = -psi;
  *G_accel_q_G_accel_aligned =
      geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(psi, 0.0, 0.0, 1.0));
  return true;
}

Eigen::Vector4d AlignYawIndicator(const Eigen::Vector4d& imu_q_device,
                                  const Eigen::Vector4d& device_q_opengl,
                                  const Eigen::Vector4d& reference_q,
                                  const Eigen::Vector4d& new_q) {
  const Eigen::Matrix3d A =
      QuaternionToRotationMatrix(imu_q_device) * QuaternionToRotationMatrix(device_q_opengl);
  const Eigen::Matrix3d R_new = QuaternionToRotationMatrix(new_q).transpose();
  const Eigen::Matrix3d R_reference = QuaternionToRotationMatrix(reference_q).transpose();
  // Each orientation can make at most one of the orthogonal columns vertical, so two orientations
  // rule out at most two.
  for (int column : {2, 1, 0}) {
    Eigen::Vector4d correction;
    if (ComputeYawAlignment(R_new, R_reference, A.col(column), &correction)) {
      return QuaternionMultiplication(new_q, correction);
    }
  }
  LOG(FATAL) << "Impossible condition has occured. Yaw indicator managed to be parallel to all "
                "orthogonal axes.";
  return new_q;
}

}  // namespace motion_initialization
