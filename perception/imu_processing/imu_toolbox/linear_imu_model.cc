/*
 * Builds the scale, misalignment and correction matrices of both sensors on request from the one
 * stored intrinsics vector, and fills such a vector from a 6 x 6 cross-term matrix. Nothing is
 * cached, so a changed scale or rotation shows in the next matrix call.
 */
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"

#include <Eigen/LU>

#include "base/engine_data/scale_misalignment.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace imu_toolbox {

LinearImuModel::LinearImuModel() {
  intrinsics_ << 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1;
}

Eigen::Matrix3d LinearImuModel::GyroScaleMisalignmentMatrix() const {
  return ScaleMisalignmentMatrix(gyro_scale(), gyro_misalignment());
}

Eigen::Matrix3d LinearImuModel::AccelScaleMisalignmentMatrix() const {
  return ScaleMisalignmentMatrix(accel_scale(), accel_misalignment());
}

Eigen::Matrix3d LinearImuModel::GyroIntrinsicMatrix() const {
  // The namespace must be spelled out: inside the class the member of the same name hides the free
  // function.
  return imu_toolbox::GyroIntrinsicMatrix(gyro_scale(), gyro_misalignment());
}

Eigen::Matrix3d LinearImuModel::AccelIntrinsicMatrix() const {
  return imu_toolbox::AccelIntrinsicMatrix(accel_scale(), accel_misalignment(), gyro_q_accel());
}

void ExtractImuIntrinsicsFromCrossTerm(const Matrix6d& c, Vector16d* intrinsics) {
  CHECK_NOTNULL(intrinsics);
  Vector16d& out = *intrinsics;
  out.segment<3>(0) << c(0, 0), c(1, 1), c(2, 2);
  out.segment<3>(3) << c(0, 1), c(0, 2), c(1, 2);
  out.segment<3>(6) << c(3, 3), c(4, 4), c(5, 5);
  out.segment<3>(9) << c(3, 4), c(3, 5), c(4, 5);
  const Eigen::Matrix3d gyro_R_accel = c.block<3, 3>(0, 3);
  // An all-zero or otherwise singular block is no rotation, so the identity quaternion is stored
  // instead of converting it.
  if (gyro_R_accel.determinant() == 0.0) {
    out.segment<4>(12) << 0, 0, 0, 1;
  } else {
    out.segment<4>(12) = geometry_toolbox::RotationMatrixToQuaternion(gyro_R_accel);
  }
}

}  // namespace imu_toolbox
