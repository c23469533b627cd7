/*
 * Tests propagation at three levels. A table of small queues checks which samples PropagateImu
 * consumes, where its cursor stops and how much time accumulates. Single steps are compared with
 * numerical derivatives, and a synthetic trajectory is followed for two seconds against its known
 * truth. The last test chains several steps per frame and checks that the constrained transition
 * keeps the unobservable directions, which depends on values stored by the previous
 * PropagateCovariance call.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/finite_difference.h"
#include "testing/log_lines.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using engine_data::VioState;

constexpr int kLogError = 6;

imu_integrator::ImuIntegrator Integrator(double gravity = 9.81) {
  return PhoneFilterIntegrator(gravity);
}

// Readings are the same at any time, so an interpolated sample equals its neighbours and the table
// below depends on timestamps alone.
ImuMeasurement Sample(double t) {
  ImuMeasurement m;
  m.timestamp = t;
  m.gyro.measurement = Eigen::Vector3d(0.1, -0.2, 0.3);
  m.accel.measurement = Eigen::Vector3d(0.5, 0.2, 9.81);
  return m;
}

TEST(PropagateImuTest, CursorAndBufferTable) {
  struct Case {
    const char* name;
    bool first_imu;
    // Overwritten by the front of the buffer when first_imu is true.
    double cursor;
    std::vector<double> buffer;
    double t_image;
    // Expected times in order, including the interpolated one at the image, which never came from
    // the buffer.
    std::vector<double> processed;
    size_t remaining;
    bool reached = true;  // no hole in the stream stopped it
  };
  // In "older sample dropped", 0.003 lies behind the cursor at 0.005 and is discarded, 0.006 is
  // integrated, a sample is interpolated at 0.01, and 0.02 remains. The hole rows and the last row
  // bracket the gap limit: a spacing of 0.045 is integrated, while 0.06 stops propagation.
  const Case cases[] = {
      {"samples end 0.5 us before the image", false, 0.0,
       {0.001, 0.002, 0.003, 0.004, 0.005, 0.011}, 0.0050005,
       {0.001, 0.002, 0.003, 0.004, 0.005}, 1},
      {"front after the image", false, 0.0, {0.02, 0.03}, 0.01, {0.01}, 2},
      {"equal timestamps", false, 0.0, {0.001, 0.001, 0.002, 0.003}, 0.002,
       {0.001, 0.001, 0.002}, 1},
      {"older sample dropped", false, 0.005, {0.003, 0.006, 0.02}, 0.01, {0.006, 0.01}, 1},
      {"buffer runs dry", false, 0.0, {0.001, 0.002}, 0.01, {0.001, 0.002}, 0},
      // The cursor is at or after the image: nothing to interpolate.
      {"first propagation seeded after the image", true, 0.0, {0.02, 0.03}, 0.01, {}, 2},
      {"image time went back", false, 0.05, {0.06}, 0.04, {}, 1},
      // Samples lost: nothing is integrated across the hole; what follows it stays buffered.
      {"a hole before the image", false, 0.0, {0.005, 0.01, 0.07, 0.075}, 0.08, {0.005, 0.01},
       2, false},
      {"an image inside a hole", false, 0.0, {0.005, 0.01, 0.07}, 0.03, {0.005, 0.01}, 1, false},
      {"a hole right after the cursor", false, 0.0, {0.06, 0.065}, 0.062, {}, 2, false},
      {"spacings up to the longest are integrated", false, 0.0, {0.045, 0.09}, 0.09,
       {0.045, 0.09}, 0},
  };
  const imu_integrator::ImuIntegrator integrator = Integrator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VioState state(false, 0.0);
    // A non-zero velocity makes an unwanted reset visible in the rows where nothing should be
    // integrated.
    state.inertial_state.velocity = Eigen::Vector3d(0.3, 0, 0);
    ImuMeasurement cursor = Sample(c.cursor);
    bool first_imu = c.first_imu;
    std::deque<ImuMeasurement> buffer, processed;
    for (double t : c.buffer) buffer.push_back(Sample(t));
    // A first propagation starts at the front of the buffer, whatever the cursor held before.
    const double start = c.first_imu ? c.buffer.front() : c.cursor;
    ImuStationarityDetector detector;

    EXPECT_EQ(PropagateImu(integrator, &cursor, &first_imu, &processed, &buffer, &state,
                           &detector, c.t_image),
              c.reached);
    EXPECT_FALSE(first_imu);
    // Fatal on mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(processed.size(), c.processed.size());
    for (size_t i = 0; i < processed.size(); ++i) {
      EXPECT_DOUBLE_EQ(processed[i].timestamp, c.processed[i]) << i;
    }
    EXPECT_EQ(buffer.size(), c.remaining);
    // With nothing processed the cursor must stay at its start, so the expected elapsed time is
    // zero.
    const double end = c.processed.empty() ? start : c.processed.back();
    EXPECT_DOUBLE_EQ(cursor.timestamp, end);
    // Duplicates add no time: 0.001, 0.001, 0.002 from a cursor at 0 gives 0.001 + 0 + 0.001 =
    // 0.002.
    EXPECT_NEAR(state.accumulated_dt, end - start, 1e-15);
    if (c.processed.empty()) {
      EXPECT_TRUE(state.inertial_state.velocity == Eigen::Vector3d(0.3, 0, 0));
    }
  }
}

TEST(PropagateImuTest, EmptyBufferIsLoggedAndChangesNothing) {
  VioState state(false, 0.0);
  state.inertial_state.velocity = Eigen::Vector3d(0.3, 0, 0);
  ImuMeasurement cursor = Sample(0.0);
  bool first_imu = true;
  // The old entry in processed shows that the early return comes before the list is cleared.
  std::deque<ImuMeasurement> buffer, processed = {Sample(-0.01)};
  android_stand_in::ScopedLogCapture capture;
  PropagateImu(Integrator(), &cursor, &first_imu, &processed, &buffer, &state, nullptr, 0.01);
  EXPECT_TRUE(testing::LoggedExactly(&capture, kLogError, "Do not have imu data to integrate with."));
  // Still true, so the first call that does have data will seed the cursor.
  EXPECT_TRUE(first_imu);
  EXPECT_EQ(processed.size(), 1u);
  EXPECT_EQ(state.accumulated_dt, 0.0);
  EXPECT_TRUE(state.inertial_state.velocity == Eigen::Vector3d(0.3, 0, 0));
}

// A state with a newest keyframe in slot 0 and non-trivial biases, velocity and pose.
VioState MovingState() {
  VioState state(false, 0.0);
  engine_data::KeyframeState keyframe;
  // The scalar part comes last, which is why InertialError divides by dq(3).
  keyframe.orientation = Eigen::Vector4d(0.1, -0.3, 0.2, 0.9).normalized();
  keyframe.position = Eigen::Vector3d(1.0, -2.0, 0.5);
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this function
  // returns a state.
  EXPECT_TRUE(state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  state.inertial_state.gyro_bias = Eigen::Vector3d(0.01, -0.02, 0.005);
  state.inertial_state.velocity = Eigen::Vector3d(0.4, 0.1, -0.3);
  state.inertial_state.accel_bias = Eigen::Vector3d(0.05, 0.02, -0.1);
  return state;
}

// [b_g, v, b_a, theta, p] of `x` relative to `x_hat`, with q = dq (x) q_hat, dq = [theta / 2, 1].
Eigen::VectorXd InertialError(const VioState& x, const VioState& x_hat) {
  Eigen::VectorXd e(15);
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
      x.keyframes.newest().orientation,
      geometry_toolbox::QuaternionInverse(x_hat.keyframes.newest().orientation));
  // Dividing by the scalar part gives the same angle for dq and -dq, so the sign of either
  // quaternion does not matter. The scalar part must not be zero, which holds for the small
  // differences used here.
  e << x.inertial_state.gyro_bias - x_hat.inertial_state.gyro_bias,
      x.inertial_state.velocity - x_hat.inertial_state.velocity,
      x.inertial_state.accel_bias - x_hat.inertial_state.accel_bias, 2.0 * dq.head<3>() / dq(3),
      x.keyframes.newest().position - x_hat.keyframes.newest().position;
  return e;
}

TEST(PropagateImuStepTest, TransitionMatchesCentralDifferencesInTheFilterOrder) {
  const imu_integrator::ImuIntegrator integrator = Integrator();
  const VioState start = MovingState();
  const ImuMeasurement previous = Sample(0.0);
  ImuMeasurement current = Sample(0.005);
  // The two ends of the interval get different readings, so the derivative is checked for changing
  // rates and forces, not just constant ones.
  current.gyro.measurement += Eigen::Vector3d(0.2, 0.1, -0.1);
  current.accel.measurement += Eigen::Vector3d(-0.3, 0.4, 0.1);

  VioState nominal = start;
  PropagateImuStep(previous, current, integrator, nullptr, &nominal);
  // Start of the newest keyframe's six pose errors within the full error state.
  const int k = start.keyframes.CovarianceIndex(start.keyframes.newest_index());
  // Spreads the 15 inertial errors over the full error state: the first nine are at its head, the
  // last six at the keyframe's offset k. The perturbed state takes the same step as the nominal
  // one, and their difference is a column's worth of derivative.
  auto step = [&](const Eigen::VectorXd& e) -> Eigen::VectorXd {
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(engine_data::kErrorStateSize);
    delta.head(9) = e.head(9);
    delta.segment(k, 6) = e.tail(6);
    VioState perturbed = start;
    start.Plus(delta, /*include_landmarks=*/false, &perturbed);
    PropagateImuStep(previous, current, integrator, nullptr, &perturbed);
    return InertialError(perturbed, nominal);
  };
  const Eigen::MatrixXd numeric =
      testing_numerics::CentralDifferenceJacobian(step, Eigen::VectorXd::Zero(15));
  // One step has been taken from a fresh state, so the accumulated transition is that step's own
  // and can be compared directly.
  const Eigen::MatrixXd phi = *nominal.accumulated_phi;
  EXPECT_TRUE(testing_numerics::JacobianNear(phi, numeric, 1e-6)) << phi << "\n\n" << numeric;
  EXPECT_NEAR(nominal.accumulated_dt, 0.005, 1e-15);
}

