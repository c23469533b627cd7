#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace visual_inertial_odometry {
namespace {

constexpr double kDt = 0.005;  // 200 Hz
const Eigen::Vector3d kGravity(0.3, -0.2, 9.79);
const Eigen::Vector3d kGyroBias(0.004, -0.008, 0.002);

struct Reading {
  Eigen::Vector3d accel, gyro;
};

// The share of the instants from 1 s to `duration` at which the detector reports still.
double StillShare(const std::function<Reading(double)>& imu, double duration) {
  ImuStationarityDetector detector;
  int still = 0, count = 0;
  for (int i = 0; i * kDt <= duration; ++i) {
    const Reading r = imu(i * kDt);
    detector.AddSample(r.accel, r.gyro, kDt);
    if (i * kDt >= 1.0) {
      ++count;
      still += detector.IsStationary();
    }
  }
  return static_cast<double>(still) / count;
}

Eigen::Vector3d Sines(double t, double amplitude, double hz) {
  return amplitude * Eigen::Vector3d(std::sin(2 * M_PI * hz * t), std::cos(2 * M_PI * hz * 1.07 * t),
                                     std::sin(2 * M_PI * hz * 0.93 * t + 1.0));
}

TEST(ImuStationarityDetectorTest, VibrationAtRestIsStillHandMotionIsNot) {
  struct Case {
    const char* name;
    std::function<Reading(double)> imu;
    double min_share, max_share;
  };
  const Case cases[] = {
      {"at rest", [](double) { return Reading{kGravity, kGyroBias}; }, 1.0, 1.0},
      // Rotors near 90 Hz and a frame mode near 17 Hz, single samples up to ~4 m/s^2: the
      // per-sample accelerometer test called such a device moving most of the time.
      {"vibrating at rest",
       [](double t) {
         return Reading{kGravity + Sines(t, 2.0, 93.0) + Sines(t, 0.8, 17.0),
                        kGyroBias + Sines(t, 0.01, 93.0) + Sines(t, 0.08, 17.0)};
       },
       1.0, 1.0},
      {"slow sway of the hand, 0.3 m/s^2 at 0.5 Hz",
       [](double t) { return Reading{kGravity + Sines(t, 0.3, 0.5), kGyroBias}; }, 0.0, 0.0},
      {"a step's bob, 0.4 m/s^2 at 2 Hz",
       [](double t) { return Reading{kGravity + Sines(t, 0.4, 2.0), kGyroBias}; }, 0.0, 0.0},
      {"turning the wrist, 0.06 rad/s at 0.7 Hz",
       [](double t) { return Reading{kGravity, kGyroBias + Sines(t, 0.06, 0.7)}; }, 0.0, 0.0},
      // Put down at 2 s: still once the window (and the filters' settling) has passed.
      {"put down",
       [](double t) {
         return Reading{kGravity + (t < 2.0 ? Sines(t, 0.5, 1.0) : Eigen::Vector3d::Zero()),
                        kGyroBias};
       },
       0.3, 0.45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double share = StillShare(c.imu, 4.0);
    EXPECT_GE(share, c.min_share);
    EXPECT_LE(share, c.max_share);
  }
}

// A vehicle at rest with its rotors running from the first sample on: still from its first
// window, whatever phase the frame's slow modes start in. Their mean over too short a start lingers
// in the low-pass as a slow swing, which reads as hand motion until it has left the window.
TEST(ImuStationarityDetectorTest, ShakingFromTheFirstSampleIsStillFromTheFirstWindow) {
  for (double phase : {0.0, 0.8, 1.6, 2.4, 3.2, 4.0, 4.8, 5.6}) {
    SCOPED_TRACE(phase);
    ImuStationarityDetector detector;
    for (int i = 0; i * kDt <= 1.0 + 1e-9; ++i) {
      const double t = i * kDt;
      Eigen::Vector3d modes = Eigen::Vector3d::Zero();
      for (double hz : {14.0, 17.0, 21.0}) modes += Sines(t + phase / (2 * M_PI * hz), 1.0, hz);
      detector.AddSample(kGravity + modes + Sines(t, 2.0, 93.0),
                         kGyroBias + 0.02 * modes + Sines(t, 0.01, 93.0), kDt);
      const int step = static_cast<int>(std::lround(t / 0.1));
      if (step >= 3 && std::abs(t - 0.1 * step) < 1e-9) {
        EXPECT_TRUE(detector.IsStationary()) << "at " << t << " s";
      }
    }
  }
}

// At rest the gyroscope reads its bias, under vibration too; moving, there is no rest reading.
TEST(ImuStationarityDetectorTest, ReadsTheGyroscopeBiasOnlyAtRest) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.002);
  ImuStationarityDetector detector;
  Eigen::Vector3d rate;
  for (int i = 0; i * kDt <= 2.0; ++i) {
    const double t = i * kDt;
    const Eigen::Vector3d gyro = kGyroBias + Sines(t, 0.01, 93.0) +
                                 Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
    detector.AddSample(kGravity + Sines(t, 2.0, 93.0), gyro, kDt);
  }
  ASSERT_TRUE(detector.RestGyroscope(&rate));
  EXPECT_LT((rate - kGyroBias).norm(), 5e-4);
  for (int i = 0; i * kDt <= 1.0; ++i) {
    detector.AddSample(kGravity + Sines(i * kDt, 0.4, 2.0), kGyroBias, kDt);
  }
  rate.setConstant(7.0);
  EXPECT_FALSE(detector.RestGyroscope(&rate));
  EXPECT_EQ(rate, Eigen::Vector3d::Constant(7.0));
}

