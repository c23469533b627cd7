/*
 * Tests the simulated sequences by reaching one quantity along two routes: the trajectory against
 * finite differences, IMU readings against a separate integration, rendered images against
 * projected markers, and written folders against what the reader and the calibration provider make
 * of them. Apart from the last test, which reads a ready-made folder, the scene tests build
 * SyntheticOptions, construct scenes from them and query or write these. Randomness comes from
 * fixed seeds, so the results repeat, and tolerances can sit close to the expected error. Several
 * tests also assert that enough was compared, or that an effect is present, so that they cannot
 * pass on empty data.
 */
#include "testing/synthetic/generator.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "testing/sequence/csv.h"
#include "testing/sequence/sequence_profile.h"
#include "testing/finite_difference.h"

namespace replay {
namespace {

// mkdtemp fills in the X's of the local array and returns a pointer to it; returning a std::string
// copies the name before the array goes away. The folders are not removed afterwards.
std::string TempFolder() {
  char pattern[] = "/tmp/replay_synthetic_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  return made;
}

// A failed read is recorded as a test failure and the text read so far is returned, so a
// comparison that follows still runs.
std::string FileText(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, &text).ok()) << path;
  return text;
}

// Kept small because these scenes are rendered and written in full: 0.3 s at 30 Hz gives 10
// frames, both ends included, and 0.5 s of IMU at 200 Hz gives 101 samples.
SyntheticOptions SmallOptions() {
  SyntheticOptions options;
  options.duration_s = 0.3;
  options.width = 160;
  options.height = 120;
  return options;
}

// A preset listed here must satisfy both the derivative test and the room bounds of the seed test,
// which loop over this array.
constexpr MotionPreset kAllMotions[] = {MotionPreset::kBuiltIn, MotionPreset::kStillStart,
                                        MotionPreset::kVibration, MotionPreset::kHandheld,
                                        MotionPreset::kFastTurn};

// Differentiates position, velocity and rotation numerically and compares with the velocity,
// acceleration and angular rate that At returns. The limits are relative and use less-or-equal, so
// at rest, where the rates are zero, the differences have to be exactly zero as well.
TEST(TrajectoryTest, DerivativesMatchCentralDifferences) {
  for (MotionPreset motion : kAllMotions) {
    const Trajectory trajectory(Eigen::Matrix3d::Identity(), motion, 3);
    // The vibration's 200 Hz terms need a far smaller step than the hand's few rad/s.
    const double h = motion == MotionPreset::kVibration ? 2e-8 : 1e-5;
    // A central difference is off by about (w h)^2 / 6 for an angular frequency w. At 200 Hz, w is
    // 1257 rad/s, and h = 1e-5 would give 2.6e-5, above either limit; 2e-8 makes that term
    // negligible but enlarges the rounding error, hence the looser limit.
    const double relative = motion == MotionPreset::kVibration ? 1e-5 : 1e-6;
    const double ramp = trajectory.still_until();
    // Fixed times, and two shortly after the rest ends, where a still start gathers speed.
    for (double t : {0.0, 0.37, 1.9, 2.6, 3.3, ramp + 0.4, ramp + 1.1}) {
      // still_until() can be infinite for a motion without such an end; the times built from it
      // are then skipped.
      if (!std::isfinite(t)) continue;
      SCOPED_TRACE(testing::Message() << MotionPresetName(motion) << " t " << t);
      const Eigen::VectorXd at = Eigen::VectorXd::Constant(1, t);
      auto position = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
        return trajectory.At(x(0)).G_p_I;
      };
      auto velocity = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
        return trajectory.At(x(0)).G_v_I;
      };
      auto rotation = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
        const Eigen::Matrix3d R = trajectory.At(x(0)).G_R_I;
        // Flattens the matrix column by column. The explicit return type copies the nine values
        // out before the local R is destroyed.
        return Eigen::Map<const Eigen::VectorXd>(R.data(), 9);
      };
      const TrajectoryState s = trajectory.At(t);
      const Eigen::Vector3d v = testing_numerics::CentralDifferenceJacobian(position, at, h);
      const Eigen::Vector3d a = testing_numerics::CentralDifferenceJacobian(velocity, at, h);
      EXPECT_LE((v - s.G_v_I).norm(), relative * s.G_v_I.norm());
      EXPECT_LE((a - s.G_a_I).norm(), relative * s.G_a_I.norm());
      // dR/dt = R [w]x.
      const Eigen::VectorXd dR = testing_numerics::CentralDifferenceJacobian(rotation, at, h);
      const Eigen::Matrix3d omega_x =
          s.G_R_I.transpose() * Eigen::Map<const Eigen::Matrix3d>(dR.data());
      // Reads the vector back from the cross-product matrix, whose entries (2,1), (0,2) and (1,0)
      // hold x, y and z.
      const Eigen::Vector3d omega(omega_x(2, 1), omega_x(0, 2), omega_x(1, 0));
      EXPECT_LE((omega - s.I_omega).norm(), relative * s.I_omega.norm());
      EXPECT_TRUE(geometry_toolbox::QuaternionToRotationMatrix(s.I_q_G).isApprox(
          s.G_R_I.transpose(), 1e-12));
      // q and -q describe one rotation; the sign of the fourth component picks one of them, so
      // that stored quaternions can be compared directly.
      EXPECT_GE(s.I_q_G(3), 0.0);
    }
  }
}

// Integrates the clean IMU with a fine Runge-Kutta of our own over linearly interpolated samples,
// for 2 s from `from_s` into the sequence.
struct IntegrationCase {
  MotionPreset motion;
  uint64_t seed;
  int imu_rate_hz;
  double from_s;              // the still start: from half a second before its motion starts
  double position_tolerance;  // m
  double velocity_tolerance;  // m/s
  double angle_tolerance;     // rad
};

