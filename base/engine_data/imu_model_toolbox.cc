/*
 * Builds the matrices that correct raw IMU readings, using the scale check as a gate so that
 * implausible calibration falls back to the identity.
 */
#include "base/engine_data/imu_model_toolbox.h"

#include <atomic>
#include <cmath>

#include "base/engine_data/scale_misalignment.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace imu_model_toolbox {

bool AreScaleFactorsInvalid(const Eigen::Vector3d& scale) {
  static std::atomic<bool> logged{false};
  // Negating the "all within" test also makes NaN invalid; 0.25 fails because it is 0.75 from 1.
  const bool invalid = !((scale.array() - 1.0).abs() <= 0.7).all();
  // The atomic exchange lets just one thread log.
  if (invalid && !logged.exchange(true)) {
    LOG(ERROR) << "Scale factor is wrong, current value " << scale.transpose();
  }
  return invalid;
}

Eigen::Matrix3d IntrinsicMatrix(const Eigen::Vector3d& scale, const Eigen::Vector3d& misalignment) {
  if (AreScaleFactorsInvalid(scale)) return Eigen::Matrix3d::Identity();
  return imu_toolbox::GyroIntrinsicMatrix(scale, misalignment);
}

Eigen::Matrix3d AccelIntrinsicMatrix(const Eigen::Vector3d& scale,
                                     const Eigen::Vector3d& misalignment,
                                     const Eigen::Vector4d& gyro_q_accel) {
  // With implausible scales the rotation alone remains.
  return geometry_toolbox::QuaternionToRotationMatrix(gyro_q_accel) *
         IntrinsicMatrix(scale, misalignment);
}

}  // namespace imu_model_toolbox
