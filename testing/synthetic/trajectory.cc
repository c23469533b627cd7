#include "testing/synthetic/trajectory.h"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"
#include "testing/synthetic/random.h"

namespace replay {

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// Per-component amplitude ranges of the vibration at scale 1: accelerations in m/s^2, rates in
// rad/s (see VibrationMotion).
constexpr double kRotorAccelLo = 0.1, kRotorAccelHi = 0.48;
constexpr double kFrameAccelLo = 0.05, kFrameAccelHi = 0.28;
constexpr double kRotorRateLo = 0.0015, kRotorRateHi = 0.0075;
constexpr double kFrameRateLo = 0.0075, kFrameRateHi = 0.042;

// The mean of sin(f t + phase) over a window w centred on t is sinc(f w / 2) times its value.
double WindowGain(double frequency, double window) {
  if (!(window > 0.0) || frequency <= kAveragedAbove) return 1.0;
  const double x = 0.5 * frequency * window;
  return std::sin(x) / x;
}

// Quintic smoothstep from 0 to 1 with its first two derivatives.
void Envelope(double t, double start, double duration, double* e, double* de, double* dde) {
  const double u = (t - start) / duration;
  if (u <= 0.0 || u >= 1.0) {
    *e = u <= 0.0 ? 0.0 : 1.0;
    *de = *dde = 0.0;
    return;
  }
  *e = u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
  *de = 30.0 * u * u * (1.0 - u) * (1.0 - u) / duration;
  *dde = 60.0 * u * (1.0 - u) * (1.0 - 2.0 * u) / (duration * duration);
}

double Uniform(SplitMix* random, double lo, double hi) {
  return lo + (hi - lo) * random->Uniform();
}

Sinusoid Term(SplitMix* random, double amplitude_lo, double amplitude_hi, double frequency_lo,
              double frequency_hi) {
  Sinusoid s;
  s.amplitude = Uniform(random, amplitude_lo, amplitude_hi);
  s.frequency = Uniform(random, frequency_lo, frequency_hi);
  s.phase = Uniform(random, 0.0, kTwoPi);
  return s;
}

void BuiltInMotion(Trajectory* t) {
  t->position[0] = {0.0, {{0.6, 0.9, 0.0}, {0.15, 2.3, 0.5}}};
  t->position[1] = {0.0, {{0.5, 0.7, 1.0}, {0.12, 2.9, 2.0}}};
  t->position[2] = {1.4, {{0.15, 1.3, 0.3}, {0.05, 3.7, 0.0}}};
  t->yaw = {0.0, {{0.9, 0.35, 0.0}, {0.15, 1.7, 0.4}}};
  t->tilt = {0.0, {{0.2, 0.8, 0.2}, {0.06, 2.6, 1.1}}};
  t->roll = {0.0, {{0.18, 0.6, 1.3}, {0.05, 3.1, 0.7}}};
}

// Walking with the phone in hand: a slow loop through the room (up to 1.34 m from the centre
// along x, 1.03 m along y), the hand's sway and the steps' bob at about 2 Hz. Facing any way,
// pitched down by up to 0.3 rad on average.
void WalkingMotion(SplitMix* r, Trajectory* t) {
  t->position[0].terms = {Term(r, 0.7, 1.2, 0.25, 0.4), Term(r, 0.05, 0.1, 1.5, 2.5),
                          Term(r, 0.02, 0.04, 5.5, 6.5)};
  t->position[1].terms = {Term(r, 0.5, 0.9, 0.2, 0.35), Term(r, 0.05, 0.1, 1.2, 2.2),
                          Term(r, 0.02, 0.03, 5.5, 6.5)};
  t->position[2].offset = Uniform(r, 1.25, 1.5);
  t->position[2].terms = {Term(r, 0.05, 0.12, 0.5, 1.0), Term(r, 0.015, 0.025, 11.0, 13.0)};
  t->yaw.offset = Uniform(r, -M_PI, M_PI);
  t->yaw.terms = {Term(r, 0.6, 1.0, 0.25, 0.45), Term(r, 0.1, 0.2, 1.2, 2.0)};
  t->tilt.terms = {Term(r, 0.1, 0.2, 0.5, 1.0), Term(r, 0.03, 0.06, 2.0, 3.0)};
  t->roll.offset = Uniform(r, 0.0, 0.3);
  t->roll.terms = {Term(r, 0.1, 0.2, 0.4, 0.9), Term(r, 0.03, 0.06, 2.0, 3.5)};
}

// Standing and turning fast: after 2-3 s of gentle motion (for the tracking to start), yaw
// swings of up to 1.4 rad at up to 4 rad/s fade in over a second (peaks near 6 rad/s,
// 340 deg/s), with tilt and pitch at up to 1 rad/s; the position moves slowly throughout.
void FastTurnMotion(SplitMix* r, Trajectory* t) {
  const double fast_from = Uniform(r, 2.0, 3.0);
  auto fast = [&](Sinusoid s) {
    s.ramp_start = fast_from;
    s.ramp_duration = 1.0;
    return s;
  };
  t->position[0].offset = Uniform(r, -0.5, 0.5);
  t->position[0].terms = {Term(r, 0.2, 0.4, 0.3, 0.6), Term(r, 0.03, 0.06, 2.0, 3.0)};
  t->position[1].offset = Uniform(r, -0.4, 0.4);
  t->position[1].terms = {Term(r, 0.15, 0.3, 0.3, 0.6), Term(r, 0.03, 0.06, 2.0, 3.0)};
  t->position[2].offset = Uniform(r, 1.3, 1.5);
  t->position[2].terms = {Term(r, 0.03, 0.06, 0.8, 1.5)};
  t->yaw.offset = Uniform(r, -M_PI, M_PI);
  t->yaw.terms = {fast(Term(r, 1.0, 1.4, 3.0, 4.0)), Term(r, 0.3, 0.5, 0.3, 0.6)};
  t->tilt.terms = {fast(Term(r, 0.15, 0.3, 2.0, 3.0)), Term(r, 0.03, 0.06, 0.5, 1.0)};
  t->roll.offset = Uniform(r, 0.1, 0.3);
  t->roll.terms = {fast(Term(r, 0.15, 0.3, 2.5, 3.5)), Term(r, 0.03, 0.06, 0.5, 1.0)};
}

// Resting on a running machine, calibrated on a real vehicle at rest with its rotors running
// (scale 1): the rotors near 85-98 Hz and the frame's modes near 14-22 Hz, each three close
// components whose beating makes the strength wander over seconds as the real one does
// (1 Hz high-passed accelerometer norm: median about 0.44 m/s^2, 90th percentile about 1.4;
// gyroscope 0.026 and 0.08 rad/s), and a slow sway of 0.5-1.5 mm and 0.2-0.8 mrad per axis.
void VibrationMotion(SplitMix* r, double scale, Trajectory* t) {
  constexpr int kComponents = 3;
  struct Band {
    double frequency[kComponents];  // rad/s
    double phase[kComponents];
  };
  auto draw_band = [&](double lo_hz, double hi_hz) {
    Band band;
    const double centre = Uniform(r, lo_hz, hi_hz);
    for (int k = 0; k < kComponents; ++k) {
      band.frequency[k] = kTwoPi * (centre + Uniform(r, -0.6, 0.6));
      band.phase[k] = Uniform(r, 0.0, kTwoPi);
    }
    return band;
  };
  const Band rotors = draw_band(85.0, 98.0);
  const Band frame = draw_band(14.0, 22.0);
  // Shared frequencies and phases: the axes swell and fade together. `order` 2 for positions
  // (the amplitude is the acceleration's), 1 for angles (the rate's).
  auto add_band = [&](const Band& band, int order, double lo, double hi,
                      std::vector<Sinusoid>* terms) {
    for (int k = 0; k < kComponents; ++k) {
      Sinusoid s;
      s.frequency = band.frequency[k];
      s.amplitude = scale * Uniform(r, lo, hi) / std::pow(s.frequency, order);
      s.phase = band.phase[k];
      terms->push_back(s);
    }
  };
  const double offsets[3] = {Uniform(r, -0.5, 0.5), Uniform(r, -0.4, 0.4), Uniform(r, 0.9, 1.3)};
  for (int i = 0; i < 3; ++i) {
    t->position[i].offset = offsets[i];
    t->position[i].terms = {Term(r, 0.5e-3, 1.5e-3, kTwoPi * 0.3, kTwoPi * 1.5)};
    add_band(rotors, 2, kRotorAccelLo, kRotorAccelHi, &t->position[i].terms);
    add_band(frame, 2, kFrameAccelLo, kFrameAccelHi, &t->position[i].terms);
  }
  t->yaw.offset = Uniform(r, -M_PI, M_PI);
  t->roll.offset = Uniform(r, 0.2, 0.5);
  for (SinusoidSignal* angle : {&t->yaw, &t->tilt, &t->roll}) {
    angle->terms = {Term(r, 0.2e-3, 0.8e-3, kTwoPi * 0.3, kTwoPi * 1.5)};
    add_band(rotors, 1, kRotorRateLo, kRotorRateHi, &angle->terms);
    add_band(frame, 1, kFrameRateLo, kFrameRateHi, &angle->terms);
  }
}

}  // namespace

