#ifndef PERCEPTION_POSE_MANAGER_TESTING_IDENTITY_IMU_STATE_H_
#define PERCEPTION_POSE_MANAGER_TESTING_IDENTITY_IMU_STATE_H_

// A starting state for the pose manager's tests and benchmark: the device at the origin, not
// turned, at rest, with zero biases.
//
//   TimedImuState start{t, IdentityImuState()};

#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/pose_manager/forward_integration.h"

namespace pose_manager {

// The orientation [0, 0, 0, 1], every other element 0.
inline ImuState IdentityImuState() {
  ImuState state = ImuState::Zero();
  state(imu_integrator::kStateQ + 3) = 1.0;
  return state;
}

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_TESTING_IDENTITY_IMU_STATE_H_
