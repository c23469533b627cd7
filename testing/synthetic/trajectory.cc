#include "testing/synthetic/trajectory.h"

#include <cmath>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"

namespace replay {

void SinusoidSignal::Evaluate(double t, double* value, double* rate,
                              double* acceleration) const {
  *value = offset;
  *rate = 0.0;
  *acceleration = 0.0;
  for (const Sinusoid& s : terms) {
    const double arg = s.frequency * t + s.phase;
    const double sine = std::sin(arg);
    const double cosine = std::cos(arg);
    *value += s.amplitude * sine;
    *rate += s.amplitude * s.frequency * cosine;
    *acceleration -= s.amplitude * s.frequency * s.frequency * sine;
  }
}

Trajectory::Trajectory(const Eigen::Matrix3d& device_R_imu) {
  position[0] = {0.0, {{0.6, 0.9, 0.0}, {0.15, 2.3, 0.5}}};
  position[1] = {0.0, {{0.5, 0.7, 1.0}, {0.12, 2.9, 2.0}}};
  position[2] = {1.4, {{0.15, 1.3, 0.3}, {0.05, 3.7, 0.0}}};
  yaw = {0.0, {{0.9, 0.35, 0.0}, {0.15, 1.7, 0.4}}};
  tilt = {0.0, {{0.2, 0.8, 0.2}, {0.06, 2.6, 1.1}}};
  roll = {0.0, {{0.18, 0.6, 1.3}, {0.05, 3.1, 0.7}}};
  // Device axes in G when upright and facing +x: x_d = -y_G, y_d = z_G, z_d = -x_G (the back
  // camera looks along -z_d).
  Eigen::Matrix3d G_R_device;
  G_R_device.col(0) = Eigen::Vector3d(0, -1, 0);
  G_R_device.col(1) = Eigen::Vector3d(0, 0, 1);
  G_R_device.col(2) = Eigen::Vector3d(-1, 0, 0);
  mount_ = G_R_device * device_R_imu;
}

TrajectoryState Trajectory::At(double t) const {
  TrajectoryState s;
  for (int i = 0; i < 3; ++i) {
    position[i].Evaluate(t, &s.G_p_I(i), &s.G_v_I(i), &s.G_a_I(i));
  }
  double psi, dpsi, ddpsi, theta, dtheta, ddtheta, phi, dphi, ddphi;
  yaw.Evaluate(t, &psi, &dpsi, &ddpsi);
  tilt.Evaluate(t, &theta, &dtheta, &ddtheta);
  roll.Evaluate(t, &phi, &dphi, &ddphi);
  const Eigen::Matrix3d A = Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d B = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d D = Eigen::AngleAxisd(phi, Eigen::Vector3d::UnitY()).toRotationMatrix();
  s.G_R_I = A * B * D * mount_;
  // R = A B D C: dR/dt = R [w]x with w = C^T (D^T B^T z psi' + D^T x theta' + y phi').
  s.I_omega = mount_.transpose() *
              (D.transpose() * B.transpose() * Eigen::Vector3d::UnitZ() * dpsi +
               D.transpose() * Eigen::Vector3d::UnitX() * dtheta + Eigen::Vector3d::UnitY() * dphi);
  s.I_q_G = geometry_toolbox::RotationMatrixToQuaternion(s.G_R_I.transpose());
  return s;
}

}  // namespace replay
