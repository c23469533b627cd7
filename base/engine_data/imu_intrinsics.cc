/*
 * Builds the default intrinsics and keeps the two correction matrices in step with the scales,
 * misalignments and quaternion they derive from. Writing a value directly to a member leaves the
 * matrices stale; Set updates both.
 */
#include "base/engine_data/imu_intrinsics.h"

#include "base/engine_data/scale_misalignment.h"

namespace imu_toolbox {

ImuIntrinsics::ImuIntrinsics()
    : gyro_scale(Eigen::Vector3d::Ones()),
      accel_scale(Eigen::Vector3d::Ones()),
      gyro_matrix(Eigen::Matrix3d::Identity()),
      accel_matrix(Eigen::Matrix3d::Identity()),
      gyro_misalignment(Eigen::Vector3d::Zero()),
      accel_misalignment(Eigen::Vector3d::Zero()),
      gyro_q_accel(0.0, 0.0, 0.0, 1.0) {}

void ImuIntrinsics::Set(const Eigen::Vector3d& new_gyro_scale,
                        const Eigen::Vector3d& new_accel_scale,
                        const Eigen::Vector3d& new_gyro_misalignment,
                        const Eigen::Vector3d& new_accel_misalignment,
                        const Eigen::Vector4d& new_gyro_q_accel) {
  gyro_scale = new_gyro_scale;
  accel_scale = new_accel_scale;
  gyro_misalignment = new_gyro_misalignment;
  accel_misalignment = new_accel_misalignment;
  gyro_q_accel = new_gyro_q_accel;
  // These come last because they read the members just stored; run earlier, they would use the
  // previous calibration. Only the accelerometer matrix depends on the quaternion.
  gyro_matrix = GyroIntrinsicMatrix(gyro_scale, gyro_misalignment);
  accel_matrix = AccelIntrinsicMatrix(accel_scale, accel_misalignment, gyro_q_accel);
}

}  // namespace imu_toolbox