// Starts from the averaged state at one sample, integrates the readings for two seconds and
// compares with the true state at the end. An error in gravity's sign, in the frames or in the
// time stamps grows over the two seconds and would exceed the limits.
TEST(SyntheticSceneTest, CleanImuIntegratesToTheTruth) {
  // The vibration's truth swings within each sample interval by more than the averaged readings
  // can tell (its velocity by a / f, a few mm/s at the real rotor level), and an IMU at 100-150 Hz
  // sees the 14-98 Hz vibration partly folded: integrated over 2 s, a few millimetres at the
  // slowest rate.
  const IntegrationCase kCases[] = {
      {MotionPreset::kBuiltIn, 1, 200, 0.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kBuiltIn, 1, 100, 0.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kStillStart, 2, 200, -1.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kVibration, 1, 100, 0.0, 4e-3, 5e-3, 3e-4},
      {MotionPreset::kVibration, 4, 150, 0.0, 2.5e-3, 3e-3, 2.5e-4},
      {MotionPreset::kVibration, 2, 200, 0.0, 2.5e-3, 2e-3, 1.5e-4},
      {MotionPreset::kVibration, 3, 400, 0.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kHandheld, 5, 200, 1.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kHandheld, 6, 100, 1.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kFastTurn, 7, 200, 1.0, 1e-3, 1e-3, 1e-4},
      {MotionPreset::kFastTurn, 8, 400, 1.0, 1e-3, 1e-3, 1e-4},
  };
  for (const IntegrationCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << MotionPresetName(c.motion) << " seed " << c.seed << " at "
                                    << c.imu_rate_hz << " Hz");
    SyntheticOptions options;
    // Clean data has neither noise nor bias, so what remains is the error of sampling,
    // interpolation and integration.
    options.noise = NoisePreset::kClean;
    options.motion = c.motion;
    options.seed = c.seed;
    options.imu_rate_hz = c.imu_rate_hz;
    options.duration_s = DefaultDurationOf(c.motion);
    const SyntheticScene scene(options);
    // The still start's rest depends on the seed, so its start time is taken from the trajectory
    // and the table's -1.0 is never used.
    const double from_s =
        c.motion == MotionPreset::kStillStart ? scene.trajectory().still_until() - 0.5 : c.from_s;
    AlignedVector<ImuSample> samples;
    AlignedVector<GroundTruthState> truth;
    scene.SimulateImu(&samples, &truth);
    // Sample k is taken k / rate seconds after the start, so the start time times the rate is the
    // index: 1 s at 200 Hz is sample 200, and the integration ends at sample 600.
    const size_t first = static_cast<size_t>(std::llround(from_s * c.imu_rate_hz));
    const size_t steps = static_cast<size_t>(2 * c.imu_rate_hz);
    // The loop reads samples[k + 1] up to index first + steps, so that index has to exist.
    ASSERT_GT(samples.size(), first + steps);
    const Eigen::Vector3d g(0, 0, -options.gravity);
    // From the state the readings describe (the truth itself but for the vibration's swing).
    const TrajectoryState start = scene.trajectory().AveragedAt(
        NanosecondsToSeconds(samples[first].t_ns - options.start_ns), 1.0 / c.imu_rate_hz);
    Eigen::Quaterniond q(start.G_R_I);  // G_R_I
    Eigen::Vector3d v = start.G_v_I, p = start.G_p_I;
    struct Derivative {
      Eigen::Vector4d dq;
      Eigen::Vector3d dv, dp;
    };
    // The equations of motion: the quaternion's rate is half its product with the body rate, the
    // velocity's rate is the reading turned into the world plus gravity, and the position's rate
    // is the velocity.
    auto f = [&](const Eigen::Quaterniond& qq, const Eigen::Vector3d& vv, const Eigen::Vector3d& w,
                 const Eigen::Vector3d& acc) {
      Derivative d;
      const Eigen::Quaterniond dq = qq * Eigen::Quaterniond(0, w.x(), w.y(), w.z());
      // coeffs() is ordered x, y, z, w, although the four-number constructor above takes w first.
      // The sums in add use the same coefficient order, so the two fit together.
      d.dq = 0.5 * dq.coeffs();
      // Within a Runge-Kutta step the intermediate quaternions drift from unit length, so they are
      // normalized before they turn the reading.
      d.dv = qq.normalized().toRotationMatrix() * acc + g;
      d.dp = vv;
      return d;
    };
    // Four steps per sample interval, which is 1.25 ms each at 200 Hz.
    const int kSubsteps = 4;
    for (size_t k = first; k < first + steps; ++k) {
      const double dt = NanosecondsToSeconds(samples[k + 1].t_ns - samples[k].t_ns) / kSubsteps;
      for (int sub = 0; sub < kSubsteps; ++sub) {
        auto interpolate = [&](double fraction, Eigen::Vector3d* w, Eigen::Vector3d* acc) {
          // Position within the sample interval from 0 to 1: the middle of the second substep is
          // (1 + 0.5) / 4 = 0.375.
          const double u = (sub + fraction) / kSubsteps;
          *w = (1 - u) * samples[k].gyro + u * samples[k + 1].gyro;
          *acc = (1 - u) * samples[k].accel + u * samples[k + 1].accel;
        };
        // The readings at the start, middle and end of the substep; the two middle stages share w1
        // and a1.
        Eigen::Vector3d w0, a0, w1, a1, w2, a2;
        interpolate(0.0, &w0, &a0);
        interpolate(0.5, &w1, &a1);
        interpolate(1.0, &w2, &a2);
        auto add = [](const Eigen::Quaterniond& qq, const Eigen::Vector4d& d, double h) {
          return Eigen::Quaterniond(Eigen::Vector4d(qq.coeffs() + h * d));
        };
        const Derivative k1 = f(q, v, w0, a0);
        const Derivative k2 = f(add(q, k1.dq, dt / 2), v + dt / 2 * k1.dv, w1, a1);
        const Derivative k3 = f(add(q, k2.dq, dt / 2), v + dt / 2 * k2.dv, w1, a1);
        const Derivative k4 = f(add(q, k3.dq, dt), v + dt * k3.dv, w2, a2);
        // The weighted sum has weights 1, 2, 2 and 1, hence the division by 6. Normalizing once
        // per step keeps the length error from building up.
        q = add(q, k1.dq + 2 * k2.dq + 2 * k3.dq + k4.dq, dt / 6).normalized();
        p += dt / 6 * (k1.dp + 2 * k2.dp + 2 * k3.dp + k4.dp);
        v += dt / 6 * (k1.dv + 2 * k2.dv + 2 * k3.dv + k4.dv);
      }
    }
    // The end is compared with the instantaneous truth although the start was the averaged state,
    // so the vibration's swing at this moment counts against the tolerances.
    const TrajectoryState end = scene.StateAt(samples[first + steps].t_ns);
    EXPECT_LT((p - end.G_p_I).norm(), c.position_tolerance);
    EXPECT_LT((v - end.G_v_I).norm(), c.velocity_tolerance);
    // The angle of the rotation left between the two attitudes, whatever its axis.
    EXPECT_LT(Eigen::AngleAxisd(q.toRotationMatrix().transpose() * end.G_R_I).angle(),
              c.angle_tolerance);
  }
}

