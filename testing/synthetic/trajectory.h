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
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "testing/synthetic/world.h"

namespace replay {

// The motions the generator offers; every one but kBuiltIn is drawn from the seed.
enum class MotionPreset {
  kBuiltIn,     // one fixed hand-held sweep
  kStillStart,  // a few seconds exactly at rest, then hand-held motion fading in
  kVibration,   // at rest on a running machine: 14-200 Hz vibration and a millimetre sway
  kHandheld,    // walking through the room with the phone in hand
  kFastTurn,    // gentle hand motion, then quick turns of a few rad/s
  kWalk,        // walking a loop at 1-1.5 m/s, looking ahead, with the steps' bob and sway
};

// What shapes a motion besides its preset and seed.
struct MotionSettings {
  // kVibration's strength. Unset: one motor's tone and its harmonic (the weaker level that came
  // first, about 0.5 by the accelerometer); set: rotor and frame bands, 1 as strong as a real
  // vehicle's rotors at rest, 0 none.
  std::optional<double> vibration_scale;
  // kFastTurn's quick yaw swings peak at this rate, rad/s (the swing's amplitude follows; the
  // slower motion adds up to 0.3 rad/s). Unset: drawn from the seed, 3 to 5.6 rad/s.
  std::optional<double> turn_rate;
};

// "built_in", "still_start", "vibration", "handheld", "fast_turn", "walk".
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

// offset + slope * t + sum of the terms, with its first two derivatives.
struct SinusoidSignal {
  double offset = 0.0;
  std::vector<Sinusoid> terms;
  double slope = 0.0;  // per second: a heading that keeps turning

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
  // clear of its boxes. In the hall the walk goes round a loop of 10-14 m radius about the
  // centre, 20 m or more from every wall and pillar (in the room, 1.3 m).
  explicit Trajectory(const Eigen::Matrix3d& device_R_imu = Eigen::Matrix3d::Identity(),
                      MotionPreset motion = MotionPreset::kBuiltIn, uint64_t seed = 1,
                      const MotionSettings& settings = MotionSettings(),
                      WorldPreset world = WorldPreset::kRoom);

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
