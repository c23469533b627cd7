#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_filter_data_manager.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/synchronization/notification.h"
#include "android_stand_in/log_capture.h"
#include "perception/odometry/visual_inertial_odometry/testing/filter_run.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

using FramePtr = std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>;

constexpr int kLogWarning = 5;

const MotionTrackEmulator& Emulator() {
  static const auto* emulator = new MotionTrackEmulator(MotionTrackEmulatorOptions());
  return *emulator;
}

// The full filter on the DoG frames and the light data manager on the KLT frames of one
// emulated sequence; KLT and DoG frames share the numbering of the emulator's frames.
class LightFilterTest : public ::testing::Test {
 protected:
  // The window starts from the true states of frames 0 .. first_frame - 1.
  void Start(size_t first_frame) {
    filter_ = StartedFilter(Emulator(), first_frame, false, &start_);
    frames_ = start_.images;
    for (size_t k = first_frame; k < Emulator().frame_times().size(); ++k) {
      frames_.push_back(Emulator().Frame(k));
    }
    const size_t newest = first_frame - 1;
    const engine_data::KeyframeState& clone = filter_->vio_state().keyframes.newest();
    const testing_vio::TruthSample truth = Emulator().TruthAt(Emulator().frame_times()[newest]);
    gauge_ = testing_vio::GaugeOf(clone.orientation, clone.position, truth.I_q_G, truth.G_p_I);
  }

  // The full filter's step on frame k, reported to the light filter as the data manager does.
  // Frames skipped since the last full step hand their IMU samples on, as the data manager buffers
  // every message's samples: the filter sees the stream without holes.
  void FullUpdate(size_t k) {
    auto frame = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(*frames_[k]);
    auto samples = std::make_shared<engine_data::ImuMeasurementVector>();
    for (size_t n = last_full_ + 1; n <= k && last_full_ > 0; ++n) {
      if (frames_[n]->imu_measurements == nullptr) continue;
      samples->insert(samples->end(), frames_[n]->imu_measurements->begin(),
                      frames_[n]->imu_measurements->end());
    }
    if (last_full_ > 0) frame->imu_measurements = samples;
    last_full_ = k;
    start_.Process(filter_.get(), frame);
    light_.OnFilterUpdated(true, frames_[k]->feature_measurements[0].timestamp, static_cast<int>(k),
                           *filter_);
  }

  bool Klt(size_t k, engine_data::OdometryState* status) {
    return light_.ProcessTracks(frames_[k], status);
  }

  double PositionError(const Eigen::Vector3d& G_p_I, size_t k) const {
    return (G_p_I - gauge_.Position(Emulator().TruthAt(Emulator().frame_times()[k]).G_p_I)).norm();
  }

  double RotationError(const Eigen::Vector4d& I_q_G, size_t k) const {
    return testing_vio::RotationErrorDeg(
        I_q_G, gauge_.Orientation(Emulator().TruthAt(Emulator().frame_times()[k]).I_q_G));
  }

  std::unique_ptr<VisualInertialFilter> filter_;
  WindowStart start_;
  std::vector<FramePtr> frames_;
  size_t last_full_ = 0;  // the frame of the last full step (0: none yet)
  testing_vio::YawGauge gauge_;
  LightFilterDataManager light_;
};

