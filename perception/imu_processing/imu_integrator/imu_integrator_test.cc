/*
 * Compares the integrator with hand-derived results, with the truth of a synthetic trajectory and
 * with numerical Jacobians, for the closed-form and the Runge-Kutta scheme. Small builders make
 * parameters, states and samples; the measurement helpers then apply bias and intrinsics, because
 * the single-step calls expect corrected input while the sample paths correct raw input
 * themselves. The Jacobian tests perturb a state with BoxPlus, correct the same raw interval again
 * with the perturbed state, step, and take the difference with BoxMinus. Further tests pin down
 * refused input, fatal checks and the block-order tables. Random inputs come from fixed seeds, so
 * a failure can be repeated.
 */
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

#include <cmath>
#include <functional>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/imu_model_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "testing/synthetic/generator.h"
#include "testing/finite_difference.h"

namespace imu_integrator {
namespace {

using geometry_toolbox::QuaternionToRotationMatrix;

// The flag sets the quaternion switch alone; the state switch stays on. Passing false therefore
// does not select Runge-Kutta for the whole step, for which RungeKuttaParameters exists.
ImuIntegratorParameters Parameters(bool closed_form, const Eigen::Vector3d& gravity,
                                   double sigma_scale = 1.0) {
  ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = closed_form;
  p.closed_form_state_integration = true;
  p.gyro_noise_sigma = 1.7e-4 * sigma_scale;
  p.gyro_bias_sigma = 2e-5 * sigma_scale;
  p.accel_noise_sigma = 2e-3 * sigma_scale;
  p.accel_bias_sigma = 3e-4 * sigma_scale;
  p.gravity = gravity;
  return p;
}

// Runge-Kutta for the whole step: both switches off.
ImuIntegratorParameters RungeKuttaParameters(const Eigen::Vector3d& gravity) {
  ImuIntegratorParameters p = Parameters(false, gravity);
  p.closed_form_state_integration = false;
  return p;
}

// The comma initialiser fills the vector in sequence, so this order has to agree with the kState
// offsets: q at 0, b_g at 4, v at 7, b_a at 10, p at 13.
StateVector State(const Eigen::Vector4d& q, const Eigen::Vector3d& b_g, const Eigen::Vector3d& v,
                  const Eigen::Vector3d& b_a, const Eigen::Vector3d& p) {
  StateVector x;
  x << q, b_g, v, b_a, p;
  return x;
}

engine_data::ImuMeasurement Sample(double t, const Eigen::Vector3d& gyro,
                                   const Eigen::Vector3d& accel) {
  engine_data::ImuMeasurement m;
  m.timestamp = t;
  m.gyro.timestamp = t;
  m.accel.timestamp = t;
  m.gyro.measurement = gyro;
  m.accel.measurement = accel;
  return m;
}

// Goes through rotation matrices, so q and -q count as the same attitude. The result is the
// unsigned angle of the relative rotation, in radians.
double RotationAngle(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return Eigen::AngleAxisd(QuaternionToRotationMatrix(a) * QuaternionToRotationMatrix(b).transpose())
      .angle();
}

TEST(ImuIntegratorTest, ExactCasesOfTheClosedForm) {
  const double dt = 0.01;
  const ImuIntegrator integrator(Parameters(true, Eigen::Vector3d::Zero()));
  const Eigen::Vector4d q(0.1, -0.3, 0.2, 0.9);
  const StateVector x = State(q.normalized(), Eigen::Vector3d(0.01, 0.02, 0.03),
                              Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.1, 0.2, 0.3),
                              Eigen::Vector3d(-1, 0.5, 4));
  StateVector out;
  ErrorStateMatrix phi, q_d;
  // With zero rate and zero specific force the transition blocks reduce to expressions that can be
  // written by hand, although the biases in x are not zero: m is taken as already corrected.
  ASSERT_TRUE(integrator.IntegrateWithTransition(x, MeasurementVector::Zero(), &out, &phi, &q_d, dt));
  EXPECT_LT(RotationAngle(out.head<4>(), x.head<4>()), 1e-15);
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  EXPECT_TRUE((phi.block<3, 3>(kErrorQ, kErrorBg).isApprox(-dt * I, 1e-14)));
  // C(q) maps global vectors into the IMU frame, so its transpose is what carries an accelerometer
  // bias error into global velocity.
  const Eigen::Matrix3d R = QuaternionToRotationMatrix(x.head<4>()).transpose();
  EXPECT_TRUE((phi.block<3, 3>(kErrorV, kErrorBa).isApprox(-dt * R, 1e-14)));
  EXPECT_TRUE((phi.block<3, 3>(kErrorP, kErrorV).isApprox(dt * I, 1e-14)));
  const double s_g2 = 1.7e-4 * 1.7e-4, s_bg2 = 2e-5 * 2e-5;
  EXPECT_TRUE((q_d.block<3, 3>(kErrorBg, kErrorBg).isApprox(dt * s_bg2 * I, 1e-12)));
  // The trapezoid averages the noise at both ends of the interval. Gyro noise gives dt * s_g2; the
  // bias walk, carried through the -dt block, gives dt^2 * s_bg2 at one end and zero at the other,
  // hence 0.5 * dt^3 * s_bg2. An exact integral would have 1/3 in place of 1/2, so this
  // expectation is tied to the trapezoid rule.
  EXPECT_TRUE((q_d.block<3, 3>(kErrorQ, kErrorQ)
                  .isApprox((dt * s_g2 + 0.5 * dt * dt * dt * s_bg2) * I, 1e-12)));
  EXPECT_EQ(q_d, q_d.transpose());

