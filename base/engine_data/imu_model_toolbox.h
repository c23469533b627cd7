#ifndef BASE_ENGINE_DATA_IMU_MODEL_TOOLBOX_H_
#define BASE_ENGINE_DATA_IMU_MODEL_TOOLBOX_H_

// Plausibility of an IMU's scale factors and the correction matrices that follow from them.
//
//   if (!imu_model_toolbox::AreScaleFactorsInvalid(scale)) { ... }
//   Eigen::Matrix3d T_g = imu_model_toolbox::IntrinsicMatrix(scale, misalignment);
//
// A scale vector is implausible when a component is more than 0.7 away from 1. The first
// implausible vector in the process is logged at ERROR; later ones are silent.

#include <Eigen/Core>

namespace imu_model_toolbox {

bool AreScaleFactorsInvalid(const Eigen::Vector3d& scale);

// The inverse of [[s0, m0, m1], [0, s1, m2], [0, 0, s2]], or the identity for implausible scales.
Eigen::Matrix3d IntrinsicMatrix(const Eigen::Vector3d& scale, const Eigen::Vector3d& misalignment);

// R(gyro_q_accel) times the accelerometer's IntrinsicMatrix.
Eigen::Matrix3d AccelIntrinsicMatrix(const Eigen::Vector3d& scale,
                                     const Eigen::Vector3d& misalignment,
                                     const Eigen::Vector4d& gyro_q_accel);

}  // namespace imu_model_toolbox

#endif  // BASE_ENGINE_DATA_IMU_MODEL_TOOLBOX_H_