TEST_F(LightFilterTest, KltFramesRunOnlyJustAfterASuccessfulFullUpdate) {
  Start(7);
  android_stand_in::ScopedLogCapture capture;
  engine_data::OdometryState status;
  // Before any full update: skipped without a word.
  EXPECT_FALSE(Klt(6, &status));
  EXPECT_TRUE(capture.Entries().empty());

  FullUpdate(7);
  struct Case {
    size_t frame;
    bool runs;
    const char* warning;
  };
  const Case cases[] = {
      {7, false,
       "Light filter tracks not processed because full filter is ahead of the current "
       "image."},
      {8, true, nullptr},
      {18, false, "Light filter tracks not processed because DOG is 11 frames behind"},
      {18, false, "Tracks not processed due to old or repeated frame"},
      {12, false, "Tracks not processed due to old or repeated frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    android_stand_in::ScopedLogCapture frame_capture;
    EXPECT_EQ(Klt(c.frame, &status), c.runs);
    if (c.warning != nullptr) {
      EXPECT_TRUE(testing::LoggedExactly(&frame_capture, kLogWarning, c.warning));
    }
    if (c.runs) {
      EXPECT_EQ(status.timestamp, Emulator().frame_times()[c.frame]);
      EXPECT_TRUE(status.position.allFinite());
      EXPECT_LT(PositionError(status.position, c.frame), 0.05);
    }
  }

  // A failed full update blocks the light filter until the next successful one.
  FullUpdate(19);
  light_.OnFilterUpdated(false, Emulator().frame_times()[19], 19, *filter_);
  EXPECT_FALSE(Klt(20, &status));
}

// Full updates on every third frame, KLT frames on all: the light poses between full updates are
// about as good as the full filter's, and the full filter never sees the light filter's work.
TEST_F(LightFilterTest, LightPosesTrackTheTruthAndLeaveTheFullFilterAlone) {
  Start(7);
  double full_sum = 0.0;
  double light_sum = 0.0;
  double full_rotation_sum = 0.0;
  double light_rotation_sum = 0.0;
  int full_count = 0;
  int light_count = 0;
  const size_t end = frames_.size() - 1;
  for (size_t k = 7; k + 2 < end; k += 3) {
    FullUpdate(k);
    const engine_data::KeyframeState& newest = filter_->vio_state().keyframes.newest();
    full_sum += std::pow(PositionError(newest.position, k), 2);
    full_rotation_sum += std::pow(RotationError(newest.orientation, k), 2);
    ++full_count;
    const engine_data::VioState before = filter_->vio_state();
    for (size_t n = k; n < k + 3; ++n) {
      engine_data::OdometryState status;
      if (!Klt(n, &status)) continue;
      ASSERT_TRUE(status.position.allFinite());
      ASSERT_TRUE(status.orientation.allFinite());
      // The status holds world-from-IMU.
      light_rotation_sum +=
          std::pow(RotationError(geometry_toolbox::QuaternionInverse(status.orientation), n), 2);
      light_sum += std::pow(PositionError(status.position, n), 2);
      ++light_count;
    }
    const engine_data::VioState& after = filter_->vio_state();
    ASSERT_EQ(*after.covariance, *before.covariance);
    ASSERT_EQ(after.keyframes.newest().position, before.keyframes.newest().position);
    ASSERT_EQ(after.inertial_state.velocity, before.inertial_state.velocity);
  }
  ASSERT_GT(light_count, 40);
  const double full_rms = std::sqrt(full_sum / full_count);
  const double light_rms = std::sqrt(light_sum / light_count);
  RecordProperty("full_rms_m", std::to_string(full_rms));
  RecordProperty("light_rms_m", std::to_string(light_rms));
  EXPECT_LT(light_rms, full_rms + 0.01) << "full " << full_rms;
  const double full_rotation_rms = std::sqrt(full_rotation_sum / full_count);
  const double light_rotation_rms = std::sqrt(light_rotation_sum / light_count);
  EXPECT_LT(light_rotation_rms, full_rotation_rms + 0.5) << "full " << full_rotation_rms;
}

// The full filter's thread hands snapshots over while the KLT thread processes frames.
TEST_F(LightFilterTest, SnapshotsAndKltFramesOnTwoThreads) {
  Start(7);
  const size_t end = frames_.size() - 1;
  std::atomic<size_t> full_frame{0};
  absl::Notification go;
  std::thread full_thread([&] {
    go.WaitForNotification();
    for (size_t k = 7; k < end; k += 3) {
      FullUpdate(k);
      full_frame = k;
    }
  });
  go.Notify();
  int processed = 0;
  for (size_t n = 8; n < end; ++n) {
    while (full_frame.load() + 2 < n && full_frame.load() + 3 < end) {
      // Keep the KLT frames at most two ahead of the full filter.
    }
    engine_data::OdometryState status;
    if (Klt(n, &status)) {
      ++processed;
      ASSERT_TRUE(status.position.allFinite());
    }
  }
  full_thread.join();
  EXPECT_GT(processed, 0);
}

// An emulated 18.5 ms rolling-shutter camera whose full filter has run frames 8 .. until - 1.
struct RollingShutterRun {
  explicit RollingShutterRun(size_t until) : emulator(Options()) {
    filter = StartedFilter(emulator, 8, false, &start);
    for (size_t k = 8; k < until; ++k) start.Process(filter.get(), emulator.Frame(k));
  }
  static MotionTrackEmulatorOptions Options() {
    MotionTrackEmulatorOptions options;
    options.duration_s = 2.0;
    options.readout_time_s = 0.0185;
    return options;
  }
  const MotionTrackEmulator emulator;
  WindowStart start;
  std::unique_ptr<VisualInertialFilter> filter;
};

// On a rolling-shutter camera the snapshot takes over the full filter's scan-line poses and builds
// the newest frame's from the samples around its readout: at every row of every frame of the
// window they agree with those the full filter builds for the same frame.
TEST(LightFilterRollingShutterTest, RowPosesAgreeWithTheFullFilters) {
  RollingShutterRun run(20);
  const MotionTrackEmulator& emulator = run.emulator;
  WindowStart& start = run.start;
  const std::unique_ptr<VisualInertialFilter>& filter = run.filter;
  LightFilter light(*filter);
  ASSERT_EQ(light.PoseIntegrators().size(), 1u);
  EXPECT_EQ(light.PoseIntegrators()[0].size(), filter->PoseIntegrators()[0].size());

  const FramePtr frame = emulator.Frame(20);
  std::deque<engine_data::ImuMeasurement> light_imu = start.imu_buffer;
  for (const engine_data::ImuMeasurement& m : *frame->imu_measurements) light_imu.push_back(m);
  ASSERT_TRUE(light.ImuCoversReadout(frame->feature_measurements[0].timestamp, light_imu));
  engine_data::OdometryState status;
  light.ProcessImuAndFeatures(frame, &light_imu, &status);
  start.Process(filter.get(), frame);

  const auto& light_table = light.PoseIntegrators()[0];
  const auto& full_table = filter->PoseIntegrators()[0];
  ASSERT_EQ(light_table.size(), 5u);
  ASSERT_EQ(light_table.count(frame->feature_measurements[0].id), 1u);
  const double last_row = emulator.calibration_provider()->GetCameraModel(0).image_height() - 1.0;
  for (const auto& entry : light_table) {
    const auto full = full_table.find(entry.first);
    ASSERT_NE(full, full_table.end());
    for (const double row : {0.0, 0.5 * last_row, last_row}) {
      SCOPED_TRACE(row);
      const rolling_shutter_pose_integrator::Pose a = entry.second->GetPoseAtScanLine(row);
      const rolling_shutter_pose_integrator::Pose b = full->second->GetPoseAtScanLine(row);
      EXPECT_LT((a.tail<3>() - b.tail<3>()).norm(), 1e-9);
      EXPECT_LT(std::abs(std::abs(a.head<4>().dot(b.head<4>())) - 1.0), 1e-12);
    }
  }
  // They are a rolling shutter's: the rows of the newest frame lie along the motion.
  const auto& newest = light_table.at(frame->feature_measurements[0].id);
  EXPECT_GT((newest->GetPoseAtScanLine(0.0).tail<3>() - newest->GetPoseAtScanLine(last_row).tail<3>())
                .norm(),
            1e-4);
}

// A KLT frame whose samples stop short of its last row is skipped with a counted warning.
TEST(LightFilterRollingShutterTest, AFrameWithoutSamplesOverItsRowsIsSkipped) {
  RollingShutterRun run(14);
  const MotionTrackEmulator& emulator = run.emulator;
  WindowStart& start = run.start;
  const std::unique_ptr<VisualInertialFilter>& filter = run.filter;
  LightFilterDataManager manager;
  manager.OnFilterUpdated(true, emulator.frame_times()[13], 13, *filter);
  auto tracks = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(*emulator.Frame(14));
  auto samples = std::make_shared<engine_data::ImuMeasurementVector>(start.imu_buffer.begin(),
                                                                     start.imu_buffer.end());
  for (const engine_data::ImuMeasurement& m : *tracks->imu_measurements) {
    if (m.timestamp <= emulator.frame_times()[14]) samples->push_back(m);
  }
  tracks->imu_measurements = samples;
  android_stand_in::ScopedLogCapture capture;
  engine_data::OdometryState status;
  EXPECT_FALSE(manager.ProcessTracks(tracks, &status));
  EXPECT_EQ(manager.num_skipped_frames_without_readout_imu(), 1);
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kLogWarning,
      "Light filter tracks not processed because IMU measurements don't cover their rows."));
  // The next frame brings the samples.
  EXPECT_TRUE(manager.ProcessTracks(emulator.Frame(15), &status));
}

