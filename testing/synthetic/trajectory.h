#ifndef TESTING_SYNTHETIC_TRAJECTORY_H_
#define TESTING_SYNTHETIC_TRAJECTORY_H_

// The device's path through the synthetic room: position and three orientation angles are sums
// of sinusoids, so position, velocity, acceleration, orientation and body rate are all closed
// form and smooth (continuous second derivatives).
//
//   replay::Trajectory trajectory;
//   replay::TrajectoryState s = trajectory.At(1.25);  // seconds since the start
//
// World frame G: z up, gravity along -z. The device is held upright facing +x of G at zero
// angles; yaw turns it about the vertical, tilt and roll rock it.

#include <vector>

#include <Eigen/Core>

namespace replay {

struct TrajectoryState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d G_p_I;
  Eigen::Vector3d G_v_I;
  Eigen::Vector3d G_a_I;
  Eigen::Matrix3d G_R_I;
  Eigen::Vector4d I_q_G;    // JPL, R(I_q_G) = G_R_I^T, w >= 0
  Eigen::Vector3d I_omega;  // body rate in the IMU frame
};

struct Sinusoid {
  double amplitude;
  double frequency;  // rad/s
  double phase;
};

// offset + sum of amplitude * sin(frequency * t + phase), with its first two derivatives.
struct SinusoidSignal {
  double offset = 0.0;
  std::vector<Sinusoid> terms;

  void Evaluate(double t, double* value, double* rate, double* acceleration) const;
};

class Trajectory {
 public:
  // The default path: inside the 8 x 6 x 3 m room, clear of its boxes, exciting every axis.
  // `device_R_imu` turns IMU-frame coordinates into Android device-frame coordinates.
  explicit Trajectory(const Eigen::Matrix3d& device_R_imu = Eigen::Matrix3d::Identity());

  TrajectoryState At(double t) const;

  SinusoidSignal position[3];
  SinusoidSignal yaw, tilt, roll;

 private:
  Eigen::Matrix3d mount_;  // G_R_device at zero angles times device_R_imu
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_TRAJECTORY_H_
