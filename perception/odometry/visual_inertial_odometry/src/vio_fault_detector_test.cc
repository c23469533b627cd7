#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_fault_detector.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_status_monitor.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

constexpr int kWarning = 5;
constexpr int kError = 6;
constexpr double kDt = 0.033;  // frame period: keeps every limit off a multiple of it
constexpr double kDegToRad = M_PI / 180.0;

std::shared_ptr<const calibration_provider::CalibrationProvider> ProviderWithIntrinsics() {
  brenvik::QuarloCalibrationConfig<double> calibration =
      SyntheticCalibrationProvider()->GetQuarloCalibrationConfigCopy();
  calibration.id_to_imu[brenvik::kImuId].set_gyro_scale(Eigen::Vector3d(1.01, 0.99, 1.0));
  return std::make_shared<calibration_provider::CalibrationProvider>("", calibration);
}

// One frame as the detector sees it: by default fast, well tracked and well updated.
struct Frame {
  Frame() : tracks(1) {
    generic::GenerateUniqueId(&status.state.frame_id);
    tracks.feature_measurements[0].id = status.state.frame_id;
    tracks.feature_measurements[0].feature_ids.assign(100, 0);
    status.num_features = 100;
    status.num_inlier_matches = 80;
    tracks.statistics.num_inlier_matches = 80;
    status.num_temporal_bundles = 30;
    status.state.position.setZero();
    SetVelocity(Eigen::Vector3d(1.0, 0.0, 0.0));
    // The clones move along x: the RANSAC translation agrees.
    SetRansacAngleDeg(0.0);
    imu.resize(6);
    for (auto& m : imu) m.accel.measurement << 0.0, 0.0, 9.8;
  }
  void SetVelocity(const Eigen::Vector3d& v) {
    status.state.imu_biases_and_velocity.segment<3>(3) = v;
  }
  void SetRansacAngleDeg(double deg) {
    tracks.statistics.camera_motions[0] = geometry_toolbox::TypedTransformation<double>(
        Eigen::Vector4d(0, 0, 0, 1),
        Eigen::Vector3d(std::cos(deg * kDegToRad), std::sin(deg * kDegToRad), 0.0));
  }

  engine_data::VioStatus status;
  engine_data::FeatureTracksAndIMUMeasurements tracks;
  engine_data::ImuMeasurementVector imu;
};

// Three clones along world x, 0.1 m apart, with identity extrinsics, and ten landmarks in use
// `depth` metres in front of the newest camera, near its optical axis. The cameras look along
// world z, or with `view_along_x` along world x (turned about y).
std::unique_ptr<engine_data::VioState> Window(double depth = 2.0, bool view_along_x = false) {
  auto state = std::make_unique<engine_data::VioState>(false, 0.0);
  Eigen::Matrix<double, 3, 4> G_T_I = Eigen::Matrix<double, 3, 4>::Zero();
  G_T_I.leftCols<3>() =
      view_along_x ? Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitY()).toRotationMatrix()
                   : Eigen::Matrix3d::Identity();
  const Eigen::Vector4d orientation = geometry_toolbox::QuaternionInverse(
      geometry_toolbox::TypedTransformation<double>(G_T_I).quaternion());
  for (int i = 0; i < 3; ++i) {
    engine_data::KeyframeState keyframe;
    keyframe.orientation = orientation;
    keyframe.position = Eigen::Vector3d(0.1 * i, 0.0, 0.0);
    generic::GenerateUniqueId(&keyframe.frame_id);
    EXPECT_TRUE(state->keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  }
  for (int i = 0; depth > 0.0 && i < 10; ++i) {
    engine_data::LandmarkState landmark;
    landmark.is_inverse_depth = true;
    landmark.alpha = 0.01 * i;
    landmark.rho = 1.0 / depth;
    landmark.anchor_keyframe_id = state->keyframes.newest().frame_id;
    landmark.waiting.set(0);
    EXPECT_TRUE(state->landmarks.AddNewBlock(landmark, Eigen::Matrix3d::Identity()));
  }
  return state;
}

class FaultDetectorTest : public ::testing::Test {
 protected:
  FaultDetectorConfig config_ = CreateFaultDetectorConfigFromFlags();
  std::unique_ptr<engine_data::VioState> state_ = Window();
};

