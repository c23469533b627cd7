// A minute of hand-held motion on the synthetic front end, started from the true states of the
// first frames: accuracy without noise and with the phone's noise, with the EKF-SLAM switch and
// the observability constraints on and off.

#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "perception/odometry/visual_inertial_odometry/src/filter_run.h"
#include "replay/synthetic/generator.h"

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
            << r.travel << " m), final " << r.final_error << " m, yaw drift " << r.yaw_drift_deg
            << " deg, roll/pitch RMS " << r.roll_pitch_rms_deg << " deg, bias errors "
            << r.gyro_bias_error / kDegree << " deg/s " << r.accel_bias_error << " m/s^2, "
            << r.temporal_updates << "/" << r.frames << " temporal updates\n";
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
  EXPECT_LE(r.ate, 0.01 * r.travel);
  EXPECT_LE(r.roll_pitch_rms_deg, 0.5);
  EXPECT_LE(r.accel_bias_error, 0.05);
  // Without EKF-SLAM landmarks the heading and the gyro bias are reported only: goals 2 deg per
  // minute and 0.05 deg/s.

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
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