  // Constant global acceleration c with zero rates and R = I: exact, forward and back.
  const Eigen::Vector3d g(0, 0, -9.81), c(0.3, -1.2, 2.5);
  const ImuIntegrator with_gravity(Parameters(true, g));
  const StateVector x0 = State(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero(),
                               Eigen::Vector3d(1, -2, 0.5), Eigen::Vector3d::Zero(),
                               Eigen::Vector3d(3, 4, 5));
  MeasurementVector m;
  // The two ends are equal, so the acceleration c + g = (0.3, -1.2, -7.31) is constant and
  // Simpson's rule integrates it without error. That is why the tolerances can sit near rounding
  // level.
  m << Eigen::Vector3d::Zero(), c, Eigen::Vector3d::Zero(), c;
  StateVector x1;
  with_gravity.IntegrateState(x0, m, &x1, dt);
  const Eigen::Vector3d v0 = x0.segment<3>(kStateV), p0 = x0.segment<3>(kStateP);
  EXPECT_TRUE(x1.segment<3>(kStateV).isApprox(v0 + (c + g) * dt, 1e-15));
  EXPECT_TRUE(x1.segment<3>(kStateP).isApprox(p0 + v0 * dt + 0.5 * (c + g) * dt * dt, 1e-15));
  StateVector back;
  // The backward step gets the same m in the same start-to-end order; the flag reverses the
  // direction, while dt stays positive.
  with_gravity.PropagateClosedForm(x1, m, /*forward=*/false, dt, &back);
  EXPECT_TRUE(back.segment<3>(kStateV).isApprox(v0, 1e-14));
  EXPECT_TRUE(back.segment<3>(kStateP).isApprox(p0, 1e-14));