const char* MotionPresetName(MotionPreset motion) {
  switch (motion) {
    case MotionPreset::kBuiltIn:
      return "built_in";
    case MotionPreset::kStillStart:
      return "still_start";
    case MotionPreset::kVibration:
      return "vibration";
    case MotionPreset::kHandheld:
      return "handheld";
    case MotionPreset::kFastTurn:
      return "fast_turn";
  }
  return "built_in";
}

bool ParseMotionPreset(const std::string& name, MotionPreset* motion) {
  for (MotionPreset m :
       {MotionPreset::kBuiltIn, MotionPreset::kStillStart, MotionPreset::kVibration,
        MotionPreset::kHandheld, MotionPreset::kFastTurn}) {
    if (name == MotionPresetName(m)) {
      *motion = m;
      return true;
    }
  }
  return false;
}

void SinusoidSignal::Evaluate(double t, double* value, double* rate, double* acceleration,
                              double average_over) const {
  *value = offset;
  *rate = 0.0;
  *acceleration = 0.0;
  for (const Sinusoid& s : terms) {
    const double amplitude = s.amplitude * WindowGain(s.frequency, average_over);
    const double arg = s.frequency * t + s.phase;
    const double sine = std::sin(arg);
    const double cosine = std::cos(arg);
    if (!(s.ramp_duration > 0.0)) {
      *value += amplitude * sine;
      *rate += amplitude * s.frequency * cosine;
      *acceleration -= amplitude * s.frequency * s.frequency * sine;
      continue;
    }
    double e, de, dde;
    Envelope(t, s.ramp_start, s.ramp_duration, &e, &de, &dde);
    const double x = amplitude * sine, dx = amplitude * s.frequency * cosine;
    const double ddx = -amplitude * s.frequency * s.frequency * sine;
    *value += e * x;
    *rate += de * x + e * dx;
    *acceleration += dde * x + 2.0 * de * dx + e * ddx;
  }
}