// With no full filter connected nothing ever trims the IMU buffer but its own bound.
TEST(LightFilterDataManagerTest, UnconnectedImuBufferStaysBounded) {
  LightFilterDataManager light;
  android_stand_in::ScopedLogCapture capture;
  const int rate_hz = 200;
  const int per_frame = rate_hz / 10;
  double t = 0.0;
  for (int frame = 1; frame <= 600; ++frame) {  // 60 s of 10 Hz frames
    auto tracks = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
    tracks->feature_measurements[0].frame_index = frame;
    auto imu = std::make_shared<engine_data::ImuMeasurementVector>();
    for (int i = 0; i < per_frame; ++i) {
      engine_data::ImuMeasurement m;
      t += 1.0 / rate_hz;
      m.timestamp = t;
      imu->push_back(m);
    }
    tracks->imu_measurements = imu;
    tracks->feature_measurements[0].timestamp = t;
    engine_data::OdometryState status;
    EXPECT_FALSE(light.ProcessTracks(tracks, &status));
  }
  EXPECT_LE(light.imu_buffer_size(),
            static_cast<size_t>(LightFilterDataManager::kMaxUntrimmedImuSeconds * rate_hz) + 1);
  EXPECT_GE(light.imu_buffer_size(),
            static_cast<size_t>(LightFilterDataManager::kMaxUntrimmedImuSeconds * rate_hz) - 1);
  EXPECT_TRUE(capture.Entries().empty());
}

TEST(LightFilterDeathTest, MisuseIsFatal) {
  auto filter = MakeSyntheticFilter(CreateFilterConfigFromFlags());
  LightFilter light(*filter);
  auto tracks = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
  std::deque<engine_data::ImuMeasurement> imu;
  engine_data::OdometryState status;
  EXPECT_DEATH(light.ProcessImuAndFeatures(tracks, &imu, &status),
               "Light filter update should NOT be performed before the first normal update.");
  EXPECT_DEATH(light.ProcessImuAndFeatures(tracks, &imu, nullptr),
               "'vins_estimator_status' Must be non NULL");
  LightFilterDataManager manager;
  EXPECT_DEATH(manager.ProcessTracks(nullptr, &status),
               "Check failed: tracks_and_imu_measurements ");
}

}  // namespace
}  // namespace visual_inertial_odometry
