#ifndef BASE_ENGINE_DATA_IMU_STATE_CONSTANTS_H_
#define BASE_ENGINE_DATA_IMU_STATE_CONSTANTS_H_

#include <Eigen/Core>

namespace engine_data {

// The IMU state before any initialisation, in the integrator's quaternion-first order (x, y, z, w,
// gyro bias, velocity, accel bias, position): identity orientation, everything else zero. Every
// source file that includes this header builds its own copy at load time.
static const Eigen::Matrix<double, 16, 1> kUnInitializedIMUStateVector =
    (Eigen::Matrix<double, 16, 1>() << 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
     0.0, 0.0, 0.0, 0.0)
        .finished();

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_IMU_STATE_CONSTANTS_H_
