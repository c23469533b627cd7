/*
 * Exercises the rolling-shutter integrator against a simulated trajectory and hand-computed
 * propagation steps. Helpers build an integrator with zero noise sigmas, IMU samples and 16-entry
 * state vectors, and World turns a clean one-second simulation into samples plus a ground truth to
 * compare with. Accuracy against the truth is tested with tolerances, while two routes to the same
 * pose are compared bit for bit. The remaining cases probe the ends of the integrated span, row
 * clamping, re-integration from a new central state, and the inputs that must abort.
 */
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "testing/synthetic/generator.h"

namespace rolling_shutter_pose_integrator {
namespace {

using imu_integrator::ImuIntegrator;
using imu_integrator::ImuMeasurementVector;
using imu_integrator::StateVector;

// Takes gravity as a positive magnitude and applies it along -z, so 9.81 becomes (0, 0, -9.81) and
// 0.0 switches it off. Both closed-form flags are set so that expected states can be computed with
// PropagateClosedForm and compared exactly.
ImuIntegrator Integrator(double gravity) {
  imu_integrator::ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = true;
  p.closed_form_state_integration = true;
  p.gyro_noise_sigma = 0.0;
  p.gyro_bias_sigma = 0.0;
  p.accel_noise_sigma = 0.0;
  p.accel_bias_sigma = 0.0;
  p.gravity = Eigen::Vector3d(0, 0, -gravity);
  return ImuIntegrator(p);
}

engine_data::ImuMeasurement Sample(double t, const Eigen::Vector3d& w, const Eigen::Vector3d& a) {
  engine_data::ImuMeasurement m;
  m.timestamp = t;
  m.gyro.measurement = w;
  m.accel.measurement = a;
  return m;
}

// Fills the state in its storage order: 4 orientation entries, 3 zeros, 3 velocity entries, 3
// zeros, 3 position entries, 16 in total. The tests rely on this layout when they read the
// orientation with head<4>() and the position with tail<3>().
StateVector StateOf(const replay::TrajectoryState& s) {
  StateVector x;
  x << s.I_q_G, Eigen::Vector3d::Zero(), s.G_v_I, Eigen::Vector3d::Zero(), s.G_p_I;
  return x;
}

// The synthetic world's clean IMU from `start` on, times relative to the first sample plus
// `offset`.
struct World {
  replay::SyntheticScene scene;
  ImuMeasurementVector samples;
  std::vector<int64_t> t_ns;
  double offset;

