// The odometry driven frame by frame over an emulated hand-held sequence, clean and with faults:
// no crash, every published number finite, and running again soon after the fault.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/generic/timer.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/data_manager.h"
#include "testing/motion_track_emulator.h"
#include "testing/trajectory_measures.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::FeatureTracksAndIMUMeasurements;

// Every scenario shares these six clean seconds, and the trajectory error is taken from them
// alone.
constexpr double kFaultStart = 6.0;  // s after the start of the sequence
// The longest fault, 1.5 s, ends at 7.5 s, which leaves 8.5 s of frames to recover in, well beyond
// the limit below.
constexpr double kDuration = 16.0;
constexpr double kRecoveryLimit = 3.0;  // s after the fault ends

enum class Fault { kNone, kImuGap, kFrozenCamera, kFastTurn, kTracksLost };

struct Scenario {
  const char* name;
  Fault fault;
  double fault_duration;  // s
};

struct RunResult {
  int published = 0;
  int resets = 0;
  bool all_finite = true;
  // Set once, by the first published frame at or after the fault's end that runs again. A run that
  // never recovers keeps -1 and fails the test's check for at least 0.
  double running_again_after = -1.0;  // s after the fault's end; -1: never
  int final_running_state = 0;
  double ate = 0.0;  // m, over the frames before the fault, aligned in yaw and translation
  int running_in_fault = 0;  // running statuses from the fault's start to 0.1 s after its end
  double last_good_when_lost = -1.0;  // the last good frame's time once lost after the start
};

// Plays the whole sequence through one manager. Each frame is copied, altered if the scenario's
// fault covers its time, processed, and then folded into the result. The turn is the one fault
// made by the emulator's motion; the others are edits of the messages.
RunResult RunScenario(const Scenario& scenario) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.duration_s = kDuration;
  // The motion is settled when the emulator is built, so the turn has to be in the options before
  // that.
  if (scenario.fault == Fault::kFastTurn) {
    options.fast_turn_start_s = kFaultStart;
    options.fast_turn_s = scenario.fault_duration;
  }
  const testing_vio::MotionTrackEmulator emulator(options);
  VioConfig config = CreateVioConfigFromFlags();
  config.skip_frames_when_behind = true;
  config.use_landmark_triangulator = true;
  DataManager manager(config, emulator.calibration_provider(), {0});
  int64_t now_ns = 0;
  // The lambda reads the local variable that the loop sets to each frame's creation time. Every
  // frame therefore has age zero, and slow test runs cannot trigger the backlog skipping enabled
  // above.
  manager.SetClockForTesting([&now_ns] { return now_ns; });

  const double t0 = options.start_time_s;
  const double fault_begin = t0 + kFaultStart;
  const double fault_end = fault_begin + scenario.fault_duration;
  std::shared_ptr<const FeatureTracksAndIMUMeasurements> frozen;
  RunResult result;
  testing_odometry::PositionVector estimated, truth;
  // Index 0 is left out because the manager does not process it.
  for (size_t i = 1; i < emulator.frame_times().size(); ++i) {
    const double t = emulator.frame_times()[i];
    auto frame = std::make_shared<FeatureTracksAndIMUMeasurements>(*emulator.Frame(i));
    // Copying a message copies just the pointer to its samples, so the kept samples go into a new
    // vector instead of being erased from the shared one.
    auto samples = std::make_shared<engine_data::ImuMeasurementVector>();
    for (const engine_data::ImuMeasurement& m : *frame->imu_measurements) {
      // The hole is half-open: with a 0.5 s gap, samples from 6.0 s up to but not including 6.5 s
      // are removed.
      const bool removed = scenario.fault == Fault::kImuGap && m.timestamp >= fault_begin &&
                           m.timestamp < fault_end;
      if (!removed) samples->push_back(m);
    }
    frame->imu_measurements = samples;
    if (scenario.fault == Fault::kFrozenCamera && t >= fault_begin && t < fault_end) {
      // The camera repeats one image: its tracks, standing still.
      if (frozen == nullptr) frozen = emulator.Frame(i - 1);
      // The frozen image is the last frame before the fault, fetched once and copied for each
      // repeat.
      auto repeated = std::make_shared<FeatureTracksAndIMUMeasurements>(*frozen);
      for (size_t c = 0; c < repeated->feature_measurements.size(); ++c) {
        engine_data::FeatureMeasurements& f = repeated->feature_measurements[c];
        // The identity, index and time still advance, so the repeat is not refused as an already
        // seen frame. Equal current and previous measurements make every track stand still.
        f.id = frame->feature_measurements[c].id;
        f.frame_index = frame->feature_measurements[c].frame_index;
        f.timestamp = t;
        f.previous_measurements = f.measurements;
      }
      // The statistics have to agree with the standing tracks, since those copied from the frozen
      // frame describe real motion.
      repeated->statistics.camera_motions.assign(1, geometry_toolbox::TypedTransformation<double>());
      repeated->statistics.low_parallax = 1;
      repeated->statistics.zero_parallax = 1;
      repeated->imu_measurements = samples;
      frame = repeated;
    }
    if (scenario.fault == Fault::kTracksLost && t >= fault_begin && t < fault_end) {
      // The front end loses every track (a covered lens).
      auto lost = std::make_shared<FeatureTracksAndIMUMeasurements>(1);
      // Only the identity, index and time are filled in, so the frame arrives on schedule without
      // a track while the IMU samples keep flowing.
      lost->feature_measurements[0].id = frame->feature_measurements[0].id;
      lost->feature_measurements[0].frame_index = frame->feature_measurements[0].frame_index;
      lost->feature_measurements[0].timestamp = t;
      lost->imu_measurements = samples;
      frame = lost;
    }
    now_ns = generic::MonotonicClockNanos();
    frame->feature_measurements[0].creation_time_ns = now_ns;

    auto status = std::make_shared<engine_data::VioStatus>();
    auto landmarks = std::make_shared<engine_data::EstimatedLandmarks>();
    auto debug = std::make_shared<engine_data::VioDebugData>();
    if (!manager.ProcessFeatureTracksAndImu(frame, status.get(), landmarks.get(), debug.get())) {
      continue;
    }
    ++result.published;
    const engine_data::OdometryState& s = status->state;
    bool finite = s.position.allFinite() && s.orientation.allFinite() &&
                  s.imu_biases_and_velocity.allFinite() && std::isfinite(s.t_s) &&
                  std::isfinite(status->travelled_distance);
    for (const engine_data::EstimatedLandmark& l : landmarks->landmarks) {
      finite = finite && std::isfinite(l.position[0]) && std::isfinite(l.position[1]) &&
               std::isfinite(l.position[2]) && std::isfinite(l.quality);
    }
    // Reported for the first bad frame only, because the next line clears the flag that this
    // condition tests.
    if (!finite && result.all_finite) ADD_FAILURE() << scenario.name << ": not finite at " << t - t0;
    result.all_finite = result.all_finite && finite;
    // In the clean scenario the fault ends where it begins, so the first running frame from 6 s on
    // gives a value near zero.
    if (t >= fault_end && result.running_again_after < 0.0 && status->running_state == 1 &&
        status->initialization_state == 3) {
      result.running_again_after = t - fault_end;
    }
    result.final_running_state = status->running_state;
    // The extra 0.1 s is about three frames at 30 Hz, which brings the first frames after an IMU
    // hole into the count.
    if (t >= fault_begin && t < fault_end + 0.1 && status->running_state == 1) {
      ++result.running_in_fault;
    }
    // Keeps the value from the first frame that is not running; later ones may already report a
    // newer good frame.
    if (t >= fault_begin && result.last_good_when_lost < 0.0 && status->running_state != 1) {
      result.last_good_when_lost = status->last_good_timestamp;
    }
    // Stops at the first reset as well as at the fault, because a reset restarts the pose and
    // positions from two runs cannot share one alignment.
    if (t < fault_begin && status->initialization_state == 3 && status->running_state == 1 &&
        manager.num_filter_resets() == 0) {
      estimated.push_back(s.position);
      truth.push_back(emulator.TruthAt(t).G_p_I);
    }
  }
  result.resets = manager.num_filter_resets();
  if (!estimated.empty()) {
    result.ate = testing_odometry::AbsoluteTrajectoryError(estimated, truth, /*align=*/true);
  }
  return result;
}