// The seed draws the motion (the built-in motion stays one), and every drawn motion keeps the
// device in the room's open middle, clear of the boxes, with a textured surface well in front
// of the camera.
TEST(SyntheticSceneTest, SeedsDrawDifferentMotionsInsideTheRoom) {
  for (MotionPreset motion : kAllMotions) {
    std::vector<AlignedVector<Eigen::Vector3d>> paths;
    for (uint64_t seed : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(testing::Message() << MotionPresetName(motion) << " seed " << seed);
      SyntheticOptions options;
      options.motion = motion;
      options.seed = seed;
      options.duration_s = DefaultDurationOf(motion);
      const SyntheticScene scene(options);
      AlignedVector<Eigen::Vector3d> path;
      double nearest = 1e9;
      for (int64_t t : scene.FrameTimes()) {
        const TrajectoryState s = scene.StateAt(t);
        path.push_back(s.G_p_I);
        // The x axis of the attitude goes in beside the position, so motions that differ only in
        // where they point also count as different.
        path.push_back(s.G_R_I.col(0));
        EXPECT_LE(std::abs(s.G_p_I.x()), 2.0);
        EXPECT_LE(std::abs(s.G_p_I.y()), 1.5);
        EXPECT_GE(s.G_p_I.z(), 0.8);
        EXPECT_LE(s.G_p_I.z(), 2.2);
        // The centre and the four corner pixels of the default 320 by 240 image stand for the
        // whole view.
        for (const Eigen::Vector2d& pixel :
             {Eigen::Vector2d(159.5, 119.5), Eigen::Vector2d(0, 0), Eigen::Vector2d(319, 0),
              Eigen::Vector2d(0, 239), Eigen::Vector2d(319, 239)}) {
          const PixelHit hit = scene.PixelQuery(t, pixel);
          // An assertion, because the depth of a miss is 0 and would spoil the minimum.
          ASSERT_TRUE(hit.hit);
          nearest = std::min(nearest, hit.depth);
        }
      }
      EXPECT_GT(nearest, 0.8);
      paths.push_back(path);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      for (size_t j = i + 1; j < paths.size(); ++j) {
        double largest = 0.0;
        // Equal durations give equal frame times, so both paths have the same number of entries
        // and entry k belongs to the same moment.
        for (size_t k = 0; k < paths[i].size(); ++k) {
          largest = std::max(largest, (paths[i][k] - paths[j][k]).norm());
        }
        if (motion == MotionPreset::kBuiltIn) {
          // Exactly zero, since the built-in path must not depend on the seed at all.
          EXPECT_EQ(largest, 0.0) << "seeds " << i + 1 << " and " << j + 1;
        } else {
          EXPECT_GT(largest, 0.1) << MotionPresetName(motion) << " seeds " << i + 1 << " and "
                                  << j + 1;
        }
      }
    }
  }
}

// At rest the ground truth stays put to within millimetres (exactly, before the still start's
// motion); the vibration preset's IMU still feels a motor: tenths of m/s^2 and hundredths of
// rad/s.
TEST(SyntheticSceneTest, RestingTruthStaysWithinMillimetres) {
  for (uint64_t seed : {1, 2, 3}) {
    for (MotionPreset motion : {MotionPreset::kStillStart, MotionPreset::kVibration}) {
      SCOPED_TRACE(testing::Message() << MotionPresetName(motion) << " seed " << seed);
      SyntheticOptions options;
      options.motion = motion;
      options.seed = seed;
      // The phone's noise of about 0.03 m/s^2 per accelerometer reading would bury the 1e-12
      // limits used for the still start.
      options.noise = NoisePreset::kClean;
      options.duration_s = DefaultDurationOf(motion);
      const SyntheticScene scene(options);
      // The rest may outlast the sequence, or never end; it is then cut to the duration.
      const double rest = std::min(scene.trajectory().still_until(), options.duration_s);
      // Guards the statistics below: a short rest would leave few samples to judge by.
      EXPECT_GE(rest, 3.0);
      AlignedVector<ImuSample> samples;
      AlignedVector<GroundTruthState> truth;
      scene.SimulateImu(&samples, &truth);
      const GroundTruthState& first = truth.front();
      double moved = 0.0, turned = 0.0;
      Eigen::Vector3d accel_mean = Eigen::Vector3d::Zero(), gyro_mean = Eigen::Vector3d::Zero();
      std::vector<size_t> resting;
      for (size_t k = 0; k < truth.size(); ++k) {
        // The truth is in time order, so the first state beyond the rest ends the search. truth[k]
        // and samples[k] belong to one time, which lets a single index serve both.
        if (NanosecondsToSeconds(truth[k].t_ns - options.start_ns) > rest) break;
        resting.push_back(k);
        moved = std::max(moved, (truth[k].G_p_I - first.G_p_I).norm());
        turned = std::max(
            turned,
            Eigen::AngleAxisd(geometry_toolbox::QuaternionToRotationMatrix(truth[k].I_q_G) *
                              geometry_toolbox::QuaternionToRotationMatrix(first.I_q_G).transpose())
                .angle());
        accel_mean += samples[k].accel;
        gyro_mean += samples[k].gyro;
      }
      accel_mean /= resting.size();
      gyro_mean /= resting.size();
      double accel_rms = 0.0, gyro_rms = 0.0;
      for (size_t k : resting) {
        // Measured about the mean, which takes gravity out of the accelerometer's figure.
        accel_rms += (samples[k].accel - accel_mean).squaredNorm() / resting.size();
        gyro_rms += (samples[k].gyro - gyro_mean).squaredNorm() / resting.size();
      }
      accel_rms = std::sqrt(accel_rms);
      gyro_rms = std::sqrt(gyro_rms);
      EXPECT_LE(moved, 4e-3);
      EXPECT_LE(turned, 5e-3);
      if (motion == MotionPreset::kStillStart) {
        EXPECT_EQ(moved, 0.0);
        // The position is exactly constant, but the angle comes from a product of rotation
        // matrices and may carry rounding, so it only has to be tiny.
        EXPECT_LT(turned, 1e-15);
        EXPECT_LT(accel_rms, 1e-12);
        EXPECT_LT(gyro_rms, 1e-12);
        // And then it moves.
        const TrajectoryState later = scene.StateAt(options.start_ns + 8000000000LL);
        // Without this a path that never moves would pass the checks above. Eight seconds is
        // within the still start's 10 s.
        EXPECT_GT((later.G_p_I - first.G_p_I).norm(), 0.05);
      } else {
        // The lower bounds matter as much as the upper ones: the vibration has to show in both the
        // truth and the readings, yet stay small.
        EXPECT_GT(moved, 0.5e-3);
        EXPECT_GT(accel_rms, 0.1);
        EXPECT_LT(accel_rms, 1.0);
        EXPECT_GT(gyro_rms, 0.01);
        EXPECT_LT(gyro_rms, 0.1);
      }
    }
  }
}