  // No time, no change.
  StateVector same;
  // Compared bit for bit, since a zero interval copies the state and does not run an integration
  // step that could round it.
  integrator.IntegrateState(x, m, &same, 0.0);
  EXPECT_EQ(same, x);
}

TEST(ImuIntegratorTest, SmallRatesTakeTheFirstOrderUpdate) {
  const ImuIntegrator integrator(Parameters(true, Eigen::Vector3d::Zero()));
  // The scalar part starts negative, so a correct output has to change the quaternion's sign as
  // well as rotate it.
  const Eigen::Vector4d q = Eigen::Vector4d(0.2, 0.1, -0.4, -0.8).normalized();
  const double dt = 0.5;
  // The two rates straddle the switch at 0.001 rad/s: just below takes the first-order update,
  // exactly 0.001 takes the exponential. With dt = 0.5 the half angle is 2.5e-4, and the two
  // formulas differ by about its cube over three, 5e-12. The 1e-15 tolerance can therefore tell
  // which branch ran.
  for (double rate : {0.001 * (1 - 1e-9), 0.001}) {
    SCOPED_TRACE(rate);
    Eigen::Matrix<double, 6, 1> rates;
    rates << rate, 0, 0, rate, 0, 0;
    Eigen::Vector4d out;
    ASSERT_TRUE(integrator.IntegrateQuaternion(q, rates, &out, dt));
    Eigen::Vector4d expected;
    if (rate < 0.001) {
      expected = (Eigen::Matrix4d::Identity() + 0.5 * dt * OmegaMatrix(Eigen::Vector3d(rate, 0, 0))) * q;
    } else {
      const Eigen::Vector4d dq(std::sin(rate * dt / 2), 0, 0, std::cos(rate * dt / 2));
      expected = geometry_toolbox::QuaternionLeftMultiplicationMatrix(dq) * q;
    }
    // The integrator returns the representative with w >= 0 and unit length, so the reference
    // needs the same sign and scale before components can be compared.
    if (expected(3) < 0) expected = -expected;
    expected.normalize();
    EXPECT_TRUE(out.isApprox(expected, 1e-15)) << out.transpose() << " vs " << expected.transpose();
    EXPECT_GE(out(3), 0.0);
    EXPECT_NEAR(out.norm(), 1.0, 1e-15);
  }
}

TEST(ImuIntegratorTest, NonPositiveIntervalIsRefused) {
  const ImuIntegrator integrator(Parameters(true, Eigen::Vector3d::Zero()));
  android_stand_in::ScopedLogCapture capture;
  // The sevens are a marker no valid quaternion would contain; finding them afterwards shows that
  // a refused call wrote nothing.
  Eigen::Vector4d out(7, 7, 7, 7);
  EXPECT_FALSE(integrator.IntegrateQuaternion(Eigen::Vector4d(0, 0, 0, 1),
                                              Eigen::Matrix<double, 6, 1>::Ones(), &out, 0.0));
  EXPECT_EQ(out, Eigen::Vector4d(7, 7, 7, 7));
  EXPECT_TRUE(capture.Contains(6, "IMU Integration interval should be larger than 0."));
  // A backwards interval leaves the state as it was and reports failure.
  const StateVector x = State(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero(),
                              Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero(),
                              Eigen::Vector3d::Zero());
  StateVector next;
  ErrorStateMatrix phi, q_d;
  // Unlike IntegrateQuaternion, this call does fill its outputs when it refuses: the state is
  // copied, phi is the identity and q_d zero. A caller that ignores the false result thus sees a
  // step in which nothing moved.
  EXPECT_FALSE(integrator.IntegrateWithTransition(x, MeasurementVector::Ones(), &next, &phi, &q_d,
                                                  -0.01));
  EXPECT_EQ(next, x);
  EXPECT_EQ(phi, ErrorStateMatrix::Identity());
  EXPECT_EQ(q_d, ErrorStateMatrix::Zero());
}

// Integrates the synthetic world's clean IMU and compares with its truth.
struct Truth {
  // Runs parallel to states: states[i] is the truth at the time of samples[i], so the two must
  // grow together.
  ImuMeasurementVector samples;
  std::vector<replay::TrajectoryState, Eigen::aligned_allocator<replay::TrajectoryState>> states;
  // A magnitude; callers build the vector as (0, 0, -gravity).
  double gravity;
};

Truth SyntheticTruth(int rate_hz, double seconds) {
  replay::SyntheticOptions options;
  options.noise = replay::NoisePreset::kClean;
  options.imu_rate_hz = rate_hz;
  options.duration_s = seconds;
  const replay::SyntheticScene scene(options);
  replay::AlignedVector<replay::ImuSample> samples;
  replay::AlignedVector<replay::GroundTruthState> truth;
  scene.SimulateImu(&samples, &truth);
  Truth result;
  result.gravity = options.gravity;
  for (const replay::ImuSample& s : samples) {
    // The comparison is strict, so a sample exactly at the requested duration is kept and closes
    // the last interval.
    if (s.t_ns - samples.front().t_ns > static_cast<int64_t>(seconds * 1e9)) break;
    // Sample times are rebased to start at zero, whereas StateAt is asked with the scene's own
    // clock. Using the rebased time there would fetch the wrong truth if the scene does not start
    // at zero.
    result.samples.push_back(Sample(replay::NanosecondsToSeconds(s.t_ns - samples.front().t_ns),
                                    s.gyro, s.accel));
    result.states.push_back(scene.StateAt(s.t_ns));
  }
  return result;
}

// The biases are zero because the scene is generated with the clean noise preset.
StateVector StateOf(const replay::TrajectoryState& s) {
  return State(s.I_q_G, Eigen::Vector3d::Zero(), s.G_v_I, Eigen::Vector3d::Zero(), s.G_p_I);
}

struct Errors {
  double position, velocity, rotation;
};

Errors Compare(const StateVector& x, const replay::TrajectoryState& s) {
  return {(x.segment<3>(kStateP) - s.G_p_I).norm(), (x.segment<3>(kStateV) - s.G_v_I).norm(),
          RotationAngle(x.head<4>(), s.I_q_G)};
}

TEST(ImuIntegratorTest, FollowsTheSyntheticTruth) {
  const Truth t200 = SyntheticTruth(200, 2.0), t400 = SyntheticTruth(400, 2.0);
  const Eigen::Vector3d g(0, 0, -t200.gravity);
  for (bool closed_form : {true, false}) {
    SCOPED_TRACE(closed_form ? "closed form" : "Runge-Kutta");
    const ImuIntegrator integrator(closed_form ? Parameters(true, g) : RungeKuttaParameters(g));
    StateVector end200, end400, start;
    integrator.IntegrateMeasurements(StateOf(t200.states.front()), t200.samples, &end200);
    integrator.IntegrateMeasurements(StateOf(t400.states.front()), t400.samples, &end400);
    const Errors e200 = Compare(end200, t200.states.back());
    const Errors e400 = Compare(end400, t400.states.back());
    EXPECT_LT(e200.position, 1e-3);
    EXPECT_LT(e200.velocity, 2e-3);
    EXPECT_LT(e200.rotation, 2e-4);
    // Readings are treated as linear between samples, which leaves an error of second order in the
    // interval. Halving it from 5 ms to 2.5 ms should cut the position error about fourfold; 3.5
    // leaves some margin. The bound holds for Runge-Kutta too, since its higher order cannot
    // recover what happens between samples.
    EXPECT_GT(e200.position / e400.position, 3.5) << e200.position << " " << e400.position;
    // Backward from the end returns to the start.
    integrator.IntegrateMeasurementsBackward(StateOf(t200.states.back()), t200.samples, &start);
    const Errors back = Compare(start, t200.states.front());
    EXPECT_LT(back.position, 1e-3);
    EXPECT_LT(back.velocity, 2e-3);
    EXPECT_LT(back.rotation, 2e-4);
  }
  // Pre-integration: the relative motion in the first IMU frame, gravity taken out.
  const ImuIntegrator no_gravity(Parameters(true, Eigen::Vector3d::Zero()));
  // 101 samples span 100 intervals, so the end state is states[100], half a second in at 200 Hz.
  ImuMeasurementVector part(t200.samples.begin(), t200.samples.begin() + 101);
  StateVector delta;
  ErrorStateMatrix phi = ErrorStateMatrix::Identity(), q_d = ErrorStateMatrix::Zero();
  ASSERT_TRUE(no_gravity.PreIntegrate(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), part,
                                      &delta, &phi, &q_d));
  const replay::TrajectoryState& s0 = t200.states[0];
  const replay::TrajectoryState& s1 = t200.states[100];
  const double T = part.back().timestamp - part.front().timestamp;
  const Eigen::Matrix3d I0_R_G = s0.G_R_I.transpose();
  const Eigen::Vector3d G_g(0, 0, -t200.gravity);
  // Integration starts from the identity in the first IMU frame, so delta's rotation maps that
  // frame into the last one. The truth for it is the first IMU-to-global rotation followed by the
  // last global-to-IMU one.
  EXPECT_LT(Eigen::AngleAxisd(QuaternionToRotationMatrix(delta.head<4>()) *
                              (s1.G_R_I.transpose() * s0.G_R_I).transpose())
                .angle(),
            2e-4);
  // Solves v1 = v0 + G_g * T + R0 * dv for dv, where R0 is the first IMU-to-global rotation. The
  // gravity term has to be removed from the truth because the integrator ran without gravity.
  EXPECT_LT((delta.segment<3>(kStateV) - I0_R_G * (s1.G_v_I - s0.G_v_I - G_g * T)).norm(), 2e-3);
  // The same rearrangement for position also removes v0 * T, because pre-integration starts at
  // zero velocity.
  EXPECT_LT((delta.segment<3>(kStateP) -
             I0_R_G * (s1.G_p_I - s0.G_p_I - s0.G_v_I * T - 0.5 * G_g * T * T))
                .norm(),
            1e-3);
}

// ---- Jacobians against central differences ----