// Feeds frames every kDt; the first is a healthy one (its dt is 0), then `bad` frames. Returns the
// time the bad condition had lasted (frames with a time step, the faulting one included) when
// the fault fired, or -1.
double TimeToFault(VioFaultDetector* detector, const engine_data::VioState& state,
                   const std::function<void(Frame*)>& bad, FaultResetVector* reset,
                   std::string* first_log = nullptr) {
  FaultResetVector resets;
  Frame first;
  first.status.state.timestamp = 0.0;
  EXPECT_FALSE(detector->DetectFaults(first.status, state, first.imu, first.tracks, &resets));
  for (int k = 1; k < 200; ++k) {
    Frame frame;
    frame.status.state.timestamp = k * kDt;
    bad(&frame);
    if (detector->DetectFaults(frame.status, state, frame.imu, frame.tracks, reset)) {
      return k * kDt;
    }
    EXPECT_TRUE(detector->bad_frame()) << k;
  }
  (void)first_log;
  return -1.0;
}

TEST_F(FaultDetectorTest, SustainedConditionsFaultAfterTheirDurations) {
  const auto inconsistent = [](Frame* f) { f->SetRansacAngleDeg(60.0); };
  const auto gyro_bias = [](Frame* f) {
    f->status.state.imu_biases_and_velocity(0) = 9.0 * kDegToRad;
  };
  const auto no_inliers = [](Frame* f) {
    f->status.num_inlier_matches = 10;
    f->SetVelocity(Eigen::Vector3d::Zero());
  };
  const auto saturated = [](Frame* f) {
    f->imu[3].gyro.measurement << 0.0, 35.0, 0.0;
    f->SetVelocity(Eigen::Vector3d::Zero());
  };
  const auto no_vision = [](Frame* f) { f->status.temporal_update_succeeded = false; };
  // Well-tracked images that see no translation while the state runs at 1 m/s.
  const auto degenerate = [](Frame* f) {
    f->tracks.statistics.camera_motions[0] = geometry_toolbox::TypedTransformation<double>();
  };
  const auto nan_velocity = [](Frame* f) { f->SetVelocity(Eigen::Vector3d::Constant(NAN)); };
  struct Case {
    const char* name;
    bool intrinsics;
    std::function<void(Frame*)> bad;
    // The condition's limit; `tested_before` when the check compares the duration before
    // adding the frame's step (then the fault comes one frame later).
    double limit;
    bool tested_before;
    FaultResetVector resets;
    const char* warning;
  };
  const Case cases[] = {
      {"inconsistent, intrinsics", true, inconsistent, 0.35, false, {{4, false}},
       "Fault: VIO and Ransac results are not consistent."},
      {"inconsistent, no intrinsics", false, inconsistent, 0.45, false, {{4, false}},
       "Fault: VIO and Ransac results are not consistent."},
      {"gyro bias 9 deg/s", false, gyro_bias, 0.8 + 1e-9, false, {{0, false}}, nullptr},
      {"lack of visual measurements", false, no_inliers, 1.0, true, {{1, false}},
       "Fault: Lack of valid visual measurements."},
      {"saturated IMU", false, saturated, 0.38, true, {}, "Fault: Lack of valid IMU measurements."},
      {"no vision constraints", false, no_vision, 1.5, false, {{3, false}}, nullptr},
      {"degenerate RANSAC while fast", false, degenerate, 0.45, false, {{4, false}},
       "Fault: VIO and Ransac results are not consistent."},
      {"non-finite velocity", false, nan_velocity, 0.8 + 1e-9, false, {{0, false}}, nullptr},
  };
  const auto plain = SyntheticCalibrationProvider();
  const auto with_intrinsics = ProviderWithIntrinsics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VioFaultDetector detector(c.intrinsics ? with_intrinsics : plain, config_);
    ASSERT_EQ(detector.imu_has_intrinsics(), c.intrinsics);
    android_stand_in::ScopedLogCapture capture;
    FaultResetVector resets;
    const double t = TimeToFault(&detector, *state_, c.bad, &resets);
    const double earliest = c.limit + (c.tested_before ? kDt : 0.0);
    EXPECT_GE(t, earliest);
    EXPECT_LT(t, earliest + kDt);
    EXPECT_EQ(resets, c.resets);
    if (c.warning != nullptr) {
      EXPECT_TRUE(testing::LoggedExactly(&capture, kWarning, c.warning));
    }
  }
}