// The vibration preset at scale 1 shakes the IMU as a real vehicle's rotors do at rest: after a
// 1 Hz high-pass, the accelerometer's norm has a median near 0.44 m/s^2 with a long tail (90th
// percentile about twice the median) and the gyroscope's a median near 0.026 rad/s; the
// strength scales linearly.
TEST(SyntheticSceneTest, VibrationMatchesARealVehicleAtRestAndScales) {
  struct Level {
    double accel_median, accel_p90, gyro_median;
  };
  // Simulates six seconds, removes the slow part of the readings and returns quantiles of what is
  // left. Quantiles describe the usual level and the tail separately, which one RMS value would
  // mix.
  auto measure = [](uint64_t seed, double scale) {
    SyntheticOptions options;
    options.motion = MotionPreset::kVibration;
    options.seed = seed;
    options.vibration_scale = scale;
    options.duration_s = 6.0;
    AlignedVector<ImuSample> samples;
    AlignedVector<GroundTruthState> truth;
    SyntheticScene(options).SimulateImu(&samples, &truth);
    const double dt = 1.0 / options.imu_rate_hz;
    // The coefficient of a first-order low-pass with its corner at 1 Hz: the time constant is 1 /
    // (2 pi) = 0.159 s, so at 200 Hz alpha is 0.005 / 0.164, about 0.03. Subtracting the low-pass
    // from the reading gives the high-pass.
    const double alpha = dt / (1.0 / (2.0 * M_PI) + dt);
    // Starting at the first reading instead of zero spares the filter from having to climb to
    // gravity's 9.8 m/s^2.
    Eigen::Vector3d accel_low = samples.front().accel, gyro_low = samples.front().gyro;
    std::vector<double> accel, gyro;
    for (size_t k = 1; k < samples.size(); ++k) {
      accel_low += alpha * (samples[k].accel - accel_low);
      gyro_low += alpha * (samples[k].gyro - gyro_low);
      // Leaves out the first second, about six time constants, while the filter settles. It is
      // still updated during that time, since the test comes after the updates.
      if (k * dt < 1.0) continue;
      accel.push_back((samples[k].accel - accel_low).norm());
      gyro.push_back((samples[k].gyro - gyro_low).norm());
    }
    // Takes the vector by value because nth_element reorders it. The index is truncated and not
    // interpolated: the 1041 values kept here have their median at index 520.
    auto quantile = [](std::vector<double> v, double q) {
      std::nth_element(v.begin(), v.begin() + static_cast<long>(q * (v.size() - 1)), v.end());
      return v[static_cast<size_t>(q * (v.size() - 1))];
    };
    return Level{quantile(accel, 0.5), quantile(accel, 0.9), quantile(gyro, 0.5)};
  };
  Level mean{0.0, 0.0, 0.0};
  for (uint64_t seed : {1, 2, 3, 4}) {
    const Level one = measure(seed, 1.0);
    // Each of the four seeds adds a quarter, so the sums are means. The absolute levels are
    // checked on these, as a single seed may lie further off.
    mean.accel_median += one.accel_median / 4;
    mean.accel_p90 += one.accel_p90 / 4;
    mean.gyro_median += one.gyro_median / 4;
    const Level three = measure(seed, 3.0);
    // The allowance is a tenth of the level at scale 1, or about 3 % of the tripled level. Exact
    // tripling is not to be expected, because the sensor noise in the readings is not scaled.
    EXPECT_NEAR(three.accel_median, 3.0 * one.accel_median, 0.1 * one.accel_median) << seed;
    EXPECT_NEAR(three.gyro_median, 3.0 * one.gyro_median, 0.1 * one.gyro_median) << seed;
  }
  EXPECT_NEAR(mean.accel_median, 0.44, 0.08);
  EXPECT_GT(mean.accel_p90, 1.8 * mean.accel_median);
  EXPECT_NEAR(mean.gyro_median, 0.026, 0.008);
}

// The dark marker disc near `near` as the image shows it: the dark pixels connected to the
// darkest one within 3 pixels, grown by one pixel to take in the partly covered edge (the disc's
// white ring surrounds it); their centroid weighted by darkness.
bool DiscCentroid(const GrayImage& image, const Eigen::Vector2d& near, Eigen::Vector2d* centroid) {
  // Starting at 128 means that only a pixel darker than that can become the seed; when there is
  // none near the prediction, the search fails.
  int seed_x = -1, seed_y = -1, darkest = 128;
  for (int y = static_cast<int>(near.y()) - 3; y <= near.y() + 3; ++y) {
    for (int x = static_cast<int>(near.x()) - 3; x <= near.x() + 3; ++x) {
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      if (image.at(x, y) < darkest) darkest = image.at(x, y), seed_x = x, seed_y = y;
    }
  }
  if (seed_x < 0) return false;
  std::vector<uint8_t> in(image.pixels.size(), 0);
  // The stack holds pixels still to be visited, dark those found. A pixel is marked when pushed,
  // so it cannot be pushed twice.
  std::vector<std::pair<int, int>> stack = {{seed_x, seed_y}}, dark;
  in[seed_y * image.width + seed_x] = 1;
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    dark.push_back({x, y});
    for (const auto& [dx, dy] : {std::pair<int, int>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
      const int u = x + dx, v = y + dy;
      // A blob that touches the border may be cut off, which would shift its centroid. Refusing it
      // also means that each dark pixel has its neighbours inside the image, so the growing step
      // below needs no bounds check.
      if (u < 0 || v < 0 || u >= image.width || v >= image.height) return false;
      if (in[v * image.width + u] || image.at(u, v) >= 128) continue;
      in[v * image.width + u] = 1;
      stack.push_back({u, v});
    }
  }
  for (const auto& [x, y] : dark) {
    for (int v = y - 1; v <= y + 1; ++v) {
      for (int u = x - 1; u <= x + 1; ++u) in[v * image.width + u] = 1;
    }
  }
  double sum = 0.0;
  Eigen::Vector2d weighted = Eigen::Vector2d::Zero();
  for (int v = 0; v < image.height; ++v) {
    for (int u = 0; u < image.width; ++u) {
      if (!in[v * image.width + u]) continue;
      // Weighs by darkness, so an edge pixel half covered by the disc counts about half: a value
      // of 40 weighs 200, one of 140 weighs 100, and 240 or brighter nothing. The seed pixel is
      // below 128, so the sum is positive.
      const double w = std::max(0, 240 - image.at(u, v));
      sum += w;
      weighted += w * Eigen::Vector2d(u, v);
    }
  }
  *centroid = weighted / sum;
  // A blob of 200 pixels or more is taken to have run into something other than a disc. The
  // centroid is written even then, so callers must look at the result first.
  return dark.size() < 200;
}