// x [+] dx for the error-state layouts (rotation blocks by dq (x) q).
template <int N, int E>
ExtendedState<N> BoxPlus(const ExtendedState<N>& x, const Eigen::VectorXd& dx) {
  ExtendedState<N> y = x;
  y.template segment<4>(kStateQ) =
      testing_numerics::PerturbQuaternion(x.template segment<4>(kStateQ), dx.segment<3>(kErrorQ));
  // One segment covers b_g, v, b_a and p, which are contiguous and in the same order in both
  // layouts. The state offset is one larger (4 against 3) because a quaternion has four elements
  // and its error three.
  y.template segment<12>(kStateBg) += dx.segment<12>(kErrorBg);
  // Scales and misalignments are likewise 12 contiguous values, at state 16 and error 15. The
  // sensor-to-sensor quaternion after them needs the multiplicative update, or it would leave unit
  // length.
  if constexpr (N > kStateSize) {
    y.template segment<12>(kStateGyroScale) += dx.segment<12>(kErrorGyroScale);
    y.template segment<4>(kStateGyroQAccel) = testing_numerics::PerturbQuaternion(
        x.template segment<4>(kStateGyroQAccel), dx.segment<3>(kErrorGyroQAccel));
  }
  // By this point two quaternions have gone by, so the offsets differ by two: 32 in the state, 30
  // in the error.
  if constexpr (N == kGSensitivityStateSize) {
    y.template segment<9>(kStateGSensitivity) += dx.segment<9>(kErrorGSensitivity);
  }
  return y;
}

// Undoes the rotation part of BoxPlus. Normalising dq scales its vector and scalar parts alike, so
// twice their ratio still returns the original dtheta.
Eigen::Vector3d RotationDifference(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  // a = dq (x) b with dq = [dtheta / 2, 1].
  const Eigen::Vector4d dq = geometry_toolbox::QuaternionLeftMultiplicationMatrix(a) *
                             geometry_toolbox::QuaternionInverse(b);
  return 2.0 * dq.head<3>() / dq(3);
}

// Inverse of BoxPlus: for nearby states, BoxMinus(BoxPlus(x, dx), x) gives dx back. The offsets in
// the two functions have to change together, or the numeric Jacobians would have misplaced rows or
// columns.
template <int N, int E>
Eigen::VectorXd BoxMinus(const ExtendedState<N>& a, const ExtendedState<N>& b) {
  Eigen::VectorXd d(E);
  d.segment<3>(kErrorQ) =
      RotationDifference(a.template segment<4>(kStateQ), b.template segment<4>(kStateQ));
  d.segment<12>(kErrorBg) = a.template segment<12>(kStateBg) - b.template segment<12>(kStateBg);
  if constexpr (N > kStateSize) {
    d.segment<12>(kErrorGyroScale) =
        a.template segment<12>(kStateGyroScale) - b.template segment<12>(kStateGyroScale);
    d.segment<3>(kErrorGyroQAccel) = RotationDifference(a.template segment<4>(kStateGyroQAccel),
                                                        b.template segment<4>(kStateGyroQAccel));
  }
  if constexpr (N == kGSensitivityStateSize) {
    d.segment<9>(kErrorGSensitivity) =
        a.template segment<9>(kStateGSensitivity) - b.template segment<9>(kStateGSensitivity);
  }
  return d;
}

// Readings at the two ends of an interval before bias and intrinsics are applied. They stay fixed
// while a state is perturbed; the corrected measurement does not.
struct RawInterval {
  Eigen::Vector3d w0, a0, w1, a1;
};

RawInterval RandomInterval(std::mt19937* random) {
  // Each component is bounded by 2 / sqrt(3), about 1.15, which keeps the norm of the rate within
  // 2 rad/s; the accelerations are kept within 10 in the same way.
  std::uniform_real_distribution<double> rate(-2.0 / std::sqrt(3.0), 2.0 / std::sqrt(3.0));
  std::uniform_real_distribution<double> acc(-10.0 / std::sqrt(3.0), 10.0 / std::sqrt(3.0));
  RawInterval r;
  for (Eigen::Vector3d* v : {&r.w0, &r.w1}) *v = Eigen::Vector3d(rate(*random), rate(*random), rate(*random));
  for (Eigen::Vector3d* v : {&r.a0, &r.a1}) *v = Eigen::Vector3d(acc(*random), acc(*random), acc(*random));
  return r;
}

StateVector RandomState(std::mt19937* random) {
  std::normal_distribution<double> n(0.0, 1.0);
  // Four independent normal draws, normalised, are uniformly distributed over all rotations. The
  // sign flip then meets the w >= 0 convention of the state.
  Eigen::Vector4d q(n(*random), n(*random), n(*random), n(*random));
  q.normalize();
  if (q(3) < 0) q = -q;
  return State(q, 0.05 * Eigen::Vector3d(n(*random), n(*random), n(*random)),
               Eigen::Vector3d(n(*random), n(*random), n(*random)),
               0.2 * Eigen::Vector3d(n(*random), n(*random), n(*random)),
               Eigen::Vector3d(n(*random), n(*random), n(*random)));
}

// An IMU whose raw readings are T^-1 (true) + bias: scale 10 % off and 50 mrad misalignment, so
// that a transition ignoring them shows.
const Eigen::Matrix3d& TestT(bool gyro) {
  // The scales have to stay within the plausible range: outside it IntrinsicMatrix returns the
  // identity, and the tests that rely on a visible correction would lose their point.
  static const Eigen::Matrix3d T_g = imu_model_toolbox::IntrinsicMatrix(
      Eigen::Vector3d(1.1, 0.9, 1.05), Eigen::Vector3d(0.05, -0.05, 0.03));
  static const Eigen::Matrix3d T_a = imu_model_toolbox::IntrinsicMatrix(
      Eigen::Vector3d(0.92, 1.08, 1.1), Eigen::Vector3d(-0.04, 0.05, 0.02));
  return gyro ? T_g : T_a;
}