// Noise-free IMU of the synthetic world, propagated frame by frame from the true start.
TEST(PropagateImuTest, FollowsTheSyntheticTruth) {
  replay::SyntheticOptions options;
  options.noise = replay::NoisePreset::kClean;
  options.imu_rate_hz = 200;
  // Sixty frames at 30 per second end at 2.0 s, which leaves samples beyond the last image for
  // interpolation.
  options.duration_s = 2.5;
  const replay::SyntheticScene scene(options);
  replay::AlignedVector<replay::ImuSample> samples;
  replay::AlignedVector<replay::GroundTruthState> truth;
  scene.SimulateImu(&samples, &truth);
  // Times are counted from the first sample, so the images, which count from zero, share the same
  // clock.
  const int64_t t0 = samples.front().t_ns;
  std::deque<ImuMeasurement> buffer;
  for (const replay::ImuSample& s : samples) {
    ImuMeasurement m;
    m.timestamp = replay::NanosecondsToSeconds(s.t_ns - t0);
    m.gyro.measurement = s.gyro;
    m.accel.measurement = s.accel;
    buffer.push_back(m);
  }

  // Gravity must be the scene's own value; a mismatch would build up as velocity and position
  // drift.
  const imu_integrator::ImuIntegrator integrator = Integrator(options.gravity);

  const replay::TrajectoryState start = scene.StateAt(t0);
  VioState state(/*use_oc_constraints=*/false, 0.0);
  state.SetCameraImuExtrinsics(engine_data::CameraImuExtrinsicsState(),
                               engine_data::CameraImuExtrinsicsState(),
                               1e-4 * Eigen::Matrix<double, 6, 6>::Identity(), false, 0.01, 0.001);
  engine_data::KeyframeState keyframe;
  keyframe.orientation = start.I_q_G;
  keyframe.position = start.G_p_I;
  ASSERT_TRUE(state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  state.inertial_state.velocity = start.G_v_I;

  ImuMeasurement cursor;
  bool first_imu = true;
  std::deque<ImuMeasurement> processed;
  ImuStationarityDetector detector;
  const double kFrameInterval = 1.0 / 30.0;
  double t_image = 0.0;
  // At 200 samples per second an image often falls between two: frame 1 at 0.0333 lies between
  // 0.030 and 0.035, while frame 3 at 0.1 coincides with a sample. Both paths through PropagateImu
  // are therefore exercised.
  for (int frame = 1; frame <= 60; ++frame) {
    t_image = frame * kFrameInterval;
    PropagateImu(integrator, &cursor, &first_imu, &processed, &buffer, &state, &detector,
                 t_image);
  }
  // The comparison with the truth means something only if the state really stands at the last
  // image time.
  ASSERT_NEAR(cursor.timestamp, t_image, 1e-9);
  const replay::TrajectoryState end =
      scene.StateAt(t0 + static_cast<int64_t>(std::llround(t_image * 1e9)));
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
      state.keyframes.newest().orientation, geometry_toolbox::QuaternionInverse(end.I_q_G));
  EXPECT_LT((state.keyframes.newest().position - end.G_p_I).norm(), 1e-3);
  EXPECT_LT((state.inertial_state.velocity - end.G_v_I).norm(), 2e-3);
  // Twice the vector part approximates the rotation angle in radians when it is small, and its
  // norm ignores the quaternion's sign.
  EXPECT_LT(2.0 * dq.head<3>().norm(), 2e-4);
}

}  // namespace
}  // namespace visual_inertial_odometry