// Under an 18.5 ms readout a marker disc is drawn where the camera of its own row's time puts
// it, not where the frame time's camera would: measured on two discs far apart in rows.
TEST(SyntheticSceneTest, RollingShutterRowsSeeTheirOwnTime) {
  SyntheticOptions options;
  options.motion = MotionPreset::kFastTurn;
  options.seed = 3;
  options.readout_ns = 18500000;
  // More samples per pixel give smoother edges and thus a finer centroid, which the 0.15 pixel
  // limit needs.
  options.supersampling = 4;
  options.render_threads = 4;
  const SyntheticScene scene(options);
  const Lens& lens = scene.lens();
  const Eigen::Matrix3d I_R_C = scene.I_T_C().R();
  // Projection by the camera at `offset` seconds after the frame time, ignoring the readout.
  auto project_at = [&](int64_t t, double offset, const Eigen::Vector3d& G_point) {
    const TrajectoryState s =
        scene.trajectory().At(NanosecondsToSeconds(t - options.start_ns) + offset);
    const Eigen::Vector3d G_p_C = s.G_p_I + s.G_R_I * scene.I_T_C().translation();
    // Far outside the image, so a projection that fails cannot be mistaken for a nearby pixel.
    Eigen::Vector2d pixel(-1e9, -1e9);
    lens.PointToPixel((s.G_R_I * I_R_C).transpose() * (G_point - G_p_C), &pixel);
    return pixel;
  };
  EXPECT_DOUBLE_EQ(scene.RowTimeOffset(0), -0.00925);
  EXPECT_DOUBLE_EQ(scene.RowTimeOffset(239), 0.00925);
  EXPECT_DOUBLE_EQ(scene.RowTimeOffset(119.5), 0.0);
  for (int64_t t : scene.FrameTimes()) {
    // Discs in view, facing the camera, moved by the readout.
    struct Seen {
      Eigen::Vector2d predicted, at_frame_time;
      const Marker* marker;
    };
    std::vector<Seen> seen;
    for (const Marker& m : scene.world().markers()) {
      Eigen::Vector2d pixel;
      if (!scene.Project(t, m.G_center, &pixel)) continue;
      // Keeps 20 pixels to each border of the 320 by 240 image, so that the whole disc and its
      // surroundings are visible.
      if (pixel.x() < 20 || pixel.y() < 20 || pixel.x() > 299 || pixel.y() > 219) continue;
      const PixelHit centre = scene.PixelQuery(t, pixel);
      // The pixel must show the marker's own surface, and discs further than 3.5 m away are left
      // out as too small to measure well.
      if (centre.surface_id != m.surface_id || centre.depth > 3.5) continue;
      const Eigen::Vector2d global = project_at(t, 0.0, m.G_center);
      // Only discs that the readout moves by at least 2 pixels can tell the row's time from the
      // frame's time.
      if ((global - pixel).norm() < 2.0) continue;
      seen.push_back({pixel, global, &m});
    }
    if (seen.size() < 2) continue;
    std::sort(seen.begin(), seen.end(),
              [](const Seen& a, const Seen& b) { return a.predicted.y() < b.predicted.y(); });
    // After sorting by row, the first and last discs are the furthest apart. 80 rows are 80 / 239
    // of the readout, about 6.2 ms, so a constant time offset in place of one per row could not
    // fit both.
    if (seen.back().predicted.y() - seen.front().predicted.y() < 80) continue;
    const GrayImage image = scene.Render(t);
    for (const Seen* s : {&seen.front(), &seen.back()}) {
      Eigen::Vector2d measured;
      ASSERT_TRUE(DiscCentroid(image, s->predicted, &measured));
      // Uses the row measured in the image, not the predicted one, so the check of the rendering
      // does not lean on Project.
      const Eigen::Vector2d at_row_time =
          project_at(t, scene.RowTimeOffset(measured.y()), s->marker->G_center);
      SCOPED_TRACE(testing::Message() << "t " << t << " row " << measured.y());
      // Three checks: the image agrees with the camera of the row's time, Project agrees with it
      // more tightly as no pixels are involved, and the camera of the frame's time is clearly
      // wrong.
      EXPECT_LT((measured - at_row_time).norm(), 0.15);
      EXPECT_LT((s->predicted - at_row_time).norm(), 0.05);
      EXPECT_GT((measured - s->at_frame_time).norm(), 2.0);
    }
    // One suitable frame is enough; the failure below is reached only when no frame qualified.
    return;
  }
  FAIL() << "no frame shows two discs far apart in rows";
}

// Every marker disc in full view projects onto the centre of its dark blob in the rendered image.
void CheckMarkers(bool field_of_view) {
  SyntheticOptions options;
  options.field_of_view_lens = field_of_view;
  options.supersampling = 4;
  options.render_threads = 4;
  const SyntheticScene scene(options);
  const std::vector<int64_t> frames = scene.FrameTimes();
  int checked = 0;
  // Every 15th of the default 121 frames, which makes nine.
  for (size_t f = 0; f < frames.size(); f += 15) {
    const int64_t t = frames[f];
    const GrayImage image = scene.Render(t);
    const TrajectoryState s = scene.StateAt(t);
    const Eigen::Vector3d G_p_C = s.G_p_I + s.G_R_I * scene.I_T_C().translation();
    for (const Marker& m : scene.world().markers()) {
      Eigen::Vector2d centre;
      if (!scene.Project(t, m.G_center, &centre)) continue;
      const Eigen::Vector3d normal = scene.world().surfaces()[m.surface_id].Normal();
      const Eigen::Vector3d to_camera = G_p_C - m.G_center;
      const PixelHit at_centre = scene.PixelQuery(t, centre);
      // Leaves out markers nearer than 1 m in depth or seen at more than 60 degrees from their
      // normal. Under strong perspective the centroid of a disc's image is not the image of its
      // centre.
      if (at_centre.depth < 1.0 || to_camera.normalized().dot(normal) < std::cos(M_PI / 3)) {
        continue;
      }
      // Pixels whose ray lands well inside the white ring see only disc and ring.
      const int r = 40;
      double sum = 0.0;
      Eigen::Vector2d weighted = Eigen::Vector2d::Zero();
      bool full_view = true;
      for (int y = static_cast<int>(centre.y()) - r; y <= centre.y() + r && full_view; ++y) {
        for (int x = static_cast<int>(centre.x()) - r; x <= centre.x() + r; ++x) {
          // Asks the geometry, not the brightness, which pixels belong to the marker, and does so
          // outside the image too. That is how a ring cut off by the border is noticed.
          const PixelHit hit = scene.PixelQuery(t, Eigen::Vector2d(x, y));
          const double distance = (hit.G_point - m.G_center).norm();
          if (!hit.hit || hit.surface_id != m.surface_id ||
              distance > SyntheticWorld::kMarkerRingRadius) {
            continue;
          }
          // Placed after the marker test, so that only a ring pixel outside the image spoils the
          // view, and before image.at, which must not be called with such coordinates.
          if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
            full_view = false;
            break;
          }
          // Stays away from the ring's outer edge, where a pixel's samples could mix in the wall's
          // texture.
          if (distance > 0.75 * SyntheticWorld::kMarkerRingRadius) continue;
          const double w = 240.0 - image.at(x, y);
          sum += w;
          weighted += w * Eigen::Vector2d(x, y);
        }
      }
      if (!full_view || sum <= 0.0) continue;
      SCOPED_TRACE(testing::Message() << "t " << t << " marker at " << m.G_center.transpose());
      EXPECT_LT((weighted / sum - centre).norm(), 0.3);
      EXPECT_EQ(at_centre.surface_id, m.surface_id);
      ++checked;
    }
  }
  // Guards against passing because the filters above rejected nearly all markers.
  EXPECT_GE(checked, 10);
}

// Run for both lens models: Render goes from pixel to ray and Project from point to pixel, so a
// model whose two directions disagree shifts the blobs from their centres.
TEST(SyntheticSceneTest, MarkersProjectOntoTheirRenderedDiscsPinhole) { CheckMarkers(false); }
TEST(SyntheticSceneTest, MarkersProjectOntoTheirRenderedDiscsFieldOfView) { CheckMarkers(true); }