// The biases are read from the given state, so calling this with a perturbed state shifts the
// measurement too. That path is how a bias error reaches the step at all.
MeasurementVector Corrected(const StateVector& x, const RawInterval& r,
                            const Eigen::Matrix3d& T_g = Eigen::Matrix3d::Identity(),
                            const Eigen::Matrix3d& T_a = Eigen::Matrix3d::Identity()) {
  const Eigen::Vector3d b_g = x.segment<3>(kStateBg), b_a = x.segment<3>(kStateBa);
  MeasurementVector m;
  m << T_g * (r.w0 - b_g), T_a * (r.a0 - b_a), T_g * (r.w1 - b_g), T_a * (r.a1 - b_a);
  return m;
}

// Also with intrinsic matrices, whose measurements the caller corrects (m = T (raw - b)): the
// bias columns carry them.
TEST(ImuIntegratorTest, TransitionMatchesCentralDifferences) {
  std::mt19937 random(5);
  const double dt = 0.005;
  const Eigen::Vector3d g(0, 0, -9.81);
  for (int trial = 0; trial < 6; ++trial) {
    const StateVector x = RandomState(&random);
    const RawInterval r = RandomInterval(&random);
    // Odd trials use the intrinsic matrices and even ones the identity, so both cases run with
    // three different states.
    const bool intrinsics = trial % 2 == 1;
    const Eigen::Matrix3d T_g = intrinsics ? TestT(true) : Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d T_a = intrinsics ? TestT(false) : Eigen::Matrix3d::Identity();
    for (bool closed_form : {true, false}) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << (closed_form ? " closed" : " RK")
                                      << (intrinsics ? " with intrinsics" : ""));
      const ImuIntegrator integrator(closed_form ? Parameters(true, g) : RungeKuttaParameters(g),
                                     T_g, T_a);
      StateVector next;
      ErrorStateMatrix phi, q_d;
      ASSERT_TRUE(integrator.IntegrateWithTransition(x, Corrected(x, r, T_g, T_a), &next, &phi,
                                                     &q_d, dt));
      if (closed_form) {
        EXPECT_EQ(q_d, q_d.transpose());
      }
      // Both x and its measurement follow dx; reusing the unperturbed measurement would lose the
      // bias columns. The output is expressed relative to next, which keeps the rotation
      // difference near zero, where its first-order formula holds.
      auto step = [&](const Eigen::VectorXd& dx) -> Eigen::VectorXd {
        const StateVector xp = BoxPlus<kStateSize, kErrorStateSize>(x, dx);
        StateVector out;
        ErrorStateMatrix unused_phi, unused_q;
        integrator.IntegrateWithTransition(xp, Corrected(xp, r, T_g, T_a), &out, &unused_phi,
                                           &unused_q, dt);
        return BoxMinus<kStateSize, kErrorStateSize>(out, next);
      };
      const Eigen::MatrixXd numeric = testing_numerics::CentralDifferenceJacobian(
          step, Eigen::VectorXd::Zero(kErrorStateSize), 1e-6);
      // The Runge-Kutta transition is integrated along with the state, so the whole matrix is held
      // to a tight tolerance and the looser block check below is skipped.
      if (!closed_form) {
        EXPECT_TRUE(testing_numerics::JacobianNear(phi, numeric, 1e-4))
            << "analytic\n" << phi << "\nnumeric\n" << numeric;
        continue;
      }
      for (int br = 0; br < 5; ++br) {
        for (int bc = 0; bc < 5; ++bc) {
          const Eigen::Matrix3d a = phi.block<3, 3>(3 * br, 3 * bc);
          const Eigen::Matrix3d n = numeric.block<3, 3>(3 * br, 3 * bc);
          // The closed-form transition is an approximation, so every 3x3 block is judged against
          // its own largest entry, at 1 %. A single scale for the whole matrix would hide errors
          // in the small blocks. For blocks that should be zero the absolute 1e-9 decides.
          const double largest = std::max(n.cwiseAbs().maxCoeff(), 1e-12);
          EXPECT_LE((a - n).cwiseAbs().maxCoeff(), 0.01 * largest + 1e-9)
              << "block " << br << "," << bc << "\n" << a << "\nnumeric\n" << n;
        }
      }
    }
  }
}

// Leaving the noise out changes no bit of the state or the transition.
TEST(ImuIntegratorTest, TransitionWithoutNoiseKeepsItsBits) {
  std::mt19937 random(13);
  const Eigen::Vector3d g(0, 0, -9.81);
  const StateVector x = RandomState(&random);
  engine_data::ImuMeasurementVector samples;
  for (int k = 0; k < 20; ++k) {
    const RawInterval r = RandomInterval(&random);
    samples.push_back(Sample(0.005 * k, r.w0, r.a0));
  }
  for (bool closed_form : {true, false}) {
    SCOPED_TRACE(closed_form ? "closed form" : "Runge-Kutta");
    const ImuIntegrator integrator(closed_form ? Parameters(true, g) : RungeKuttaParameters(g),
                                   TestT(true), TestT(false));
    StateVector with_noise, alone;
    ErrorStateMatrix phi_with_noise = ErrorStateMatrix::Identity(),
                     phi_alone = ErrorStateMatrix::Identity(), q = ErrorStateMatrix::Zero();
    ASSERT_TRUE(integrator.IntegrateWithAccumulation(x, samples, &with_noise, &phi_with_noise, &q));
    ASSERT_TRUE(integrator.IntegrateWithAccumulation(x, samples, &alone, &phi_alone, nullptr));
    // Shows that the first run did compute noise, so the equalities below compare two different
    // ways through the code. They are exact on purpose: a tolerance would hide a change in the
    // arithmetic.
    EXPECT_GT(q.norm(), 0.0);
    EXPECT_EQ(alone, with_noise);
    EXPECT_EQ(phi_alone, phi_with_noise);
  }
}

