#ifndef BASE_ENGINE_DATA_IMU_INTRINSICS_H_
#define BASE_ENGINE_DATA_IMU_INTRINSICS_H_

// The IMU intrinsics block of the odometry state: 34 doubles, in this order,
//   gyro_scale (3), accel_scale (3), gyro_matrix (3x3, column-major), accel_matrix (3x3),
//   gyro_misalignment (3), accel_misalignment (3), gyro_q_accel (4: x, y, z, w).
//
//   ImuIntrinsics intrinsics;   // unit scales, identity matrices, no misalignment
//   intrinsics.Set(gyro_scale, accel_scale, gyro_misalignment, accel_misalignment, gyro_q_accel);
//   Eigen::Vector3d omega = intrinsics.gyro_matrix * (raw_omega - gyro_bias);
//
// The two matrices are the correction matrices of scale_misalignment.h; Set keeps them in step
// with the values. The 4-vector member needs 16-byte alignment.

#include <Eigen/Core>

namespace imu_toolbox {

struct ImuIntrinsics {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  ImuIntrinsics();

  // Stores the values and recomputes gyro_matrix and accel_matrix from them.
  void Set(const Eigen::Vector3d& new_gyro_scale, const Eigen::Vector3d& new_accel_scale,
           const Eigen::Vector3d& new_gyro_misalignment,
           const Eigen::Vector3d& new_accel_misalignment, const Eigen::Vector4d& new_gyro_q_accel);

  Eigen::Vector3d gyro_scale;
  Eigen::Vector3d accel_scale;
  Eigen::Matrix3d gyro_matrix;
  Eigen::Matrix3d accel_matrix;
  Eigen::Vector3d gyro_misalignment;
  Eigen::Vector3d accel_misalignment;
  Eigen::Vector4d gyro_q_accel;
};

static_assert(sizeof(ImuIntrinsics) == 34 * sizeof(double), "ImuIntrinsics is 34 packed doubles");

}  // namespace imu_toolbox

#endif  // BASE_ENGINE_DATA_IMU_INTRINSICS_H_