Trajectory::Trajectory(const Eigen::Matrix3d& device_R_imu, MotionPreset motion, uint64_t seed,
                       double vibration_scale) {
  SplitMix random(Hash(seed, 0x70a7));
  switch (motion) {
    case MotionPreset::kBuiltIn:
      BuiltInMotion(this);
      break;
    case MotionPreset::kHandheld:
      WalkingMotion(&random, this);
      break;
    case MotionPreset::kStillStart: {
      // The walk moved by up to 0.4 m, so that it starts from anywhere near the centre.
      const double rest_x = Uniform(&random, -0.4, 0.4), rest_y = Uniform(&random, -0.3, 0.3);
      WalkingMotion(&random, this);
      position[0].offset = rest_x;
      position[1].offset = rest_y;
      still_until_ = Uniform(&random, 3.0, 4.0);
      for (SinusoidSignal* s : {&position[0], &position[1], &position[2], &yaw, &tilt, &roll}) {
        for (Sinusoid& term : s->terms) {
          term.ramp_start = still_until_;
          term.ramp_duration = 1.5;
        }
      }
      break;
    }
    case MotionPreset::kVibration:
      VibrationMotion(&random, vibration_scale, this);
      still_until_ = std::numeric_limits<double>::infinity();
      break;
    case MotionPreset::kFastTurn:
      FastTurnMotion(&random, this);
      break;
  }
  // Device axes in G when upright and facing +x: x_d = -y_G, y_d = z_G, z_d = -x_G (the back
  // camera looks along -z_d).
  Eigen::Matrix3d G_R_device;
  G_R_device.col(0) = Eigen::Vector3d(0, -1, 0);
  G_R_device.col(1) = Eigen::Vector3d(0, 0, 1);
  G_R_device.col(2) = Eigen::Vector3d(-1, 0, 0);
  mount_ = G_R_device * device_R_imu;
}

TrajectoryState Trajectory::At(double t) const { return AveragedAt(t, 0.0); }

TrajectoryState Trajectory::AveragedAt(double t, double interval) const {
  TrajectoryState s;
  for (int i = 0; i < 3; ++i) {
    position[i].Evaluate(t, &s.G_p_I(i), &s.G_v_I(i), &s.G_a_I(i), interval);
  }
  double psi, dpsi, ddpsi, theta, dtheta, ddtheta, phi, dphi, ddphi;
  yaw.Evaluate(t, &psi, &dpsi, &ddpsi, interval);
  tilt.Evaluate(t, &theta, &dtheta, &ddtheta, interval);
  roll.Evaluate(t, &phi, &dphi, &ddphi, interval);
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