// Every sample path of an integrator with intrinsic matrices corrects raw readings once: raw
// samples (T^-1 true + bias) through it give what the true samples give through the identity.
TEST(ImuIntegratorTest, SamplePathsApplyTheIntrinsicMatricesOnce) {
  std::mt19937 random(11);
  const Eigen::Vector3d g(0, 0, -9.81);
  const StateVector x = RandomState(&random);
  const Eigen::Vector3d b_g = x.segment<3>(kStateBg), b_a = x.segment<3>(kStateBa);
  engine_data::ImuMeasurementVector true_samples, raw_samples;
  for (int k = 0; k < 20; ++k) {
    const RawInterval r = RandomInterval(&random);
    const double t = 0.005 * k;
    // The bias is added here because the integrator subtracts the bias of x from its samples; what
    // remains after correction is r.w0 and r.a0.
    true_samples.push_back(Sample(t, r.w0 + b_g, r.a0 + b_a));
    raw_samples.push_back(
        Sample(t, TestT(true).inverse() * r.w0 + b_g, TestT(false).inverse() * r.a0 + b_a));
  }
  const ImuIntegrator plain(Parameters(true, g));
  const ImuIntegrator calibrated(Parameters(true, g), TestT(true), TestT(false));
  // One entry per public sample path, run through identical checks; a new path that takes raw
  // samples belongs in this table.
  const struct {
    const char* name;
    std::function<StateVector(const ImuIntegrator&, const engine_data::ImuMeasurementVector&)> run;
  } paths[] = {
      {"forward",
       [&](const ImuIntegrator& i, const engine_data::ImuMeasurementVector& s) {
         StateVector out;
         i.IntegrateMeasurements(x, s, &out);
         return out;
       }},
      {"backward",
       [&](const ImuIntegrator& i, const engine_data::ImuMeasurementVector& s) {
         StateVector out;
         i.IntegrateMeasurementsBackward(x, s, &out);
         return out;
       }},
      {"accumulated",
       [&](const ImuIntegrator& i, const engine_data::ImuMeasurementVector& s) {
         StateVector out;
         ErrorStateMatrix phi = ErrorStateMatrix::Identity(), q = ErrorStateMatrix::Zero();
         i.IntegrateWithAccumulation(x, s, &out, &phi, &q);
         return out;
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    const StateVector expected = path.run(plain, true_samples);
    // Applying the matrices twice, or not at all, would miss the expected state.
    EXPECT_LT((path.run(calibrated, raw_samples) - expected).norm(), 1e-9);
    // The counterpart: samples that need no correction must come out wrong through the calibrated
    // integrator. Without it, matrices too close to the identity could let the check above pass
    // for nothing.
    EXPECT_GT((path.run(calibrated, true_samples) - expected).norm(), 1e-3);
  }
}

// The intrinsic states: raw samples corrected by the state's own intrinsics.
template <int N>
MeasurementVector CorrectedByIntrinsics(const ExtendedState<N>& x, const RawInterval& r) {
  const Eigen::Matrix3d T_g = imu_model_toolbox::IntrinsicMatrix(
      x.template segment<3>(kStateGyroScale), x.template segment<3>(kStateGyroMisalignment));
  const Eigen::Matrix3d T_a = imu_model_toolbox::AccelIntrinsicMatrix(
      x.template segment<3>(kStateAccelScale), x.template segment<3>(kStateAccelMisalignment),
      x.template segment<4>(kStateGyroQAccel));
  Eigen::Matrix3d gamma = Eigen::Matrix3d::Zero();
  if constexpr (N == kGSensitivityStateSize) {
    for (int i = 0; i < 3; ++i) {
      // The nine values are stored row by row: elements 32 to 34 form the first row of gamma, 35
      // to 37 the second, 38 to 40 the third.
      gamma.row(i) = x.template segment<3>(kStateGSensitivity + 3 * i).transpose();
    }
  }
  const Eigen::Vector3d b_g = x.template segment<3>(kStateBg), b_a = x.template segment<3>(kStateBa);
  // The accelerations come first because the gyroscope's g-sensitivity term uses the corrected
  // specific force, not the raw reading. Accelerometer bias and intrinsics therefore influence the
  // rates as well when gamma is not zero.
  const Eigen::Vector3d a0 = T_a * (r.a0 - b_a), a1 = T_a * (r.a1 - b_a);
  MeasurementVector m;
  m << T_g * (r.w0 - b_g - gamma * a0), a0, T_g * (r.w1 - b_g - gamma * a1), a1;
  return m;
}

template <int N, int E>
ExtendedState<N> RandomIntrinsicState(std::mt19937* random, bool identity) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ExtendedState<N> x = ExtendedState<N>::Zero();
  x.template head<kStateSize>() = RandomState(random);
  // Scales of one and a unit quaternion are the neutral values. Left at zero, the scales would be
  // implausible and the step would be refused.
  x.template segment<3>(kStateGyroScale).setOnes();
  x.template segment<3>(kStateAccelScale).setOnes();
  x.template segment<4>(kStateGyroQAccel) = Eigen::Vector4d(0, 0, 0, 1);
  if (identity) return x;
  for (int i = 0; i < 3; ++i) {
    // Scales move by at most 5 %, far from the limits of plausibility, so the tiny perturbations
    // of the Jacobian test cannot make a step fail.
    x(kStateGyroScale + i) += 0.05 * u(*random);
    x(kStateAccelScale + i) += 0.05 * u(*random);
    x(kStateGyroMisalignment + i) = 0.02 * u(*random);
    x(kStateAccelMisalignment + i) = 0.02 * u(*random);
  }
  x.template segment<4>(kStateGyroQAccel) =
      Eigen::Vector4d(0.02 * u(*random), 0.02 * u(*random), 0.02 * u(*random), 1).normalized();
  if constexpr (N == kGSensitivityStateSize) {
    for (int i = 0; i < 9; ++i) x(kStateGSensitivity + i) = 0.002 * u(*random);
  }
  return x;
}

template <int N, int E>
void CheckIntrinsicTransition() {
  std::mt19937 random(N);
  const double dt = 0.005;
  // The integrator's own matrices stay at the identity here; the intrinsics under test are those
  // carried in the state.
  const ImuIntegrator integrator(RungeKuttaParameters(Eigen::Vector3d(0, 0, -9.81)));
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    const ExtendedState<N> x = RandomIntrinsicState<N, E>(&random, false);
    const RawInterval r = RandomInterval(&random);
    ExtendedState<N> next;
    ExtendedMatrix<E> phi, q_d;
    ASSERT_TRUE((integrator.IntegrateWithIntrinsics<N, E>(x, CorrectedByIntrinsics<N>(x, r), &next,
                                                          &phi, &q_d, dt)));
    // CorrectedByIntrinsics is evaluated at xp, so the columns for scale, misalignment, sensor
    // rotation and g-sensitivity get their content through the measurement. With a fixed
    // measurement they would not reflect how these values alter the readings.
    auto step = [&](const Eigen::VectorXd& dx) -> Eigen::VectorXd {
      const ExtendedState<N> xp = BoxPlus<N, E>(x, dx);
      ExtendedState<N> out;
      ExtendedMatrix<E> unused_phi, unused_q;
      integrator.IntegrateWithIntrinsics<N, E>(xp, CorrectedByIntrinsics<N>(xp, r), &out,
                                               &unused_phi, &unused_q, dt);
      return BoxMinus<N, E>(out, next);
    };
    const Eigen::MatrixXd numeric =
        testing_numerics::CentralDifferenceJacobian(step, Eigen::VectorXd::Zero(E), 1e-6);
    EXPECT_TRUE(testing_numerics::JacobianNear(phi, numeric, 1e-4))
        << "largest difference " << (phi - numeric).cwiseAbs().maxCoeff();
  }
}