namespace visual_inertial_odometry {
namespace {

// Unobservable directions of the inertial error [b_g, v, b_a, theta, p] at a pose and velocity:
// three global translations, then the turn about gravity.
Eigen::Matrix<double, 15, 4> InertialNullSpace(const Eigen::Vector4d& I_q_G,
                                               const Eigen::Vector3d& G_p_I,
                                               const Eigen::Vector3d& G_v_I,
                                               const Eigen::Vector3d& g) {
  // The rows for both biases, 0 to 2 and 6 to 8, stay zero: moving or turning the whole world
  // changes neither bias.
  Eigen::Matrix<double, 15, 4> N = Eigen::Matrix<double, 15, 4>::Zero();
  N.block<3, 3>(12, 0).setIdentity();
  N.block<3, 1>(3, 3) = -G_v_I.cross(g);
  // The orientation error is expressed in the IMU frame, so gravity is rotated into it; the
  // velocity and position rows use global vectors directly.
  N.block<3, 1>(9, 3) = geometry_toolbox::QuaternionToRotationMatrix(I_q_G) * g;
  N.block<3, 1>(12, 3) = -G_p_I.cross(g);
  return N;
}

// The constrained transition takes the null space at the previous propagation's values onto the
// null space at this one's, whatever the update in between did to the estimate.
TEST(ObservabilityConstraintsTest, TransitionMapsTheNullSpaceOntoTheNext) {
  const imu_integrator::ImuIntegrator integrator = Integrator();
  VioState state(/*use_oc_constraints=*/true, 0.0);
  // Its magnitude must match the default gravity of Integrator(), or the transition and the null
  // space would describe different worlds.
  state.gravity = Eigen::Vector3d(0.0, 0.0, -9.81);
  engine_data::KeyframeState keyframe;
  keyframe.orientation = Eigen::Vector4d(0.1, -0.3, 0.2, 0.9).normalized();
  keyframe.position << 1.0, -2.0, 0.5;
  // The estimate moved by an update since the last propagation.
  keyframe.propagated_orientation = Eigen::Vector4d(0.12, -0.28, 0.21, 0.9).normalized();
  keyframe.propagated_position << 1.05, -1.97, 0.52;
  ASSERT_TRUE(state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  state.inertial_state.velocity << 0.4, -0.2, 0.1;
  state.inertial_state.propagated_velocity << 0.43, -0.18, 0.09;
  state.inertial_state.gyro_bias << 0.01, -0.02, 0.005;
  state.inertial_state.accel_bias << 0.1, 0.05, -0.08;

  for (int frame = 0; frame < 3; ++frame) {
    // A reference, not a copy: no keyframe is added in the loop, so it follows the state through
    // steps and updates.
    const engine_data::KeyframeState& newest = state.keyframes.newest();
    // Built from the propagated values, not from the current estimate, which an update has already
    // moved.
    const Eigen::Matrix<double, 15, 4> N_k =
        InertialNullSpace(newest.propagated_orientation, newest.propagated_position,
                          state.inertial_state.propagated_velocity, state.gravity);
    for (int step = 0; step < 7; ++step) {
      ImuMeasurement a = Sample(0.1 * frame + 0.005 * step), b = Sample(a.timestamp + 0.005);
      // Readings change with the step number, so the accumulated transition is a product of seven
      // different ones.
      a.gyro.measurement += Eigen::Vector3d(0.3, -0.1, 0.2) * step;
      b.accel.measurement += Eigen::Vector3d(0.4, 1.0, -0.5) * step;
      PropagateImuStep(a, b, integrator, nullptr, &state);
    }
    // The constraints are applied to a copy, leaving the state's own accumulated transition for
    // PropagateCovariance.
    engine_data::InertialMatrix phi = *state.accumulated_phi;
    state.ApplyObservabilityConstraints(&phi);
    const Eigen::Matrix<double, 15, 4> N_next =
        InertialNullSpace(newest.orientation, newest.position, state.inertial_state.velocity,
                          state.gravity);
    EXPECT_LT((phi * N_k - N_next).cwiseAbs().maxCoeff(), 1e-9) << "frame " << frame;

    // Must follow the check: it stores the current estimate as the propagated values, from which
    // the next pass builds N_k. The equalities below are exact because the values are copied, not
    // recomputed.
    state.PropagateCovariance();
    EXPECT_EQ(newest.propagated_orientation, newest.orientation);
    EXPECT_EQ(newest.propagated_position, newest.position);
    EXPECT_EQ(state.inertial_state.propagated_velocity, state.inertial_state.velocity);
    // An update moves the estimate away from the values just stored.
    state.keyframes.newest().position += Eigen::Vector3d(0.01, -0.02, 0.015);
    state.inertial_state.velocity += Eigen::Vector3d(-0.02, 0.01, 0.03);
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