// Corners everywhere: the structure tensor's smaller eigenvalue peaks high in almost every cell.
TEST(SyntheticSceneTest, TextureCoversEveryFrame) {
  SyntheticOptions options;
  options.render_threads = 4;
  const SyntheticScene scene(options);
  const std::vector<int64_t> frames = scene.FrameTimes();
  // Frames 0, 20 and so on up to 120, seven in all.
  for (size_t f = 0; f < frames.size(); f += 20) {
    const GrayImage image = scene.Render(frames[f]);
    const int cell = 40;
    int cells = 0, textured = 0;
    for (int cy = 0; cy + cell <= image.height; cy += cell) {
      for (int cx = 0; cx + cell <= image.width; cx += cell) {
        double best = 0.0;
        // The 5 by 5 window reaches 2 pixels and the gradient one more, so a margin of 3 keeps
        // each access inside the cell and therefore inside the image.
        for (int y = cy + 3; y < cy + cell - 3; ++y) {
          for (int x = cx + 3; x < cx + cell - 3; ++x) {
            Eigen::Matrix2d tensor = Eigen::Matrix2d::Zero();
            for (int dy = -2; dy <= 2; ++dy) {
              for (int dx = -2; dx <= 2; ++dx) {
                const int u = x + dx, v = y + dy;
                const double gx = 0.5 * (image.at(u + 1, v) - image.at(u - 1, v));
                const double gy = 0.5 * (image.at(u, v + 1) - image.at(u, v - 1));
                tensor += Eigen::Vector2d(gx, gy) * Eigen::Vector2d(gx, gy).transpose();
              }
            }
            // The smaller eigenvalue is large only when brightness changes in two directions; a
            // straight edge, however strong, leaves it near zero.
            best = std::max(best, Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(tensor)
                                      .eigenvalues()(0));
          }
        }
        ++cells;
        if (best > 500.0) ++textured;
      }
    }
    // The default image has 8 by 6 cells, so at least 44 of the 48 must hold a corner.
    EXPECT_GE(textured, 0.9 * cells) << "frame " << f;
  }
}

// Compares three runs: two that differ only in the number of rendering threads must agree, and one
// with another seed must differ, which shows that the comparison can tell runs apart.
TEST(SyntheticSceneTest, SameSeedSameFilesWithAnyThreadCount) {
  SyntheticOptions one = SmallOptions();
  SyntheticOptions several = one;
  several.render_threads = 3;
  SyntheticOptions other = one;
  other.seed = 2;
  const std::string a = TempFolder(), b = TempFolder(), c = TempFolder();
  ASSERT_TRUE(SyntheticScene(one).Write(a).ok());
  ASSERT_TRUE(SyntheticScene(several).Write(b).ok());
  ASSERT_TRUE(SyntheticScene(other).Write(c).ok());
  for (const char* name : {"/imu.csv", "/groundtruth.csv", "/device_profile.proto"}) {
    EXPECT_EQ(FileText(a + name), FileText(b + name)) << name;
  }
  // The motion is the built-in one for both seeds, so the IMU files differ through their noise.
  EXPECT_NE(FileText(a + "/imu.csv"), FileText(c + "/imu.csv"));
  const Sequence sa = ReadSequence(a).ValueOrDie(), sb = ReadSequence(b).ValueOrDie(),
                 sc = ReadSequence(c).ValueOrDie();
  ASSERT_EQ(sa.frames.size(), sb.frames.size());
  for (size_t i = 0; i < sa.frames.size(); ++i) {
    GrayImage ia, ib, ic;
    ASSERT_TRUE(sa.LoadFrame(i, &ia).ok());
    ASSERT_TRUE(sb.LoadFrame(i, &ib).ok());
    ASSERT_TRUE(sc.LoadFrame(i, &ic).ok());
    // Compares decoded pixels, so the check is on the rendered image and not on how the PNG was
    // encoded.
    EXPECT_EQ(ia.pixels, ib.pixels);
    EXPECT_NE(ia.pixels, ic.pixels);
  }
}

TEST(SyntheticSceneTest, WrittenFolderReadsBackExactly) {
  const SyntheticOptions options = SmallOptions();
  const SyntheticScene scene(options);
  const std::string folder = TempFolder();
  ASSERT_TRUE(scene.Write(folder).ok());
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  const Sequence& s = read.ValueOrDie();

  const std::vector<int64_t> frames = scene.FrameTimes();
  ASSERT_EQ(s.frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(s.frames[i].t_ns, frames[i]);
  // The first frame follows the first IMU sample by the 0.1 s margin, and the period is 1e9 / 30
  // rounded to whole nanoseconds.
  EXPECT_EQ(frames.front() - options.start_ns, 100000000);
  EXPECT_EQ(frames[1] - frames[0], 33333333);

  AlignedVector<ImuSample> imu;
  AlignedVector<GroundTruthState> truth;
  // A second simulation by the same scene repeats what Write stored, since the random stream
  // restarts on each call.
  scene.SimulateImu(&imu, &truth);
  ASSERT_EQ(s.imu_samples.size(), imu.size());
  EXPECT_EQ(imu.front().t_ns, options.start_ns);
  EXPECT_GE(imu.back().t_ns, frames.back() + 100000000);
  Eigen::Matrix3d device_R_imu;
  // Written out by hand and not taken from the scene, so a changed mounting in the generator shows
  // up here: a reading (x, y, z) is stored as (y, -x, z).
  device_R_imu << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  for (size_t i = 0; i < imu.size(); ++i) {
    EXPECT_EQ(s.imu_samples[i].t_ns, imu[i].t_ns);
    // Exact equality means that the text file must carry the doubles with enough digits to restore
    // them bit for bit.
    EXPECT_EQ(s.imu_samples[i].gyro, device_R_imu * imu[i].gyro);
    EXPECT_EQ(s.imu_samples[i].accel, device_R_imu * imu[i].accel);
    // s.imu holds the readings turned back into the IMU frame.
    EXPECT_TRUE(s.imu[i].gyro.measurement.isApprox(imu[i].gyro, 1e-14));
  }
  // Ground truth at every IMU and frame time, exactly as generated.
  std::vector<int64_t> times;
  for (const ImuSample& sample : imu) times.push_back(sample.t_ns);
  times.insert(times.end(), frames.begin(), frames.end());
  std::sort(times.begin(), times.end());
  // A frame that coincides with an IMU sample must be listed once, so the merged times are reduced
  // to distinct ones.
  times.erase(std::unique(times.begin(), times.end()), times.end());
  ASSERT_EQ(s.ground_truth.size(), times.size());
  size_t k = 0;
  for (const GroundTruthState& g : s.ground_truth) {
    // The position of g in the array, found from its address, gives the index of the expected
    // time.
    EXPECT_EQ(g.t_ns, times[&g - &s.ground_truth[0]]);
    const TrajectoryState state = scene.StateAt(g.t_ns);
    EXPECT_EQ(g.G_p_I, state.G_p_I);
    EXPECT_EQ(g.I_q_G, state.I_q_G);
    EXPECT_EQ(g.G_v_I, state.G_v_I);
    // k moves on only at an IMU time. Frames in between are skipped here, as their biases are
    // copies of the previous sample's.
    if (k < truth.size() && truth[k].t_ns == g.t_ns) {
      EXPECT_EQ(g.b_g, truth[k].b_g);
      EXPECT_EQ(g.b_a, truth[k].b_a);
      ++k;
    }
  }
  // All IMU samples must have been met, otherwise the bias checks above could have been passed
  // over silently.
  EXPECT_EQ(k, truth.size());

  // The profile names the generator's camera, IMU noise and extrinsics.
  const CameraCalibration* camera = s.calibration.Camera(0);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->model_type, "calibu_fu_fv_u0_v0_k1_k2_k3");
  std::vector<double> params = scene.calibration().Camera(0)->params;
  params.resize(7, 0.0);  // the profile writes the pinhole as the zero polynomial
  EXPECT_EQ(camera->params, params);
  EXPECT_EQ(s.calibration.imu.gyro_noise_sigma, 1.7e-4);
  EXPECT_EQ(s.calibration.imu.accel_bias_sigma, 3e-4);
  for (auto [a, b] : {std::pair<int, int>{100, 0}, {100, 1}, {100, 40}, {40, 42}}) {
    geometry_toolbox::TypedTransformation<double> read_T, made_T;
    ASSERT_TRUE(s.calibration.Transformation(a, b, &read_T));
    ASSERT_TRUE(scene.calibration().Transformation(a, b, &made_T));
    // Rotations are compared as quaternions with a rounding tolerance, unlike the exact checks
    // above.
    EXPECT_TRUE(read_T.quaternion().isApprox(made_T.quaternion(), 1e-15));
    EXPECT_LT((read_T.translation() - made_T.translation()).norm(), 1e-15);
  }
  brenvik::DeviceProfileProto profile;
  ASSERT_TRUE(DeviceProfileOf(s, &profile).ok());
  EXPECT_EQ(profile.cameras().size(), 2u);
  EXPECT_EQ(profile.imus().size(), 1u);
  // Two cameras and one IMU, with the four extrinsics that the scene's constructor adds.
  EXPECT_EQ(profile.extrinsic_calibrations_size(), 4);
}