TEST_F(FaultDetectorTest, GyroBiasLogsInDegreesAndFaultsWithTypeZero) {
  VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
  android_stand_in::ScopedLogCapture capture;
  FaultResetVector resets;
  TimeToFault(&detector, *state_,
              [](Frame* f) { f->status.state.imu_biases_and_velocity(0) = 9.0 * kDegToRad; },
              &resets);
  EXPECT_TRUE(capture.Contains(4, "Gyro bias is too large. Current estimated gyro bias 9"));
  EXPECT_TRUE(capture.Contains(kWarning, "Successive time duration for bad biases and motion "));
}

TEST_F(FaultDetectorTest, TimeStepsAndAngleFolding) {
  VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
  FaultResetVector resets;
  // The first call has no step: even a frame bad in every way cannot grow a duration.
  Frame bad;
  bad.status.state.timestamp = 10.0;
  bad.status.num_inlier_matches = 0;
  bad.status.state.imu_biases_and_velocity(0) = 0.5;
  bad.imu[0].accel.measurement << 50.0, 0.0, 0.0;
  EXPECT_FALSE(detector.DetectFaults(bad.status, *state_, bad.imu, bad.tracks, &resets));
  EXPECT_EQ(detector.dt(), 0.0);

  // A 1 s gap counts 0.18 s.
  Frame good;
  good.status.state.timestamp = 11.0;
  EXPECT_FALSE(detector.DetectFaults(good.status, *state_, good.imu, good.tracks, &resets));
  EXPECT_DOUBLE_EQ(detector.dt(), 0.18);
  EXPECT_FALSE(detector.bad_frame());

  // 170 degrees between the translations counts as 10: consistent; 30 is not (limit 25 when fast).
  const struct {
    double angle;
    bool bad;
  } angles[] = {{170.0, false}, {30.0, true}, {10.0, false}, {150.0, true}};
  double t = 11.0;
  for (const auto& a : angles) {
    SCOPED_TRACE(a.angle);
    Frame frame;
    frame.status.state.timestamp = (t += kDt);
    frame.SetRansacAngleDeg(a.angle);
    detector.DetectFaults(frame.status, *state_, frame.imu, frame.tracks, &resets);
    EXPECT_EQ(detector.bad_frame(), a.bad);
  }
  // Below 0.5 m/s the directions are not compared.
  Frame slow;
  slow.status.state.timestamp = (t += kDt);
  slow.SetVelocity(Eigen::Vector3d(0.4, 0.0, 0.0));
  slow.SetRansacAngleDeg(90.0);
  detector.DetectFaults(slow.status, *state_, slow.imu, slow.tracks, &resets);
  EXPECT_FALSE(detector.bad_frame());
}

