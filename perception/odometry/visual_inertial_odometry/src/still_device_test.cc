// A device lying still, with a wrong initial velocity: the zero-velocity updates must hold it
// still, where pure propagation lets the error grow without bound.

#include <deque>
#include <iostream>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/synthetic/generator.h"
#include "testing/synthetic/random.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using engine_data::VioState;

constexpr int kImuRate = 200;
constexpr int kFrameRate = 30;
constexpr double kDuration = 10.0;

// The tilt spreads gravity over all three accelerometer axes.
const Eigen::Vector4d& Orientation() {  // I_q_G of the resting device, tilted a little
  static const Eigen::Vector4d q = Eigen::Vector4d(0.05, -0.1, 0.3, 0.95).normalized();
  return q;
}

// Phone-grade samples of a device at rest: constant biases plus white noise.
std::deque<ImuMeasurement> StillImu(const Eigen::Vector3d& b_g, const Eigen::Vector3d& b_a) {
  const replay::NoiseParameters noise = replay::NoiseOf(replay::NoisePreset::kPhone);
  const double dt = 1.0 / kImuRate;
  // A resting accelerometer measures the upward reaction to gravity, here turned from the global
  // into the IMU frame.
  const Eigen::Vector3d specific_force =
      geometry_toolbox::QuaternionToRotationMatrix(Orientation()) *
      Eigen::Vector3d(0, 0, replay::DefaultGravity());
  // The fixed seed gives both runs identical samples, so their results differ only through the
  // updates.
  replay::SplitMix random(17);
  std::deque<ImuMeasurement> samples;
  // Runs to i = 2001, or 10.005 s, so that the last frame at 10 s has samples on both sides.
  for (int i = 0; i <= kDuration * kImuRate + 1; ++i) {
    ImuMeasurement m;
    m.timestamp = i * dt;
    for (int a = 0; a < 3; ++a) {
      // A noise density becomes a per-sample deviation when divided by sqrt(dt): at 200 Hz a
      // factor of about 14.1.
      m.gyro.measurement(a) = b_g(a) + noise.gyro_noise / std::sqrt(dt) * random.Gaussian();
      m.accel.measurement(a) =
          specific_force(a) + b_a(a) + noise.accel_noise / std::sqrt(dt) * random.Gaussian();
    }
    samples.push_back(m);
  }
  return samples;
}

struct StillRun {
  double speed_after_1s = 0.0;
  double position_error_at_10s = 0.0;
};

// Runs the same resting device with or without zero-velocity updates. The biases start at their
// true values, which leaves the wrong velocity as the one planted error.
StillRun RunStill(bool zero_velocity_updates) {
  const imu_integrator::ImuIntegrator integrator = PhoneFilterIntegrator();

  const Eigen::Vector3d b_g(0.004, -0.002, 0.003), b_a(0.05, -0.03, 0.08);
  std::deque<ImuMeasurement> buffer = StillImu(b_g, b_a);

  auto state = std::make_unique<VioState>(/*use_oc_constraints=*/false, 0.0);
  EXPECT_TRUE(InitializeFirstKeyframe(false, Orientation(), Eigen::Vector3d::Zero(), state.get()));
  InitializeInertialCovariance(b_g, b_a, DefaultInitializationConfig(), state.get());
  state->inertial_state.gyro_bias = b_g;
  state->inertial_state.accel_bias = b_a;
  // Left uncorrected, 0.2 m/s alone carries the position about 2 m away in 10 s.
  state->inertial_state.velocity = Eigen::Vector3d(0.2, 0.0, 0.0);  // the device is still

  FilterConfig config = CreateFilterConfigFromFlags();
  // Set here so that the result does not depend on the flag's value.
  config.enable_iekf_for_fixed_type_update = false;
  std::unique_ptr<VisualInertialFilter> owned = MakeSyntheticFilter(config);
  VisualInertialFilter& filter = *owned;
  engine_data::FeatureTrackingStatistics flags;
  // There are no images in this test, so the parallax flags are set by hand.
  flags.low_parallax = 1;
  flags.zero_parallax = 1;

  StillRun result;
  ImuMeasurement cursor;
  bool first_imu = true;
  std::deque<ImuMeasurement> processed;
  for (int frame = 1; frame <= kDuration * kFrameRate; ++frame) {
    // Propagation comes first, so the update acts on the state at the frame time. The filter's own
    // detector is passed in because the test feeds it no samples itself.
    PropagateImu(integrator, &cursor, &first_imu, &processed, &buffer, state.get(),
                 filter.stationarity_detector(), static_cast<double>(frame) / kFrameRate);
    // Takes the address of the owning pointer, so read the state through it afterwards and keep no
    // reference across the call.
    if (zero_velocity_updates) filter.VelocityUpdate(flags, &state);
    // Frame 30 is at 1 s; the speed is read after that frame's update.
    if (frame == kFrameRate) result.speed_after_1s = state->inertial_state.velocity.norm();
  }
  // The run starts at the origin, so the distance from it is the error.
  result.position_error_at_10s = state->keyframes.newest().position.norm();
  return result;
}

TEST(StillDeviceTest, ZeroVelocityUpdatesKeepTheDeviceStill) {
  const StillRun with = RunStill(true);
  const StillRun without = RunStill(false);
  std::cout << "speed after 1 s " << with.speed_after_1s << " m/s; position error at 10 s "
            << with.position_error_at_10s << " m, without the updates "
            << without.position_error_at_10s << " m\n";
  // A tenth of the initial 0.2 m/s.
  EXPECT_LT(with.speed_after_1s, 0.02);
  // A relative bound: if the free run ends 2 m off, the updated one must end within 0.2 m.
  EXPECT_LE(10.0 * with.position_error_at_10s, without.position_error_at_10s)
      << with.position_error_at_10s << " m with the updates, " << without.position_error_at_10s
      << " m without";
}

}  // namespace
}  // namespace visual_inertial_odometry
