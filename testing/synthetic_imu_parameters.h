#ifndef TESTING_SYNTHETIC_IMU_PARAMETERS_H_
#define TESTING_SYNTHETIC_IMU_PARAMETERS_H_

#include <Eigen/Core>

#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "testing/synthetic/generator.h"

namespace testing_util {

// Integrator settings matching a synthetic noise preset: its densities and random walks, gravity
// along −z.
inline imu_integrator::ImuIntegratorParameters IntegratorParametersFor(
    const replay::NoiseParameters& noise, double gravity, bool closed_form = true) {
  imu_integrator::ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = closed_form;
  p.closed_form_state_integration = closed_form;
  p.gyro_noise_sigma = noise.gyro_noise;
  p.gyro_bias_sigma = noise.gyro_walk;
  p.accel_noise_sigma = noise.accel_noise;
  p.accel_bias_sigma = noise.accel_walk;
  p.gravity = Eigen::Vector3d(0, 0, -gravity);
  return p;
}

}  // namespace testing_util

#endif  // TESTING_SYNTHETIC_IMU_PARAMETERS_H_