  explicit World(double offset_s, bool small = false)
      : scene([] {
          replay::SyntheticOptions o;
          o.noise = replay::NoisePreset::kClean;
          o.duration_s = 1.0;
          return o;
        }()),
        offset(offset_s) {
    replay::AlignedVector<replay::ImuSample> raw;
    replay::AlignedVector<replay::GroundTruthState> truth;
    scene.SimulateImu(&raw, &truth);
    for (const replay::ImuSample& s : raw) {
      samples.push_back(Sample(Seconds(s.t_ns), s.gyro, s.accel));
      t_ns.push_back(s.t_ns);
    }
  }
  double Seconds(int64_t t) const {
    // The start is subtracted while both values are still integer nanoseconds, so a large start
    // time costs no precision in the conversion to double.
    return offset + replay::NanosecondsToSeconds(t - scene.options().start_ns);
  }
  // Undoes the offset added by Seconds(), so a sample's time and the truth at that time refer to
  // the same instant.
  replay::TrajectoryState TruthAt(double t) const {
    return scene.trajectory().At(t - offset);
  }
};

// Angle in radians of the relative rotation between two quaternions. Going through rotation
// matrices makes the result independent of sign, since q and -q give the same matrix; the pose has
// w >= 0, but the truth need not.
double Angle(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return Eigen::AngleAxisd(geometry_toolbox::QuaternionToRotationMatrix(a) *
                           geometry_toolbox::QuaternionToRotationMatrix(b).transpose())
      .angle();
}

TEST(RollingShutterPoseIntegratorTest, RowsFollowTheTruth) {
  const World world(0.0);
  const double central = 0.5023, readout = 0.03;
  const int rows = 480;
  const RollingShutterPoseIntegrator rs(Integrator(replay::DefaultGravity()), StateOf(world.TruthAt(central)),
                                        world.samples, central, readout, rows, 0.01);
  for (double row : {0.0, 100.25, 239.5, 479.0}) {
    SCOPED_TRACE(row);
    // Expected row time: 480 rows have 479 gaps, and the central time falls halfway between rows
    // 239 and 240. Row 0 is therefore 0.5023 - 0.015 = 0.4873 and row 479 is 0.5173.
    const double t = central + (row - 239.5) * readout / 479.0;
    const Pose pose = rs.GetPoseAtScanLine(row);
    const replay::TrajectoryState truth = world.TruthAt(t);
    // Between integrated samples 5 ms apart the pose is interpolated: |p''| dt^2 / 8.
    EXPECT_LT((pose.tail<3>() - truth.G_p_I).norm(), 1e-5);
    EXPECT_LT(Angle(pose.head<4>(), truth.I_q_G), 1e-5);
    EXPECT_GE(pose(3), 0.0);
  }
  // Exact equality is intended: a row query must reduce to the same time as the direct query, and
  // a per-row offset is simply added to that time.
  EXPECT_EQ(rs.GetPoseAtScanLine(0), rs.GetPoseAtTime(central - readout / 2));
  EXPECT_EQ(rs.GetPoseAtScanLine(479), rs.GetPoseAtTime(central + readout / 2));
  EXPECT_EQ(rs.GetPoseAtScanLineWithOffset(0, 0.002), rs.GetPoseAtTime(central - readout / 2 + 0.002));
  // The middle row of an odd count is the central state itself.
  const RollingShutterPoseIntegrator odd(Integrator(replay::DefaultGravity()), StateOf(world.TruthAt(central)),
                                         world.samples, central, readout, 481, 0.01);
  Pose expected;
  expected << world.TruthAt(central).I_q_G, world.TruthAt(central).G_p_I;
  // With 481 rows the middle is (481 - 1) / 2 = 240, whose time is the central time itself. The
  // pose must then be the input state unchanged, with no rounding from integration or
  // interpolation.
  EXPECT_EQ(odd.GetPoseAtScanLine(240), expected);
}

// The central time coincides with samples[1], so the first forward step must run from that sample
// to samples[2] directly. The expected state is that single step computed by hand.
TEST(RollingShutterPoseIntegratorTest, SampleAtTheCentralTimeIsTheCentralSample) {
  const ImuIntegrator integrator = Integrator(9.81);
  const ImuMeasurementVector samples = {
      Sample(0.99, Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 9.81)),
      Sample(1.00, Eigen::Vector3d(0.2, 0.1, 0), Eigen::Vector3d(0.5, 0, 9.81)),
      Sample(1.01, Eigen::Vector3d(0.3, 0, 0.2), Eigen::Vector3d(1.0, 0.2, 9.81)),
      Sample(1.02, Eigen::Vector3d(0.1, 0, 0.3), Eigen::Vector3d(0.2, 0.2, 9.7))};
  StateVector x = StateVector::Zero();
  // Entry 3 is the scalar part of the quaternion, so this makes the orientation the identity.
  x(3) = 1.0;
  x.segment<3>(imu_integrator::kStateV) = Eigen::Vector3d(1, 0, 0);
  const RollingShutterPoseIntegrator rs(integrator, x, samples, 1.00, 0.02, 3, 0.0);
  imu_integrator::MeasurementVector m;
  m << samples[1].gyro.measurement, samples[1].accel.measurement, samples[2].gyro.measurement,
      samples[2].accel.measurement;
  StateVector at_next;
  // The duration is written as a difference because 1.01 - 1.00 in doubles is not the same value
  // as the literal 0.01, and the comparison below is exact.
  integrator.PropagateClosedForm(x, m, true, 1.01 - 1.00, &at_next);
  // A query at a sample time returns that state without interpolation.
  const Pose pose = rs.GetPoseAtTime(1.01);
  EXPECT_EQ(pose.head<4>(), Eigen::Vector4d(at_next.head<4>()));
  EXPECT_EQ(pose.tail<3>(), Eigen::Vector3d(at_next.tail<3>()));

  // One sample at the central time is held over the whole span.
  const ImuMeasurementVector one = {samples[1]};
  const RollingShutterPoseIntegrator held(integrator, x, one, 1.00, 0.02, 3, 0.0);
  // Holding a sample means that the same reading stands at both ends of the interval.
  m << samples[1].gyro.measurement, samples[1].accel.measurement, samples[1].gyro.measurement,
      samples[1].accel.measurement;
  integrator.PropagateClosedForm(x, m, true, held.max_integration_time() - 1.00, &at_next);
  EXPECT_EQ(held.GetPoseAtTime(held.max_integration_time()).tail<3>(),
            Eigen::Vector3d(at_next.tail<3>()));
  StateVector before;
  // The backward step also takes a positive duration; the false flag alone selects the direction.
  integrator.PropagateClosedForm(x, m, false, 1.00 - held.min_integration_time(), &before);
  EXPECT_EQ(held.GetPoseAtTime(held.min_integration_time()).tail<3>(),
            Eigen::Vector3d(before.tail<3>()));
}

TEST(RollingShutterPoseIntegratorTest, SpanEndsAndRounding) {
  const ImuIntegrator integrator = Integrator(0.0);
  // The first sample inside the buffer but before the first row: integration stops there.
  ImuMeasurementVector samples;
  for (double t = 0.5; t < 0.56; t += 0.005) {
    samples.push_back(Sample(t, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.1, 0, 0)));
  }
  samples.front().timestamp = 0.5;
  StateVector x = StateVector::Zero();
  x(3) = 1.0;
  // Row 0 is at 0.52 - 0.015 = 0.505 and the buffer would reach back to 0.485, but the samples
  // begin at 0.5, so the span must start at 0.5.
  const RollingShutterPoseIntegrator rs(integrator, x, samples, 0.52, 0.03, 480, 0.02);
  EXPECT_EQ(rs.min_integration_time(), 0.5);
  // Doubles just below 0.5 are about 5.6e-17 apart, so 1e-16 is roughly two ULPs and is tolerated,
  // while 1e-14 is about 180 ULPs and must abort.
  EXPECT_EQ(rs.GetPoseAtTime(0.5 - 1e-16), rs.GetPoseAtTime(0.5));
  EXPECT_DEATH(rs.GetPoseAtTime(0.5 - 1e-14), "query_timestamp >= min_integration_time_");
  // Sub-row positions within half a row are clamped; beyond that fatal.
  EXPECT_EQ(rs.GetPoseAtScanLine(479.3), rs.GetPoseAtScanLine(479));
  EXPECT_EQ(rs.GetPoseAtScanLine(-0.4), rs.GetPoseAtScanLine(0));
  // The limit is half a row past the last one, 479 + 0.5 = 479.5, so 479.3 above is clamped and
  // 479.6 is not.
  EXPECT_DEATH(rs.GetPoseAtScanLine(479.6), "scan_line <= image_scan_line_number_ - 1");