TEST(ImuStationarityDetectorTest, WarmsUpOverTheFirstWindowAndSkipsNonFiniteSamples) {
  ImuStationarityDetector detector;
  const int window_samples =
      static_cast<int>(std::lround(ImuStationarityDetector::kMinWindow / kDt));
  for (int i = 0; i < window_samples; ++i) {
    detector.AddSample(kGravity, kGyroBias, kDt);
    EXPECT_FALSE(detector.IsStationary()) << i;
  }
  detector.AddSample(kGravity, kGyroBias, kDt);
  EXPECT_TRUE(detector.IsStationary());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  detector.AddSample(Eigen::Vector3d(nan, 0, 9.8), kGyroBias, kDt);
  detector.AddSample(kGravity, Eigen::Vector3d::Constant(nan), kDt);
  EXPECT_TRUE(detector.IsStationary());
}

// What the shaking of a device at rest does to the integrated velocity between two frames, less
// what the declared white noise does: what the filter adds to the velocity's variance while still.
// A tone well above the frame rate moves the velocity by at most about A / (2 pi f) however
// strong it is; the same tone sampled so that it aliases to 3 Hz moves it as a 3 Hz wave would.
TEST(ImuStationarityDetectorTest, MeasuresTheVelocityChangeOfTheShakingOverAFrameInterval) {
  constexpr double kDensity = 2e-3;   // (m/s^2)/sqrt(Hz), a phone's accelerometer
  constexpr double kInterval = 0.1;   // s between two frames
  constexpr double kWhite = kDensity * kDensity * kInterval;  // (m/s)^2
  struct Case {
    const char* name;
    double shake, hz;      // m/s^2 per axis, Hz
    double declared;       // (m/s^2)/sqrt(Hz)
    double lowest, highest;  // (m/s)^2 per axis
  };
  const Case cases[] = {
      {"white noise as declared", 0.0, 1.0, kDensity, 0.0, 0.5 * kWhite},
      {"white noise, none declared", 0.0, 1.0, 0.0, 0.5 * kWhite, 1.5 * kWhite},
      // 2 (A / 2 pi f)^2 = 1.8e-5; its density times the interval would be 1e-3.
      {"rotors", 2.0, 93.0, kDensity, 0.0, 6e-5},
      // (A / 2 pi 3)^2 (1 - cos(2 pi 3 0.1)) = 1.5e-2.
      {"rotors aliased", 2.0, 197.0, kDensity, 7e-3, 3e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuStationarityDetector detector;
    std::mt19937 random(5);
    std::normal_distribution<double> gaussian(0.0, kDensity / std::sqrt(kDt));
    EXPECT_EQ(detector.ExcessVelocityVariance(c.declared, kInterval), 0.0);
    for (int i = 0; i * kDt < 3.0; ++i) {
      const double t = i * kDt;
      Eigen::Vector3d accel = kGravity;
      for (int a = 0; a < 3; ++a) {
        accel(a) += c.shake * std::sin(2 * M_PI * c.hz * t + a) + gaussian(random);
      }
      detector.AddSample(accel, kGyroBias, kDt);
    }
    const double measured = detector.ExcessVelocityVariance(c.declared, kInterval);
    EXPECT_GE(measured, c.lowest);
    EXPECT_LE(measured, c.highest);
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
