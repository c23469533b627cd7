#ifndef TESTING_SYNTHETIC_TRAJECTORY_H_
#define TESTING_SYNTHETIC_TRAJECTORY_H_

// The device's path through the synthetic room: position and three orientation angles are sums
// of sinusoids, so position, velocity, acceleration, orientation and body rate are all closed
// form and smooth (continuous second derivatives).
//
//   replay::Trajectory trajectory;                          // the built-in motion
//   replay::TrajectoryState s = trajectory.At(1.25);        // seconds since the start
//   replay::Trajectory walk(device_R_imu, replay::MotionPreset::kHandheld, /*seed=*/7);
//
// World frame G: z up, gravity along -z. The device is held upright facing +x of G at zero
// angles; yaw turns it about the vertical, tilt and roll rock it.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace replay {

// The motions the generator offers; every one but kBuiltIn is drawn from the seed.
enum class MotionPreset {
  kBuiltIn,     // one fixed hand-held sweep
  kStillStart,  // a few seconds exactly at rest, then hand-held motion fading in
  kVibration,   // at rest on a running machine: 14-98 Hz vibration and a millimetre sway
  kHandheld,    // walking through the room with the phone in hand
  kFastTurn,    // gentle hand motion, then quick turns of a few rad/s
};

// "built_in", "still_start", "vibration", "handheld", "fast_turn".
const char* MotionPresetName(MotionPreset motion);
bool ParseMotionPreset(const std::string& name, MotionPreset* motion);

struct TrajectoryState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d G_p_I;
  Eigen::Vector3d G_v_I;
  Eigen::Vector3d G_a_I;
  Eigen::Matrix3d G_R_I;
  Eigen::Vector4d I_q_G;    // JPL, R(I_q_G) = G_R_I^T, w >= 0
  Eigen::Vector3d I_omega;  // body rate in the IMU frame
};

// amplitude * envelope(t) * sin(frequency * t + phase). The envelope rises from 0 to 1 over
// [ramp_start, ramp_start + ramp_duration] along a quintic smoothstep (continuous acceleration);
// ramp_duration 0 means none.
struct Sinusoid {
  double amplitude;
  double frequency;  // rad/s
  double phase;
  double ramp_start = 0.0;
  double ramp_duration = 0.0;
};

// offset + sum of the terms, with its first two derivatives.
struct SinusoidSignal {
  double offset = 0.0;
  std::vector<Sinusoid> terms;

  // With `average_over` > 0, terms faster than kAveragedAbove are replaced by their mean over
  // [t - average_over / 2, t + average_over / 2].
  void Evaluate(double t, double* value, double* rate, double* acceleration,
                double average_over = 0.0) const;
};

// Terms above 20 Hz are vibration; slower ones are hand motion.
constexpr double kAveragedAbove = 2.0 * 3.14159265358979323846 * 20.0;  // rad/s

class Trajectory {
 public:
  // `device_R_imu` turns IMU-frame coordinates into Android device-frame coordinates. Every
  // motion keeps the device inside the 8 x 6 x 3 m room, at least a metre from its walls and
  // clear of its boxes.
  // `vibration_scale` multiplies kVibration's shaking (1: a real vehicle's rotors at rest).
  explicit Trajectory(const Eigen::Matrix3d& device_R_imu = Eigen::Matrix3d::Identity(),
                      MotionPreset motion = MotionPreset::kBuiltIn, uint64_t seed = 1,
                      double vibration_scale = 1.0);

  TrajectoryState At(double t) const;
  // The state an IMU that averages its readings over `interval` seconds centred on t reports:
  // the vibration terms averaged, the hand motion as at t.
  TrajectoryState AveragedAt(double t, double interval) const;

  // Until this time the device does not move (apart from vibration): 0 for the moving presets,
  // infinity for kVibration.
  double still_until() const { return still_until_; }

  SinusoidSignal position[3];
  SinusoidSignal yaw, tilt, roll;

 private:
  Eigen::Matrix3d mount_;  // G_R_device at zero angles times device_R_imu
  double still_until_ = 0.0;
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_TRAJECTORY_H_
