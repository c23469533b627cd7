#ifndef BASE_ENGINE_DATA_SCALE_MISALIGNMENT_H_
#define BASE_ENGINE_DATA_SCALE_MISALIGNMENT_H_

// The correction matrices of an IMU's intrinsic calibration.
//
//   Eigen::Matrix3d G = GyroIntrinsicMatrix(gyro_scale, gyro_misalignment);
//   Eigen::Vector3d omega_corrected = G * (omega - gyro_bias);
//
// A sensor's scale s and misalignment m form the upper-triangular scale/misalignment matrix
//   [[s0, m0, m1], [0, s1, m2], [0, 0, s2]]
// that maps true rates or accelerations to raw readings; the correction matrices invert it. The
// accelerometer's correction also rotates into the gyroscope frame with R(gyro_q_accel) (JPL,
// see base/geometry_toolbox/quaternion.h). A zero scale gives non-finite entries, never a crash.

#include <Eigen/Core>

namespace imu_toolbox {

Eigen::Matrix3d ScaleMisalignmentMatrix(const Eigen::Vector3d& scale,
                                        const Eigen::Vector3d& misalignment);

// ScaleMisalignmentMatrix(scale, misalignment)^-1.
Eigen::Matrix3d GyroIntrinsicMatrix(const Eigen::Vector3d& scale,
                                    const Eigen::Vector3d& misalignment);

// R(gyro_q_accel) * ScaleMisalignmentMatrix(scale, misalignment)^-1.
Eigen::Matrix3d AccelIntrinsicMatrix(const Eigen::Vector3d& scale,
                                     const Eigen::Vector3d& misalignment,
                                     const Eigen::Vector4d& gyro_q_accel);

}  // namespace imu_toolbox

#endif  // BASE_ENGINE_DATA_SCALE_MISALIGNMENT_H_