TEST(DataManagerFaultTest, RecoversFromFaults) {
  const Scenario scenarios[] = {
      {"clean", Fault::kNone, 0.0},
      {"0.5 s of IMU removed", Fault::kImuGap, 0.5},
      {"camera frozen 1 s", Fault::kFrozenCamera, 1.0},
      {"0.5 s turn at 360 deg/s", Fault::kFastTurn, 0.5},
      {"tracks lost 1.5 s", Fault::kTracksLost, 1.5},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Opened for each scenario and before its manager exists, so the counted lines belong to this
    // run alone.
    android_stand_in::ScopedLogCapture capture;
    const RunResult r = RunScenario(scenario);
    int fault_lines = 0;
    for (const auto& e : capture.Entries()) {
      fault_lines += e.text.find("VIO is at fault conditions") != std::string::npos;
    }
    std::printf("%-26s published %d, faults %d, resets %d, running again after %.2f s, "
                "ATE %.3f m\n",
                scenario.name, r.published, fault_lines, r.resets, r.running_again_after, r.ate);
    EXPECT_TRUE(r.all_finite);
    // Sixteen seconds at 30 Hz are about 480 frames, so this leaves room for frames refused during
    // a fault and its recovery.
    EXPECT_GT(r.published, 300);
    EXPECT_GE(r.running_again_after, 0.0);
    EXPECT_LE(r.running_again_after, kRecoveryLimit);
    EXPECT_EQ(r.final_running_state, 1);
    EXPECT_LE(r.ate, 0.05);
    if (scenario.fault == Fault::kNone) EXPECT_EQ(r.resets, 0);
    if (scenario.fault == Fault::kImuGap) {
      // Nothing is integrated across the hole: the first frame after it is a fault of the input,
      // and the last good frame is from before the hole.
      EXPECT_TRUE(capture.Contains(5, "Fault: IMU samples missing."));
      EXPECT_EQ(r.running_in_fault, 0);
      EXPECT_GE(r.last_good_when_lost, 0.0);
      // The status carries absolute sequence time, so the emulator's start time is added to the
      // six seconds. RunScenario leaves that option at its default, which makes a fresh options
      // object give the same value.
      EXPECT_LT(r.last_good_when_lost, kFaultStart + testing_vio::MotionTrackEmulatorOptions().start_time_s);
      EXPECT_GE(r.resets, 1);
    }
    if (scenario.fault == Fault::kTracksLost) {
      // A second without valid tracks is a fault; the filter restarts once tracks return.
      EXPECT_GE(fault_lines, 1);
      EXPECT_TRUE(capture.Contains(5, "Fault: Lack of valid visual measurements."));
      EXPECT_GE(r.resets, 1);
    }
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
