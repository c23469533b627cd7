#ifndef PERCEPTION_ODOMETRY_MOTION_INITIALIZATION_MOTION_INITIALIZATION_H_
#define PERCEPTION_ODOMETRY_MOTION_INITIALIZATION_MOTION_INITIALIZATION_H_

// The odometry's starting orientation from gravity, and keeping the heading of the world frame
// across a restart.
//
//   Eigen::Vector4d I_q_G = motion_initialization::ComputeGravityAlignedRotation(provider, accel);
//   Eigen::Vector4d aligned = motion_initialization::AlignYawIndicator(provider, reference_q, new_q);
//
// Quaternions are JPL [x, y, z, w]. The provider supplies the rotations of the frame pairs
// (100, 40) (IMU to Android device frame) and (40, 42) (device to OpenGL frame); the forms that
// take the two quaternions directly serve callers without a provider.

#include <Eigen/Core>

namespace motion_initialization {

// An orientation whose third axis is the measured specific force (up at rest) and whose first
// axis is horizontal; the heading follows from the device axes alone.
Eigen::Vector4d ComputeGravityAlignedRotation(const Eigen::Vector4d& imu_q_device,
                                              const Eigen::Vector4d& device_q_opengl,
                                              const Eigen::Vector3d& accel);

// new_q turned about the vertical so that a device axis keeps the heading it has under
// reference_q. Fatal when every candidate axis is vertical under either orientation.
Eigen::Vector4d AlignYawIndicator(const Eigen::Vector4d& imu_q_device,
                                  const Eigen::Vector4d& device_q_opengl,
                                  const Eigen::Vector4d& reference_q, const Eigen::Vector4d& new_q);

// The rotation about the vertical that turns the indicator's heading under R_new into its
// heading under R_reference. False when the indicator is vertical (up or down) under either.
bool ComputeYawAlignment(const Eigen::Matrix3d& R_new, const Eigen::Matrix3d& R_reference,
                         const Eigen::Vector3d& indicator,
                         Eigen::Vector4d* G_accel_q_G_accel_aligned);

template <typename Provider>
Eigen::Vector4d ComputeGravityAlignedRotation(const Provider& calibration_provider,
                                              const Eigen::Vector3d& accel) {
  return ComputeGravityAlignedRotation(calibration_provider.GetTransformation(100, 40).quaternion(),
                                       calibration_provider.GetTransformation(40, 42).quaternion(),
                                       accel);
}

template <typename Provider>
Eigen::Vector4d AlignYawIndicator(const Provider& calibration_provider,
                                  const Eigen::Vector4d& reference_q,
                                  const Eigen::Vector4d& new_q) {
  return AlignYawIndicator(calibration_provider.GetTransformation(100, 40).quaternion(),
                           calibration_provider.GetTransformation(40, 42).quaternion(),
                           reference_q, new_q);
}

}  // namespace motion_initialization

#endif  // PERCEPTION_ODOMETRY_MOTION_INITIALIZATION_MOTION_INITIALIZATION_H_