// The runtime's view of the generator's profile: the calibration provider built from it. A
// rolling shutter reads back with its readout, read along the rows; clean data still declares
// positive noise.
TEST(SyntheticSceneTest, ProviderFromTheProfileHasTheGeneratorsCalibration) {
  SyntheticOptions rolling = SmallOptions();
  rolling.readout_ns = 18500000;
  // With a clean preset the provider would see zero sigmas if the simulated noise were declared
  // instead of DeclaredNoiseOf's.
  rolling.noise = NoisePreset::kClean;
  for (const SyntheticOptions& options : {SmallOptions(), rolling}) {
    SCOPED_TRACE(options.readout_ns);
    const SyntheticScene scene(options);
    const std::string folder = TempFolder();
    ASSERT_TRUE(scene.Write(folder).ok());
    brenvik::DeviceProfileProto profile;
    ASSERT_TRUE(DeviceProfileOf(ReadSequence(folder).ValueOrDie(), &profile).ok());
    camera_models::CameraModelFactory<double> factory;
    brenvik::QuarloCalibrationConfig<double> calibration;
    ASSERT_TRUE(calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory,
                                                                                  &calibration));
    const calibration_provider::CalibrationProvider provider(
        "vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration);
    ASSERT_TRUE(provider.IsValid());

    const CameraCalibration* made = scene.calibration().Camera(0);
    ASSERT_TRUE(provider.CheckIntrinsicsAvailable(brenvik::kCameraIDMotionTrackingPrimary));
    const camera_models::CameraModel<double>& camera = provider.GetCameraModel(0);
    EXPECT_EQ(camera.image_width(), made->width);
    EXPECT_EQ(camera.image_height(), made->height);
    Eigen::VectorXd params(camera.NumParams());
    // The comma initializer joins the projection and distortion parameters, giving seven numbers
    // to compare with the padded list below.
    params << camera.pinhole_params(), camera.distortion_coefficients();
    std::vector<double> expected = made->params;
    expected.resize(7, 0.0);  // the profile writes the pinhole as the zero polynomial
    EXPECT_EQ(std::vector<double>(params.data(), params.data() + params.size()), expected);
    EXPECT_EQ(camera.shutter_readout_time(), options.readout_ns * 1e-9);
    // Checked for the global shutter as well, so the direction must be set even when the readout
    // is zero.
    EXPECT_EQ(camera.rolling_shutter_direction(),
              camera_models::RollingShutterDirection::kVertical);

    ASSERT_TRUE(provider.CheckImuAvailable(100));
    const imu_toolbox::LinearImuModel imu = provider.GetImuModel(100);
    EXPECT_EQ(imu.gyro_noise_sigma(), scene.calibration().imu.gyro_noise_sigma);
    EXPECT_EQ(imu.accel_noise_sigma(), scene.calibration().imu.accel_noise_sigma);
    EXPECT_EQ(imu.gyro_bias_sigma(), scene.calibration().imu.gyro_bias_sigma);
    EXPECT_EQ(imu.accel_bias_sigma(), scene.calibration().imu.accel_bias_sigma);
    EXPECT_GT(imu.gyro_noise_sigma(), 0.0);
    EXPECT_GT(imu.accel_noise_sigma(), 0.0);
    EXPECT_GT(imu.gyro_bias_sigma(), 0.0);
    EXPECT_GT(imu.accel_bias_sigma(), 0.0);

    // The pair 0 and 1 is not declared in the profile; both sides have to derive it by way of the
    // IMU.
    for (auto [a, b] : {std::pair<int, int>{100, 0}, {100, 1}, {100, 40}, {40, 42}, {0, 1}}) {
      const auto frame_a = static_cast<brenvik::SensorFrameId>(a);
      const auto frame_b = static_cast<brenvik::SensorFrameId>(b);
      ASSERT_TRUE(provider.CheckExtrinsicsAvailable(frame_a, frame_b)) << a << " " << b;
      geometry_toolbox::TypedTransformation<double> made_T;
      ASSERT_TRUE(scene.calibration().Transformation(a, b, &made_T));
      const geometry_toolbox::TypedTransformation<double> read_T =
          provider.GetExtrinsics(frame_a, frame_b);
      EXPECT_TRUE(read_T.T3x4().isApprox(made_T.T3x4(), 1e-14)) << a << " " << b;
    }
  }
}