// Degeneracy counts against the odometry only when the images were well tracked and the claimed
// velocity would have moved the landmarks in the image by a few pixels: a near scene passed
// sideways, not a far one, nor one approached along the view; the log line comes either way.
TEST_F(FaultDetectorTest, DegeneracyCountsOnlyWhereTheClaimedStepMovesTheImage) {
  const struct {
    int inliers;
    double depth;  // m; 0: no landmark in use
    bool view_along_x;
    Eigen::Vector3d velocity;  // world frame, m/s
    bool bad;
  } cases[] = {
      {80, 2.0, false, Eigen::Vector3d::UnitX(), true},
      {30, 2.0, false, Eigen::Vector3d::UnitX(), false},
      {80, 60.0, false, Eigen::Vector3d::UnitX(), false},
      {80, 0.0, false, Eigen::Vector3d::UnitX(), false},
      {80, 2.0, false, Eigen::Vector3d::UnitZ(), false},
      {80, 2.0, true, Eigen::Vector3d::UnitX(), false},
      {80, 2.0, true, Eigen::Vector3d::UnitZ(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inliers << " " << c.depth << " " << c.view_along_x << " "
                                    << c.velocity.transpose());
    state_ = Window(c.depth, c.view_along_x);
    VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
    FaultResetVector resets;
    Frame first;
    detector.DetectFaults(first.status, *state_, first.imu, first.tracks, &resets);
    android_stand_in::ScopedLogCapture capture;
    Frame frame;
    frame.status.state.timestamp = kDt;
    frame.SetVelocity(c.velocity);
    frame.status.num_inlier_matches = c.inliers;
    frame.tracks.statistics.num_inlier_matches = c.inliers;
    frame.tracks.statistics.camera_motions[0] = geometry_toolbox::TypedTransformation<double>();
    EXPECT_FALSE(detector.DetectFaults(frame.status, *state_, frame.imu, frame.tracks, &resets));
    EXPECT_EQ(detector.bad_frame(), c.bad);
    EXPECT_TRUE(capture.Contains(kWarning, "VIO is moving fast with velocity (m/s): 1 but ransac "
                                           "fails provide valid frame to frame translation by "
                                           "reporting degeneracy."));
  }
}

// States that a sensor glitch can produce: none reaches a fatal check, each ends in a fault.
TEST_F(FaultDetectorTest, NonFiniteOrMotionlessStatesFaultWithoutAbort) {
  const auto still_window = [] {
    auto state = Window();
    const int newest = state->keyframes.newest_index();
    for (int i = 0; i < 3; ++i) state->keyframes[newest - i].position.setZero();
    return state;
  };
  const auto nan_window = [] {
    auto state = Window();
    state->keyframes.newest().position.x() = NAN;
    return state;
  };
  const struct {
    const char* name;
    std::function<std::unique_ptr<engine_data::VioState>()> state;
    std::function<void(Frame*)> frame;
  } cases[] = {
      {"window that stood still", still_window, [](Frame*) {}},
      {"non-finite clone", nan_window, [](Frame*) {}},
      {"infinite velocity", [] { return Window(); },
       [](Frame* f) { f->SetVelocity(Eigen::Vector3d(INFINITY, 0.0, 0.0)); }},
      {"non-finite RANSAC translation", [] { return Window(); },
       [](Frame* f) {
         f->tracks.statistics.camera_motions[0] = geometry_toolbox::TypedTransformation<double>(
             Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(NAN, 0.0, 0.0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
    const std::unique_ptr<engine_data::VioState> state = c.state();
    FaultResetVector resets;
    EXPECT_GT(TimeToFault(&detector, *state, c.frame, &resets), 0.0);
  }
}

TEST_F(FaultDetectorTest, OneSaturatedSampleMakesTheFrameBadOnly) {
  VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
  FaultResetVector resets;
  Frame first;
  detector.DetectFaults(first.status, *state_, first.imu, first.tracks, &resets);
  Frame frame;
  frame.status.state.timestamp = kDt;
  frame.imu[2].accel.measurement << 0.0, 39.0, 0.0;
  EXPECT_FALSE(detector.DetectFaults(frame.status, *state_, frame.imu, frame.tracks, &resets));
  EXPECT_TRUE(detector.bad_frame());
  EXPECT_EQ(detector.healthy_duration(), 0.0);
  // Good samples for more than 0.25 s clear it.
  for (int k = 2; k < 12; ++k) {
    Frame next;
    next.status.state.timestamp = k * kDt;
    detector.DetectFaults(next.status, *state_, next.imu, next.tracks, &resets);
  }
  EXPECT_FALSE(detector.bad_frame());
  EXPECT_GT(detector.healthy_duration(), 0.0);
}

TEST_F(FaultDetectorTest, RecoveryReadiness) {
  VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
  const struct {
    int inliers;
    double gyro;
    bool ready;
  } cases[] = {{39, 0.0, false}, {40, 0.0, true}, {40, 4.8, false}, {40, 4.7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inliers);
    Frame frame;
    frame.status.num_features = 60;
    frame.status.num_inlier_matches = c.inliers;
    frame.imu[1].gyro.measurement << c.gyro, 0.0, 0.0;
    android_stand_in::ScopedLogCapture capture;
    FaultResetVector resets;
    EXPECT_EQ(detector.CheckRecoveryReadiness(frame.status, frame.imu, &resets), c.ready);
    if (c.ready) {
      EXPECT_EQ(resets, (FaultResetVector{{1, true}, {2, true}, {0, true}}));
      EXPECT_TRUE(testing::LoggedExactly(
          &capture, 4, "IMU and camera data quality are qualified for VIO recovery."));
    } else {
      EXPECT_TRUE(resets.empty());
    }
  }
}

// The visual updates' innovations over the last second against the chi-square bound of their
// degrees of freedom, whatever the speed.
TEST_F(FaultDetectorTest, InnovationsBeyondTheirChiSquareBoundFault) {
  const struct {
    const char* name;
    double nis_per_dof;  // of every frame's 50 rows
    int dof;
    double speed;  // m/s
    bool fault;
  } cases[] = {
      {"consistent", 1.0, 50, 1.0, false},
      {"10 % high: within the bound", 1.1, 50, 1.0, false},
      {"twice too large", 2.0, 50, 1.0, true},
      {"twice too large at rest", 2.0, 50, 0.0, true},
      {"a third too large", 1.35, 50, 0.1, true},
      {"not a number", NAN, 50, 1.0, true},
      {"too few rows to judge", 5.0, 0, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VioFaultDetector detector(SyntheticCalibrationProvider(), config_);
    android_stand_in::ScopedLogCapture capture;
    FaultResetVector resets;
    double fault_time = -1.0;
    for (int k = 0; k < 100 && fault_time < 0.0; ++k) {
      Frame frame;
      frame.status.state.timestamp = k * kDt;
      frame.SetVelocity(Eigen::Vector3d(c.speed, 0.0, 0.0));
      frame.status.visual_innovation_dof = c.dof;
      frame.status.visual_innovation_nis = c.nis_per_dof * c.dof;
      if (detector.DetectFaults(frame.status, *state_, frame.imu, frame.tracks, &resets)) {
        fault_time = k * kDt;
      }
    }
    if (!c.fault) {
      EXPECT_LT(fault_time, 0.0);
      continue;
    }
    // Judged once half a second of updates is in, within the first second.
    EXPECT_GE(fault_time, 0.5);
    EXPECT_LT(fault_time, 1.0 + kDt);
    EXPECT_EQ(resets, (FaultResetVector{{5, false}}));
    EXPECT_TRUE(capture.Contains(
        kWarning, "Fault: visual innovations inconsistent with the filter's covariance: NIS "));
  }
}

class StatusMonitorTest : public FaultDetectorTest {
 protected:
  // One frame through the monitor; returns whether a reset should be tried.
  bool Step(VioStatusMonitor* monitor, Frame* frame, bool external = false) {
    frame->status.state.timestamp = (time_ += kDt);
    bool filter_reset = false;
    monitor->Update(external, frame->imu, frame->tracks, *state_, &frame->status, &filter_reset);
    EXPECT_EQ(frame->status.running_state, monitor->running_state());
    return filter_reset;
  }
  double time_ = 0.0;
};

// A start is reported running only after its probation of good frames.
TEST_F(StatusMonitorTest, RunningStateThroughFaultAndReset) {
  const double probation =
      config_.time_duration_of_good_poses_to_report_vio_running_status.value();
  ASSERT_GT(probation, 0.0);
  VioStatusMonitor monitor(SyntheticCalibrationProvider(), config_, 1);
  EXPECT_EQ(monitor.running_state(), 0);
  Frame good;
  good.status.state.position << 1.0, 2.0, 3.0;
  // The first frame has no time step; the next ones count until the probation is served.
  const int probation_frames = static_cast<int>(std::ceil(probation / kDt));
  for (int k = 0; k < probation_frames; ++k) {
    EXPECT_FALSE(Step(&monitor, &good));
    EXPECT_EQ(monitor.running_state(), 0) << k;
    EXPECT_FALSE(monitor.has_last_good_frame());
  }
  EXPECT_FALSE(Step(&monitor, &good));
  EXPECT_EQ(monitor.running_state(), 1);
  EXPECT_TRUE(monitor.has_last_good_frame());
  EXPECT_EQ(monitor.last_good_frame_id(), good.status.state.frame_id);
  EXPECT_EQ(good.status.last_good_pose.translation(), Eigen::Vector3d(1.0, 2.0, 3.0));

  // Lost tracks for over a second: fault, and no good frame is recorded while in it.
  android_stand_in::ScopedLogCapture capture;
  int frames = 0;
  Frame lost;
  do {
    lost = Frame();
    lost.status.num_inlier_matches = 0;
    lost.SetVelocity(Eigen::Vector3d::Zero());
    EXPECT_FALSE(Step(&monitor, &lost));
  } while (monitor.running_state() == 1 && ++frames < 100);
  EXPECT_EQ(monitor.running_state(), 2);
  EXPECT_TRUE(capture.Contains(kWarning, "VIO is at fault conditions, wait for reset."));
  EXPECT_EQ(lost.status.reset_type, std::vector<int>{1});
  EXPECT_EQ(lost.status.last_good_frame_id, good.status.state.frame_id);

  // Good data again: ready for a reset at once.
  Frame recovered;
  EXPECT_TRUE(Step(&monitor, &recovered));
  EXPECT_EQ(recovered.status.reset_type, (std::vector<int>{1, 2, 0}));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kWarning, "VIO receives reasonable visual and inertial data, try to reset now."));
  EXPECT_TRUE(testing::LoggedExactly(&capture, 4, "Resetting with last good frame."));
  EXPECT_EQ(monitor.last_good_frame_id(), good.status.state.frame_id);

  monitor.Reset();
  EXPECT_EQ(monitor.running_state(), 3);
  Frame again;
  for (int k = 0; k < probation_frames; ++k) {
    EXPECT_FALSE(Step(&monitor, &again));
    EXPECT_EQ(monitor.running_state(), 3) << k;
  }
  EXPECT_FALSE(Step(&monitor, &again));
  EXPECT_EQ(monitor.running_state(), 1);
  EXPECT_EQ(monitor.last_good_frame_id(), again.status.state.frame_id);
  monitor.Reset();
  EXPECT_EQ(monitor.running_state(), 0);
}

// A start whose innovations run off within its probation is never reported running.
TEST_F(StatusMonitorTest, StartRejectedWithinItsProbationIsNeverRunning) {
  VioStatusMonitor monitor(SyntheticCalibrationProvider(), config_, 1);
  for (int k = 0; k < 100 && monitor.running_state() == 0; ++k) {
    Frame frame;
    frame.status.visual_innovation_dof = 50;
    frame.status.visual_innovation_nis = 150.0;
    Step(&monitor, &frame);
    EXPECT_NE(monitor.running_state(), 1) << k;
  }
  EXPECT_EQ(monitor.running_state(), 2);
  EXPECT_FALSE(monitor.has_last_good_frame());
}

// A start at rest is shown at its first good update; the waiver lasts until the next reset, after
// which a start in motion serves the probation again.
TEST_F(StatusMonitorTest, StartAtRestIsShownAtItsFirstGoodUpdate) {
  VioStatusMonitor monitor(SyntheticCalibrationProvider(), config_, 1);
  monitor.StartedAtRest();
  Frame good;
  good.SetVelocity(Eigen::Vector3d::Zero());
  EXPECT_FALSE(Step(&monitor, &good));
  EXPECT_EQ(monitor.running_state(), 1);
  EXPECT_EQ(monitor.last_good_frame_id(), good.status.state.frame_id);

  monitor.Reset();
  for (int k = 0; k < 3; ++k) {
    Step(&monitor, &good);
    EXPECT_EQ(monitor.running_state(), 0) << k;
  }
}

TEST_F(StatusMonitorTest, ExternalResetSkipsFaultCheckButTestsReadiness) {
  VioStatusMonitor monitor(SyntheticCalibrationProvider(), config_, 1);
  Frame frame;
  EXPECT_TRUE(Step(&monitor, &frame, /*external=*/true));
  EXPECT_FALSE(monitor.has_last_good_frame());
  EXPECT_EQ(monitor.running_state(), 2);
}

TEST_F(StatusMonitorTest, MapUpdateFailuresAndSuccessRule) {
  VioStatusMonitor monitor(SyntheticCalibrationProvider(), config_, 1);
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(monitor.HandleMapUpdateResult(false));
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError, "Map update failed: 0/2"));
  EXPECT_TRUE(monitor.HandleMapUpdateResult(false));
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError, "Map update failed: 1/2"));
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError,
                                     "Too many map update failures, probably lost map tracking."
                                     "Re-evaluating vio to tarnel transformation."));
  EXPECT_TRUE(monitor.HandleMapUpdateResult(false));
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError, "Map update failed: 2/2"));
  EXPECT_FALSE(monitor.HandleMapUpdateResult(true));
  EXPECT_FALSE(monitor.HandleMapUpdateResult(false));

  const struct {
    int considered, used, frame_features;
    bool succeeded;
  } cases[] = {{10, 4, 0, false}, {10, 5, 0, true}, {20, 5, 0, false}, {0, 0, 6, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(monitor.MapUpdateSucceeded(c.considered, c.used, c.frame_features), c.succeeded)
        << c.considered << " " << c.used << " " << c.frame_features;
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
