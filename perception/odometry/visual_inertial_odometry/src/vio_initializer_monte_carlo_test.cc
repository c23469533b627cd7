// The initialiser end to end on synthetic sequences, many seeds per scenario: how often and how
// soon it starts, and how far its first window is from the truth. Tables are printed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_initializer.h"
#include "testing/motion_track_emulator.h"
#include "testing/trajectory_evaluation.h"

namespace visual_inertial_odometry {
namespace {

using ImuDeque =
    std::deque<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>;

// Accumulate() and the start-rate check rest on this: of seeds 1 to 20, at least 18 must start.
constexpr int kSeeds = 20;
// Full feature-tracking frames (the filter's frames; the KLT frames between them go to the light
// filter): 10 per second, so that the 10-keyframe window spans about a second.
constexpr int kFeatureFrameRate = 10;

// One accepted window measured against the truth. Gravity and velocity errors are the worst over
// the window's states, while the bias errors are taken at its last image.
struct Attempt {
  double accepted_at = 0.0;  // s since the start of the sequence
  double gravity_deg = 0.0, velocity = 0.0;
  double scale = 1.0;
  bool scale_observed = false;  // at least 10 cm of travel in the window
  double gyro_bias_error = 0.0, accel_bias_error = 0.0;
  // The distance of the calibration's default biases from the true ones at the same instant: the
  // yardstick that the estimated biases must not exceed on average.
  double gyro_bias_truth = 0.0, accel_bias_truth = 0.0;  // the calibration's errors
};

// Feeds one sequence frame by frame; every accepted window is evaluated, and with `keep_going`
// the initialiser is reset and tried again on the following frames.
std::vector<Attempt> RunSequence(const testing_vio::MotionTrackEmulatorOptions& options, bool keep_going) {
  const testing_vio::MotionTrackEmulator emulator(options);
  std::unique_ptr<VioInitializer> vio = CreateVioInitializer(
      CreateInitializationConfigFromFlags(), emulator.calibration_provider(), {0});
  std::vector<Attempt> attempts;
  ImuDeque buffer;
  // Not rewound when the initialiser is reset, so a sample enters the buffer once and time runs on
  // across attempts.
  size_t next_sample = 0;
  for (size_t i = 0; i < emulator.frame_times().size(); ++i) {
    const double t = emulator.frame_times()[i];
    // Samples up to 10 ms past the frame go in first, so that the buffer can reach beyond the
    // image time when the frame is added.
    while (next_sample < emulator.imu().size() && emulator.imu()[next_sample].timestamp <= t + 0.01) {
      buffer.push_back(emulator.imu()[next_sample++]);
    }
    while (buffer.size() > 400) buffer.pop_front();
    vio->AddFrame(emulator.Frame(i), buffer);
    // With bundle adjustment switched off in the config, the status is finished from construction;
    // nothing is then attempted and the run yields no windows.
    if (vio->status() == VioInitializer::kFinishedInitializing) continue;
    vio->TryInitialize(false);
    if (vio->status() != VioInitializer::kFinishedInitializing) continue;

    // The estimates can be read only while the status is finished, so the whole evaluation is done
    // before the Reset() below.
    const auto& states = vio->GetSlidingWindowStateEstimates();
    const auto& images = vio->processed_images();
    Attempt a;
    a.accepted_at = t - options.start_time_s;
    testing_vio::PositionVector estimated, truth;
    for (size_t k = 0; k < states.size(); ++k) {
      const double tk = images[k]->feature_measurements[0].timestamp;
      const testing_vio::TruthSample s = emulator.TruthAt(tk);
      const Eigen::Vector4d q = states[k].segment<4>(imu_integrator::kStateQ);
      a.gravity_deg = std::max(a.gravity_deg, testing_vio::GravityDirectionErrorDeg(q, s.I_q_G));
      a.velocity = std::max(a.velocity, testing_vio::BodyVelocityError(
                                            q, states[k].segment<3>(imu_integrator::kStateV),
                                            s.I_q_G, s.G_v_I));
      estimated.push_back(states[k].segment<3>(imu_integrator::kStateP));
      truth.push_back(s.G_p_I);
    }
    // The travel is measured on the true positions, so a wrong estimate cannot decide whether its
    // own scale counts. Below 10 cm the scale stays at 1.0 and Accumulate() leaves the window out
    // of the scale figures.
    a.scale_observed = testing_vio::Travel(truth) >= 0.1;
    if (a.scale_observed) a.scale = testing_vio::Sim3Scale(estimated, truth);
    const double t_last = images.back()->feature_measurements[0].timestamp;
    const imu_toolbox::LinearImuModel model = emulator.calibration_provider()->GetImuModel(100);
    a.gyro_bias_truth = (model.default_gyro_bias() - emulator.GyroBiasAt(t_last)).norm();
    a.accel_bias_truth = (model.default_accel_bias() - emulator.AccelBiasAt(t_last)).norm();
    a.gyro_bias_error =
        (states.back().segment<3>(imu_integrator::kStateBg) - emulator.GyroBiasAt(t_last)).norm();
    a.accel_bias_error =
        (states.back().segment<3>(imu_integrator::kStateBa) - emulator.AccelBiasAt(t_last)).norm();
    attempts.push_back(a);
    if (getenv("VIO_MC_VERBOSE")) {
      std::printf("seed %llu at %.2f s: gravity %.3f deg velocity %.3f scale %.3f travel %.3f\n",
                  static_cast<unsigned long long>(options.seed), a.accepted_at, a.gravity_deg,
                  a.velocity, a.scale, testing_vio::Travel(truth));
    }
    // Without keep_going a run holds at most one attempt; with it the next window is built from
    // the frames after this one.
    if (!keep_going) break;
    vio->Reset();
  }
  return attempts;
}

// The summary of one scenario. The mean_ fields hold running sums until Accumulate() divides them
// by `accepted`.
struct Row {
  int seeds = 0, started = 0, accepted = 0;
  double worst_gravity = 0, worst_velocity = 0, worst_scale = 0;
  double mean_gyro_error = 0, mean_accel_error = 0, mean_gyro_truth = 0, mean_accel_truth = 0;
  int scale_windows = 0;
  int scale_within_10_percent = 0;
};

void Print(const char* name, const Row& r) {
  std::printf("%-22s seeds %2d  started %2d  accepted %3d  gravity <= %.3f deg  velocity <= %.3f m/s"
              "  |scale-1| <= %.3f (%d of %d windows within 10%%)  gyro bias err %.4f (calibration %.4f) rad/s"
              "  accel bias err %.3f (calibration %.3f) m/s^2\n",
              name, r.seeds, r.started, r.accepted, r.worst_gravity, r.worst_velocity, r.worst_scale,
              r.scale_within_10_percent, r.scale_windows, r.mean_gyro_error, r.mean_gyro_truth, r.mean_accel_error,
              r.mean_accel_truth);
}

// Folds the runs of a scenario into one row. The deadline bears on `started` alone: with a
// deadline of 4.0 s, a run whose first window comes at 4.3 s is not counted as started, yet its
// errors still enter the worst and mean figures.
Row Accumulate(const std::vector<std::vector<Attempt>>& runs, double deadline) {
  Row r;
  for (const auto& attempts : runs) {
    ++r.seeds;
    if (!attempts.empty() && attempts.front().accepted_at <= deadline) ++r.started;
    for (const Attempt& a : attempts) {
      ++r.accepted;
      r.worst_gravity = std::max(r.worst_gravity, a.gravity_deg);
      r.worst_velocity = std::max(r.worst_velocity, a.velocity);
      if (a.scale_observed) {
        ++r.scale_windows;
        r.worst_scale = std::max(r.worst_scale, std::abs(a.scale - 1.0));
        if (std::abs(a.scale - 1.0) <= 0.1) ++r.scale_within_10_percent;
      }
      r.mean_gyro_error += a.gyro_bias_error;
      r.mean_accel_error += a.accel_bias_error;
      r.mean_gyro_truth += a.gyro_bias_truth;
      r.mean_accel_truth += a.accel_bias_truth;
    }
  }
  // With no accepted window the sums stay zero instead of becoming 0/0, whose NaN would fail the
  // comparisons in the tests.
  if (r.accepted > 0) {
    r.mean_gyro_error /= r.accepted;
    r.mean_accel_error /= r.accepted;
    r.mean_gyro_truth /= r.accepted;
    r.mean_accel_truth /= r.accepted;
  }
  return r;
}

// One inner vector per seed, kept even when it is empty, so that Accumulate() can count the runs
// that did not start.
std::vector<std::vector<Attempt>> RunSeeds(testing_vio::Motion motion, double duration,
                                           bool keep_going) {
  std::vector<std::vector<Attempt>> runs;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    testing_vio::MotionTrackEmulatorOptions options;
    options.seed = static_cast<uint64_t>(seed);
    options.motion = motion;
    options.duration_s = duration;
    options.camera_rate_hz = kFeatureFrameRate;
    runs.push_back(RunSequence(options, keep_going));
  }
  return runs;
}

TEST(VioInitializerMonteCarlo, StartsFromRestAndInMotion) {
  const struct {
    const char* name;
    testing_vio::Motion motion;
    double duration, deadline;  // deadline: s after the start by which it must have started
  } scenarios[] = {
      {"from rest", testing_vio::Motion::kRestThenHandHeld, 5.0, 4.0},
      {"in motion", testing_vio::Motion::kHandHeld, 3.0, 2.05},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    const std::vector<std::vector<Attempt>> runs = RunSeeds(s.motion, s.duration, false);
    const Row r = Accumulate(runs, s.deadline);
    Print(s.name, r);
    // Nine tenths of the seeds, rounded up: (20 * 9 + 9) / 10 = 18. With 15 seeds it would be 144
    // / 10 = 14.
    EXPECT_GE(r.started, (kSeeds * 9 + 9) / 10);
    EXPECT_LE(r.worst_gravity, 1.0);
    EXPECT_LE(r.worst_velocity, 0.1);
    // Scale over about a second of hand-held motion is the weakest figure: a window's 20 cm of
    // travel against 0.8 px noise. At least 90 % of the windows must be within 10 %.
    EXPECT_GE(r.scale_within_10_percent * 10, r.scale_windows * 9);
    // The estimated biases must on average be no further from the truth than the calibration's, or
    // the adjustment would gain nothing over the defaults.
    EXPECT_LE(r.mean_gyro_error, r.mean_gyro_truth);
    EXPECT_LE(r.mean_accel_error, r.mean_accel_truth);
  }
}

// Not starting is acceptable for these motions: with no window accepted the worst errors are zero
// and the limits hold. What is checked is that a window which is accepted has good gravity and
// velocity.
TEST(VioInitializerMonteCarlo, DegenerateMotion) {
  const struct {
    const char* name;
    testing_vio::Motion motion;
    bool asserted;
  } scenarios[] = {
      {"at rest", testing_vio::Motion::kAtRest, true},
      {"pure rotation", testing_vio::Motion::kPureRotation, true},
      {"constant velocity", testing_vio::Motion::kConstantVelocity, false},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    const std::vector<std::vector<Attempt>> runs = RunSeeds(s.motion, 3.0, true);
    // A deadline no sequence reaches, so a run with an accepted window counts as started whenever
    // that came.
    const Row r = Accumulate(runs, 1e9);
    Print(s.name, r);
    if (s.asserted) {
      EXPECT_LE(r.worst_gravity, 2.0);
      EXPECT_LE(r.worst_velocity, 0.1);
    }
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