// A declared scale and misalignment: the profile carries them, and the runtime's correction of
// the written readings (as its provider reads the profile, after the biases) gives back the
// identity profile's readings of the same motion. Gyroscope and accelerometer differ, so that a
// mix-up shows.
TEST(SyntheticSceneTest, DeclaredIntrinsicsCorrectTheRawReadingsToTheTruth) {
  SyntheticOptions identity = SmallOptions();
  identity.motion = MotionPreset::kHandheld;
  // Clean data also has zero biases, so the bias terms in the correction below vanish and the raw
  // reading is just the matrix times the true one.
  identity.noise = NoisePreset::kClean;  // noise is added to the raw reading, scaled with it
  SyntheticOptions declared = identity;
  declared.gyro_scale = Eigen::Vector3d(1.02, 0.98, 1.01);
  declared.gyro_misalignment = Eigen::Vector3d(0.005, -0.004, 0.003);
  declared.accel_scale = Eigen::Vector3d(0.98, 1.03, 1.02);
  declared.accel_misalignment = Eigen::Vector3d(-0.005, 0.002, 0.005);
  // Both scenes have the same seed and motion; only the declared scale and misalignment differ, so
  // the corrected readings can be compared sample by sample.
  const SyntheticScene plain_scene(identity), scene(declared);
  const std::string folder = TempFolder();
  ASSERT_TRUE(scene.Write(folder).ok());
  const Sequence s = ReadSequence(folder).ValueOrDie();
  EXPECT_EQ(s.calibration.imu.gyro_scale, declared.gyro_scale);
  EXPECT_EQ(s.calibration.imu.accel_misalignment, declared.accel_misalignment);
  brenvik::DeviceProfileProto profile;
  ASSERT_TRUE(DeviceProfileOf(s, &profile).ok());
  camera_models::CameraModelFactory<double> factory;
  brenvik::QuarloCalibrationConfig<double> calibration;
  ASSERT_TRUE(calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory,
                                                                                &calibration));
  const calibration_provider::CalibrationProvider provider(
      "vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration);
  const imu_toolbox::LinearImuModel model = provider.GetImuModel(100);

  // Only the plain scene's readings and the declared scene's truth are needed; the raw readings
  // come from the folder, so writing and reading are part of the test.
  AlignedVector<ImuSample> plain, unused_samples;
  AlignedVector<GroundTruthState> truth, unused_truth;
  plain_scene.SimulateImu(&plain, &unused_truth);
  scene.SimulateImu(&unused_samples, &truth);
  ASSERT_EQ(s.imu.size(), plain.size());
  double largest_difference = 0.0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // Takes off the bias, applies the model's correction and puts the bias back, since the plain
    // readings contain theirs.
    const Eigen::Vector3d gyro =
        model.GyroIntrinsicMatrix() * (s.imu[i].gyro.measurement - truth[i].b_g) + truth[i].b_g;
    const Eigen::Vector3d accel =
        model.AccelIntrinsicMatrix() * (s.imu[i].accel.measurement - truth[i].b_a) + truth[i].b_a;
    EXPECT_LT((gyro - plain[i].gyro).norm(), 1e-12) << i;
    EXPECT_LT((accel - plain[i].accel).norm(), 1e-12) << i;
    largest_difference = std::max(largest_difference, (s.imu[i].accel.measurement - plain[i].accel).norm());
  }
  // A 2 % scale error on gravity alone is about 0.2 m/s^2. Without this check a profile and
  // samples that both ignored the settings would pass.
  EXPECT_GT(largest_difference, 0.1);  // the raw readings do differ
}

// Looking down pitches the camera by the angle about the device's own axis and changes nothing
// else of the path; the built-in sequence's display centre then sees the floor.
TEST(SyntheticSceneTest, LookingDownPitchesTheCameraOnly) {
  SyntheticOptions level = BuiltInSequenceOptions();
  // The same sequence with the pitch removed, so that any further difference between the two paths
  // is an error.
  level.look_down_rad = 0.0;
  const SyntheticScene flat(level), built_in(BuiltInSequenceOptions());
  const double angle = BuiltInSequenceOptions().look_down_rad;
  const SyntheticWorld& world = built_in.world();
  double floor = 1e9;
  for (const Surface& s : world.surfaces()) {
    // Surfaces facing up include more than the floor if a box has a top, so the lowest of them is
    // taken.
    if (s.axis == 2 && s.normal_sign > 0) floor = std::min(floor, s.offset);
  }
  int on_floor = 0, frames = 0;
  for (int64_t t_ns : built_in.FrameTimes()) {
    const TrajectoryState a = flat.StateAt(t_ns), b = built_in.StateAt(t_ns);
    // Exactly equal: turning the view must not move the device.
    EXPECT_EQ(a.G_p_I, b.G_p_I);
    // The relative rotation's angle is that of the pitch whatever the device's attitude at that
    // moment.
    const Eigen::AngleAxisd turn(a.G_R_I.transpose() * b.G_R_I);
    EXPECT_NEAR(turn.angle(), angle, 1e-9);
    // Pitched down: the optical axis (camera z) drops by the angle at yaw and tilt zero.
    const Eigen::Vector3d axis_a = a.G_R_I * built_in.I_T_C().R() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d axis_b = b.G_R_I * built_in.I_T_C().R() * Eigen::Vector3d::UnitZ();
    EXPECT_LT(axis_b.z(), axis_a.z());
    const CameraCalibration* camera = built_in.calibration().Camera(kFrameCamera0);
    const PixelHit hit =
        built_in.PixelQuery(t_ns, Eigen::Vector2d(camera->params[2], camera->params[3]));
    ASSERT_TRUE(hit.hit);
    // Adds 1 when the point hit is at the floor's height; a box top or a wall adds nothing.
    on_floor += std::abs(hit.G_point.z() - floor) < 1e-9;
    ++frames;
  }
  // The division is on integers: of 121 frames more than 30 must see the floor. The path pitches
  // too, so not every frame is expected to.
  EXPECT_GT(on_floor, frames / 4);
}

// Each hole leaves out exactly the samples from its start (after the first frame) for its
// length; the truth and the other samples stay as they were.
TEST(SyntheticSceneTest, ImuGapsLeaveOutTheirSamples) {
  SyntheticOptions options = SmallOptions();
  options.imu_gaps = {{0.1, 0.05}, {0.25, 0.012}};
  const SyntheticScene scene(options);
  const std::string folder = TempFolder();
  ASSERT_TRUE(scene.Write(folder).ok());
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  const Sequence& s = read.ValueOrDie();
  const int64_t first_frame = scene.FrameTimes().front();
  std::vector<int64_t> expected;
  for (int64_t t : scene.ImuTimes()) {
    // Recomputes the gaps in whole nanoseconds, independently of the comparison in seconds that
    // Write makes.
    const int64_t after = t - first_frame;
    if ((after >= 100000000 && after < 150000000) || (after >= 250000000 && after < 262000000)) {
      continue;
    }
    expected.push_back(t);
  }
  std::vector<int64_t> written;
  for (const ImuSample& sample : s.imu_samples) written.push_back(sample.t_ns);
  EXPECT_EQ(written, expected);
  // The samples are 5 ms apart. The first hole takes those at 100 to 145 ms after the first frame,
  // which are 10, and the second those at 250, 255 and 260 ms, which are 3.
  EXPECT_EQ(scene.ImuTimes().size() - written.size(), 10u + 3u);  // 200 Hz
}

// Checks the folder against the built-in settings: 4 s at 30 Hz with both ends gives 121 frames,
// and 4.2 s at 200 Hz, with 0.1 s added before and after, gives 841 samples. Changing the built-in
// duration or a rate means changing these counts and the folder together.
TEST(SyntheticSceneTest, TheBuiltInSequenceReads) {
  util::StatusOr<Sequence> read = ReadSequence(VELTRO_DEFAULT_SEQUENCE);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read.ValueOrDie().frames.size(), 121u);
  EXPECT_EQ(read.ValueOrDie().imu_samples.size(), 841u);
  EXPECT_FALSE(read.ValueOrDie().ground_truth.empty());
}

}  // namespace
}  // namespace replay
