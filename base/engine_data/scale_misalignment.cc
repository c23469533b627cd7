/*
 * Builds the upper-triangular sensor error matrix and inverts it to get the gyroscope correction;
 * the accelerometer correction reuses that inverse and adds a rotation.
 */
#include "base/engine_data/scale_misalignment.h"

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"

namespace imu_toolbox {

// The comma initializer fills row by row, so the misalignments land at (0,1), (0,2) and (1,2).
Eigen::Matrix3d ScaleMisalignmentMatrix(const Eigen::Vector3d& scale,
                                        const Eigen::Vector3d& misalignment) {
  Eigen::Matrix3d m;
  m << scale(0), misalignment(0), misalignment(1),  //
      0.0, scale(1), misalignment(2),               //
      0.0, 0.0, scale(2);
  return m;
}

Eigen::Matrix3d GyroIntrinsicMatrix(const Eigen::Vector3d& scale,
                                    const Eigen::Vector3d& misalignment) {
  // Back substitution on the triangle: exact for diagonal matrices and no pivoting surprises.
  return ScaleMisalignmentMatrix(scale, misalignment)
      .triangularView<Eigen::Upper>()
      .solve(Eigen::Matrix3d::Identity());
}

Eigen::Matrix3d AccelIntrinsicMatrix(const Eigen::Vector3d& scale,
                                     const Eigen::Vector3d& misalignment,
                                     const Eigen::Vector4d& gyro_q_accel) {
  // The inverse acts first, in the accelerometer's own axes; swapping the factors would give a
  // different matrix.
  return geometry_toolbox::QuaternionToRotationMatrix(gyro_q_accel) *
         GyroIntrinsicMatrix(scale, misalignment);
}

}  // namespace imu_toolbox