TEST(ImuIntegratorTest, IntrinsicTransitionsMatchCentralDifferences) {
  CheckIntrinsicTransition<kIntrinsicStateSize, kIntrinsicErrorStateSize>();
  CheckIntrinsicTransition<kGSensitivityStateSize, kGSensitivityErrorStateSize>();
}

TEST(ImuIntegratorTest, IdentityIntrinsicsReproduceThePlainStep) {
  std::mt19937 random(11);
  const double dt = 0.005;
  const ImuIntegrator integrator(RungeKuttaParameters(Eigen::Vector3d(0, 0, -9.81)));
  const auto x41 = RandomIntrinsicState<kGSensitivityStateSize, kGSensitivityErrorStateSize>(
      &random, true);
  const RawInterval r = RandomInterval(&random);
  const StateVector x = x41.head<kStateSize>();
  StateVector next;
  ErrorStateMatrix phi, q_d;
  integrator.RungeKuttaStep(x, Corrected(x, r), dt, &next, &phi, &q_d);
  next.head<4>().normalize();  // the step wrappers normalise; the bare step does not
  ExtendedState<41> next41;
  ExtendedMatrix<39> phi41, q41;
  ASSERT_TRUE((integrator.IntegrateWithIntrinsics<41, 39>(x41, CorrectedByIntrinsics<41>(x41, r),
                                                          &next41, &phi41, &q41, dt)));
  // The extended error state keeps the 15 basic entries first, so the corner can be compared
  // directly with the plain step.
  EXPECT_TRUE((phi41.topLeftCorner<15, 15>().isApprox(phi, 1e-13)));
  EXPECT_TRUE((q41.topLeftCorner<15, 15>().isApprox(q_d, 1e-13)));
  EXPECT_TRUE(next41.head<kStateSize>().isApprox(next, 1e-14));
  // With Gamma = 0 the 41-element state moves as the 32-element one, and its g-sensitivity
  // columns still carry -T_g K(a).
  const auto y41 = RandomIntrinsicState<41, 39>(&random, false);
  ExtendedState<41> z41 = y41;
  z41.segment<9>(kStateGSensitivity).setZero();
  const ExtendedState<32> z32 = z41.head<32>();
  ExtendedState<32> n32;
  ExtendedMatrix<30> p32, q32;
  ASSERT_TRUE((integrator.IntegrateWithIntrinsics<32, 30>(z32, CorrectedByIntrinsics<32>(z32, r),
                                                          &n32, &p32, &q32, dt)));
  ASSERT_TRUE((integrator.IntegrateWithIntrinsics<41, 39>(z41, CorrectedByIntrinsics<41>(z41, r),
                                                          &next41, &phi41, &q41, dt)));
  EXPECT_TRUE(next41.head<32>().isApprox(n32, 1e-15));
  // The derivative with respect to gamma depends on the acceleration, not on gamma itself. A
  // shortcut that skipped these columns when gamma is zero would fail here.
  EXPECT_GT((phi41.block<3, 9>(kErrorQ, kErrorGSensitivity).norm()), 1e-4);
}

