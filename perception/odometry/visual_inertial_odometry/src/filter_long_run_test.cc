// A minute of hand-held motion on the synthetic front end, started from the true states of the
// first frames: accuracy without noise and with the phone's noise, with the EKF-SLAM switch and
// the observability constraints on and off.

#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "perception/odometry/visual_inertial_odometry/testing/filter_run.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_odometry {
namespace {

constexpr double kDegree = M_PI / 180.0;

MotionTrackEmulatorOptions Minute(uint64_t seed) {
  MotionTrackEmulatorOptions options;
  options.seed = seed;
  options.duration_s = 60.0;
  return options;
}

void Print(const char* name, const RunResult& r) {
  std::cout << name << ": ATE " << r.ate << " m (" << 100.0 * r.ate / r.travel << " % of "
            << r.travel << " m; SE(3)-aligned " << r.ate_se3 << " m), final " << r.final_error
            << " m, yaw drift " << r.yaw_drift_deg << " deg, roll/pitch RMS "
            << r.roll_pitch_rms_deg << " deg, bias errors " << r.gyro_bias_error / kDegree
            << " deg/s " << r.accel_bias_error << " m/s^2, RPE 1 m " << r.rpe_1m.translation_rms
            << " m / " << r.rpe_1m.rotation_rms_deg << " deg, RPE 10 m "
            << r.rpe_10m.translation_rms << " m / " << r.rpe_10m.rotation_rms_deg << " deg, "
            << r.temporal_updates << "/" << r.frames << " temporal updates, up to "
            << r.max_slam_landmarks << " SLAM landmarks\n";
}

TEST(FilterLongRunTest, NoiseFreeMinute) {
  MotionTrackEmulatorOptions options = Minute(1);
  options.imu_noise = replay::NoisePreset::kClean;
  options.pixel_sigma = 0.0;
  const RunResult r = RunFilter(options);
  Print("noise-free", r);
  EXPECT_LE(r.ate, 0.01);
  EXPECT_LE(std::abs(r.yaw_drift_deg), 0.05);
}

TEST(FilterLongRunTest, PhoneNoiseMinute) {
  const RunResult r = RunFilter(Minute(2));
  Print("0.8 px, phone IMU", r);
  EXPECT_LE(r.ate_se3, 0.01 * r.travel);
  EXPECT_LE(r.roll_pitch_rms_deg, 0.5);
  EXPECT_LE(std::abs(r.yaw_drift_deg), 2.0);  // per minute
  EXPECT_LE(r.gyro_bias_error, 0.05 * kDegree);
  EXPECT_LE(r.accel_bias_error, 0.05);
  EXPECT_GT(r.max_slam_landmarks, 0);

  FilterConfig no_slam = CreateFilterConfigFromFlags();
  no_slam.enable_SLAM_vio_updates = false;
  const RunResult off = RunFilter(Minute(2), 20.0, no_slam);
  Print("0.8 px, phone IMU, EKF-SLAM off", off);
  EXPECT_EQ(off.max_slam_landmarks, 0);
  // SLAM on is no worse than off (10 % slack for the run's noise).
  EXPECT_LE(r.ate_se3, 1.1 * off.ate_se3);

  FilterConfig no_oc = CreateFilterConfigFromFlags();
  no_oc.use_oc_constraints = false;
  Print("0.8 px, phone IMU, observability constraints off", RunFilter(Minute(2), 20.0, no_oc));
}

// Pose NEES over 20 seeds (truth mapped into the filter's frame), with the observability
// constraints on and off.
TEST(FilterLongRunTest, PoseConsistencyOverSeeds) {
  for (const bool oc : {true, false}) {
    FilterConfig config = CreateFilterConfigFromFlags();
    config.use_oc_constraints = oc;
    double mean = 0.0, first = 0.0, second = 0.0;
    const int seeds = 20;
    for (int seed = 1; seed <= seeds; ++seed) {
      const RunResult r = RunFilter(Minute(100 + seed), 20.0, config);
      mean += r.nees_mean / seeds;
      first += r.nees_first_half / seeds;
      second += r.nees_second_half / seeds;
    }
    std::cout << "observability constraints " << (oc ? "on" : "off") << ": pose NEES mean "
              << mean << ", first half " << first << ", second half " << second << "\n";
    if (!oc) continue;
    EXPECT_GE(mean, 3.0);
    EXPECT_LE(mean, 12.0);
    EXPECT_LE(second, 1.5 * first);
  }
}

// Ten minutes of hand-held motion: landmarks are re-anchored before their clone leaves the
// window, so the cloning never meets a clone that still anchors one (it would die).
TEST(FilterLongRunTest, TenMinutesNeverMeetTheCloningCheck) {
  MotionTrackEmulatorOptions options = Minute(7);
  options.duration_s = 600.0;
  const RunResult r = RunFilter(options);
  Print("ten minutes", r);
  EXPECT_GT(r.max_slam_landmarks, 0);
  EXPECT_GT(r.temporal_updates, r.frames * 9 / 10);
}

}  // namespace
}  // namespace visual_inertial_odometry