  // At boot-clock times the span's end computed through the rows is accepted.
  ImuMeasurementVector late;
  // At this magnitude neighbouring doubles are about 1.5e-11 apart, so a row time and the span's
  // end, reached by different arithmetic, can differ by more than a fixed tiny tolerance would
  // allow.
  const double base = 98765.4321;
  for (int k = 0; k < 20; ++k) {
    late.push_back(Sample(base + 0.005 * k, Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 0)));
  }
  const double central = base + 0.0471;
  const RollingShutterPoseIntegrator boot(integrator, x, late, central, 0.033, 721, 0.0);
  for (double row : {0.0, 360.0, 720.0}) {
    EXPECT_TRUE(boot.GetPoseAtScanLine(row).allFinite());
  }
  // Adding 2e-11 here rounds to one ULP beyond the end, which must still be accepted.
  EXPECT_TRUE(boot.GetPoseAtTime(boot.max_integration_time() + 2e-11).allFinite());
}

TEST(RollingShutterPoseIntegratorTest, NewCentralStateIntegratesAgain) {
  const World world(0.0);
  const double central = 0.61;
  const StateVector first = StateOf(world.TruthAt(central));
  StateVector second = first;
  // Velocity and the kStateBg block both change, so poses left over from the first integration
  // would not match those of a fresh integrator.
  second.segment<3>(imu_integrator::kStateV) += Eigen::Vector3d(0.1, -0.2, 0.05);
  second.segment<3>(imu_integrator::kStateBg) = Eigen::Vector3d(0.001, 0.002, -0.001);
  MappingRollingShutterPoseIntegrator mapping(Integrator(replay::DefaultGravity()), first, world.samples, central,
                                              0.03, 480, 0.01);
  mapping.SetCentralState(second);
  const RollingShutterPoseIntegrator fresh(Integrator(replay::DefaultGravity()), second, world.samples, central, 0.03,
                                           480, 0.01);
  for (double row : {0.0, 17.0, 333.3, 479.0}) {
    // Equality is exact because integrating again must repeat the same arithmetic on the same
    // stored samples.
    EXPECT_EQ(mapping.GetPoseAtScanLine(row), fresh.GetPoseAtScanLine(row));
  }
}

TEST(RollingShutterPoseIntegratorTest, MissingCoverageIsFatal) {
  const ImuIntegrator integrator = Integrator(0.0);
  StateVector x = StateVector::Zero();
  x(3) = 1.0;
  // The samples cover 1.0 to 1.1. A central time of 1.01 puts the first row at 0.995, and 1.09
  // puts the last row at 1.105, so each of the first two cases misses one end by 5 ms. The last
  // two use 1.05, well inside, so that only the zero readout or the empty vector can be the cause.
  const ImuMeasurementVector late = {Sample(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()),
                                     Sample(1.1, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero())};
  EXPECT_DEATH(RollingShutterPoseIntegrator(integrator, x, late, 1.01, 0.03, 480, 0.0),
               "Do no have enough imu coverage to the first image scan_line.");
  EXPECT_DEATH(RollingShutterPoseIntegrator(integrator, x, late, 1.09, 0.03, 480, 0.0),
               "Do no have enough imu coverage to the last image scan_line.");
  EXPECT_DEATH(RollingShutterPoseIntegrator(integrator, x, late, 1.05, 0.0, 480, 0.0),
               "Rolling shutter readout time should be positive.");
  EXPECT_DEATH(RollingShutterPoseIntegrator(integrator, x, {}, 1.05, 0.03, 480, 0.0),
               "Input imu vector is empty.");
}

}  // namespace
}  // namespace rolling_shutter_pose_integrator