TEST(ImuIntegratorTest, ImplausibleScalesStopTheStepWithOneErrorPerProcess) {
  const ImuIntegrator integrator(RungeKuttaParameters(Eigen::Vector3d::Zero()));
  ExtendedState<32> x = ExtendedState<32>::Zero();
  x(3) = 1.0;
  x.segment<3>(kStateGyroScale).setOnes();
  x.segment<3>(kStateAccelScale).setOnes();
  x(kStateGyroQAccel + 3) = 1.0;
  ExtendedState<32> next = ExtendedState<32>::Constant(7.0);
  ExtendedMatrix<30> phi, q_d;
  android_stand_in::ScopedLogCapture capture;
  // Both values are accepted. The loop leaves the gyroscope scale at 0.5, which is plausible, so
  // the refusals that follow come from the accelerometer scale alone.
  for (double s : {1.5, 0.5}) {
    x(kStateGyroScale) = s;
    EXPECT_TRUE((integrator.IntegrateWithIntrinsics<32, 30>(x, MeasurementVector::Zero(), &next,
                                                            &phi, &q_d, 0.005)));
  }
  // One value above and one below the range. The marker is written anew before each call, so that
  // each refusal is shown separately to leave next untouched.
  for (double s : {1.8, 0.2}) {
    x(kStateAccelScale + 1) = s;
    next.setConstant(7.0);
    EXPECT_FALSE((integrator.IntegrateWithIntrinsics<32, 30>(x, MeasurementVector::Zero(), &next,
                                                             &phi, &q_d, 0.005)));
    EXPECT_EQ(next, ExtendedState<32>::Constant(7.0));
  }
  int errors = 0;
  for (const auto& e : capture.Entries()) {
    if (e.text.find("Scale factor is wrong, current value ") != std::string::npos) ++errors;
  }
  // Two refusals, one log entry: the message is issued once per process. Another test that
  // triggers it earlier in the same process would leave nothing to capture here and the count
  // would be zero.
  EXPECT_EQ(errors, 1);
  // The correction matrices: U^-1, the identity when implausible, C(gyro_q_accel) U^-1.
  const Eigen::Vector3d scale(1.1, 0.9, 1.2), misalignment(0.01, -0.02, 0.03);
  Eigen::Matrix3d U;
  // U is upper triangular with the scales on its diagonal; the three misalignments fill positions
  // (0,1), (0,2) and (1,2) in that order.
  U << 1.1, 0.01, -0.02, 0, 0.9, 0.03, 0, 0, 1.2;
  EXPECT_TRUE(imu_model_toolbox::IntrinsicMatrix(scale, misalignment).isApprox(U.inverse(), 1e-15));
  EXPECT_EQ(imu_model_toolbox::IntrinsicMatrix(Eigen::Vector3d(1.8, 1, 1), misalignment),
            Eigen::Matrix3d::Identity());
  const Eigen::Vector4d q = Eigen::Vector4d(0.1, 0.2, -0.1, 1).normalized();
  // The rotation multiplies from the left, so scale and misalignment are undone in the
  // accelerometer's own axes before the result is turned.
  EXPECT_TRUE(imu_model_toolbox::AccelIntrinsicMatrix(scale, misalignment, q)
                  .isApprox(QuaternionToRotationMatrix(q) * U.inverse(), 1e-15));
}

using ImuIntegratorDeathTest = testing::Test;

TEST(ImuIntegratorDeathTest, BrokenInvariantsAreFatal) {
  // EXPECT_DEATH matches its pattern against the standard error of the dying process, so the fatal
  // message has to be echoed there.
  android_stand_in::EchoLogTo(stderr);
  const ImuIntegrator integrator(Parameters(true, Eigen::Vector3d(0, 0, -9.81)));
  // Two samples with the same time violate the strictly increasing order that the sample paths
  // require.
  const ImuMeasurementVector equal_times = {Sample(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()),
                                            Sample(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero())};
  StateVector x = StateVector::Zero(), out;
  x(3) = 1.0;
  ErrorStateMatrix phi = ErrorStateMatrix::Identity(), q_d = ErrorStateMatrix::Zero();
  struct Case {
    // Labels the case in a failure trace. The message field is a regular expression, which is why
    // the parentheses in the first case are escaped.
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"six names",
       [&] {
         // Setting the order modifies the object, and the shared integrator is const, so the case
         // works on its own copy.
         ImuIntegrator copy = integrator;
         // Six is not among the accepted lengths of 5, 7, 10 and 13.
         copy.SetIoVariableOrder({"q", "b_g", "v", "b_a", "p", "x"});
       },
       "variable_order_IO.size\\(\\) == 5"},
      {"equal times", [&] { integrator.IntegrateMeasurements(x, equal_times, &out); },
       "it_imu_next->timestamp > it_imu_current->timestamp"},
      {"gravity",
       [&] {
         // These samples also have equal times, yet the gravity message is the one expected: the
         // gravity check has to come before any interval is examined.
         integrator.PreIntegrate(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), equal_times,
                                 &out, &phi, &q_d);
       },
       "Gravity vector should be identical to zero when directly integrating."},
      {"unset variable",
       [&] {
         // One switch is assigned and the remaining variables are left unset; the constructor
         // reads them, so construction itself has to die.
         ImuIntegratorParameters p;
         p.closed_form_quaternion_integration = true;
         ImuIntegrator never(p);
       },
       "Cannot access ConfigVariable value before assigning."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), c.message);
  }
}

TEST(ImuIntegratorTest, IoOrderTablesFollowTheNames) {
  ImuIntegrator integrator(Parameters(true, Eigen::Vector3d::Zero()));
  integrator.SetIoVariableOrder({"b_g", "v", "b_a", "q", "p", "gyro_q_accel", "gyro_scale"});
  const auto& io = integrator.variable_order_IO();
  ASSERT_EQ(io.size(), 7u);
  EXPECT_EQ(io[3].name, "q");
  // The starts are running sums over the given names, not the internal offsets: b_g, v and b_a
  // take 3 each, so q starts at 9.
  EXPECT_EQ(io[3].state_start, 9);
  EXPECT_EQ(io[3].state_size, 4);
  EXPECT_EQ(io[5].state_size, 4);
  // Quaternions count four in the state and three in the error: 9 + 4 + 3 + 4 = 20 for the state
  // start, 9 + 3 + 3 + 3 = 18 for the error start.
  EXPECT_EQ(io[6].state_start, 20);
  EXPECT_EQ(io[6].error_start, 18);
  // The entries are internal error-state offsets in the caller's order: b_g at 3, v at 6, b_a at
  // 9, q at 0, p at 12. In state offsets b_g would be 4. The two intrinsic names have no internal
  // block and get -1, so a user of this table has to test for it before indexing.
  EXPECT_EQ(integrator.io_indices(), (std::vector<int>{3, 6, 9, 0, 12, -1, -1}));
}

}  // namespace
}  // namespace imu_integrator
