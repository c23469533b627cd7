/*
 * Drives the odometry manager with emulated camera tracks and IMU samples and checks what it
 * accepts, publishes, logs and resets. Most tests build a frame, stamp its creation time against a
 * clock they control, process it and read the status, landmarks and debug record it filled. The
 * manager carries state from frame to frame, so indices must rise, and tests of the running filter
 * first feed frames until it has initialised. The rolling-shutter tests use their own emulators
 * and the real clock. The last tests call the landmark assembly and storage functions directly,
 * without a manager.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/data_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/generic/timer.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "platform/service/vio_reset_logger.h"
#include "testing/log_lines.h"
#include "testing/motion_track_emulator.h"
#include "testing/relocalization_emulator.h"
#include "testing/trajectory_measures.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::FeatureTracksAndIMUMeasurements;
using Frame = std::shared_ptr<FeatureTracksAndIMUMeasurements>;

// Android log priorities, as the capture stores them.
constexpr int kWarning = 5;
constexpr int kError = 6;

// The configuration as the motion-tracking context leaves it.
VioConfig SessionConfig() {
  VioConfig config = CreateVioConfigFromFlags();
  config.skip_frames_when_behind = true;
  config.use_landmark_triangulator = true;
  config.publish_point_cloud = true;
  return config;
}

// The logger is one instance for the whole process, so reports can remain from earlier tests. A
// test that checks reasons drains them first and then compares the exact list, oldest first.
std::vector<int32_t> DrainResetReports() {
  std::vector<int32_t> reasons;
  quarlo_analytics::Logger::Report report;
  while (quarlo_analytics::Logger::Get()->PopOldestReport(&report)) reasons.push_back(report->reason);
  return reasons;
}

// Holds the emulator, the clock value and the outputs of the latest processed frame. Managers made
// here read the clock through the fixture, so they must not outlive it.
class DataManagerTest : public ::testing::Test {
 protected:
  explicit DataManagerTest(testing_vio::Motion motion = testing_vio::Motion::kHandHeld)
      : emulator_(Options(motion)) {}

  static testing_vio::MotionTrackEmulatorOptions Options(testing_vio::Motion motion) {
    testing_vio::MotionTrackEmulatorOptions options;
    options.motion = motion;
    options.duration_s = 6.0;
    return options;
  }

  // Frame i with the samples the front end hands over with it, created `lag` seconds before the
  // test clock's now.
  // The manager's clock reads the frame's creation instant plus the lag exactly.
  Frame MakeFrame(size_t i, double lag = 0.0) {
    // The clock stands still between calls, so the age the manager sees is the lag itself, however
    // long processing takes. A lag of 0.2 s puts the creation 200,000,000 ns before now. Process a
    // frame before making the next one, because making one moves the shared clock.
    now_ns_ = generic::MonotonicClockNanos();
    Frame frame = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(*emulator_.Frame(i));
    frame->feature_measurements[0].creation_time_ns = now_ns_ - static_cast<int64_t>(lag * 1e9);
    return frame;
  }

  std::unique_ptr<DataManager> NewManager(const VioConfig& config = SessionConfig()) {
    auto manager = std::make_unique<DataManager>(config, emulator_.calibration_provider(),
                                                 std::vector<int>{0});
    // Captures the fixture and not a value, so the manager sees each new time that MakeFrame sets.
    manager->SetClockForTesting([this] { return now_ns_; });
    return manager;
  }

  bool Process(DataManager* manager, const Frame& frame) {
    // New outputs for every frame keep a refused frame from showing the values of the one before
    // it.
    status_ = std::make_shared<engine_data::VioStatus>();
    landmarks_ = std::make_shared<engine_data::EstimatedLandmarks>();
    debug_ = std::make_shared<engine_data::VioDebugData>();
    return manager->ProcessFeatureTracksAndImu(frame, status_.get(), landmarks_.get(),
                                               debug_.get());
  }

  // Processes frames from `*next` until the filter runs; false when it never does.
  bool RunUntilRunning(DataManager* manager, size_t* next) {
    // Frames that are refused or still initialising are passed over. On failure the index ends at
    // the number of frames.
    for (; *next < emulator_.frame_times().size(); ++*next) {
      if (Process(manager, MakeFrame(*next)) && status_->initialization_state == 3 &&
          status_->running_state == 1) {
        // Steps past the running frame, so the caller goes on with an unused index and finds the
        // running frame at `next - 1`.
        ++*next;
        return true;
      }
    }
    return false;
  }

  testing_vio::MotionTrackEmulator emulator_;
  int64_t now_ns_ = 0;
  std::shared_ptr<engine_data::VioStatus> status_;
  std::shared_ptr<engine_data::EstimatedLandmarks> landmarks_;
  std::shared_ptr<engine_data::VioDebugData> debug_;
};

TEST_F(DataManagerTest, FrameOrderAndImuCoverage) {
  auto manager = NewManager();
  EXPECT_FALSE(Process(manager.get(), MakeFrame(0)));  // index 0 is never processed
  EXPECT_EQ(manager->imu_buffer_size(), 0u);
  ASSERT_TRUE(Process(manager.get(), MakeFrame(1)));
  EXPECT_EQ(status_->frame_index, 1);
  // Taken after an accepted frame, as the baseline for showing that a refused one adds nothing.
  const size_t buffered = manager->imu_buffer_size();

  // The same index again, carrying newer samples: refused before buffering them.
  Frame repeat = MakeFrame(2);
  // Frame 2's samples under index 1: had the manager buffered them before checking the index, the
  // size would have grown.
  repeat->feature_measurements[0].frame_index = 1;
  EXPECT_FALSE(Process(manager.get(), repeat));
  EXPECT_EQ(manager->imu_buffer_size(), buffered);

  // A frame beyond the newest sample is dropped with the ERROR; the next one runs.
  Frame uncovered = MakeFrame(2);
  auto early = std::make_shared<engine_data::ImuMeasurementVector>();
  // The strict comparison also drops a sample exactly at the image time, so the newest one left
  // lies before the image.
  for (const engine_data::ImuMeasurement& m : *uncovered->imu_measurements) {
    if (m.timestamp < emulator_.frame_times()[2]) early->push_back(m);
  }
  // The expected message reads the last element, which must exist.
  ASSERT_FALSE(early->empty());
  uncovered->imu_measurements = early;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(Process(manager.get(), uncovered));
  std::ostringstream expected;
  // The message is compared whole, so both timestamps need the same ten significant digits as the
  // log line.
  expected << std::setprecision(10)
           << "Dropping current image because IMU measurements aren't available up to the "
              "current image timestamp. (last IMU: "
           << early->back().timestamp << ", image: " << emulator_.frame_times()[2] << ")";
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError, expected.str())) << expected.str();
  EXPECT_TRUE(Process(manager.get(), MakeFrame(3)));
}

TEST_F(DataManagerTest, BacklogSkipping) {
  VioConfig no_skipping = SessionConfig();
  no_skipping.skip_frames_when_behind = false;
  // The patterns show how skipping grows with the lag. At 2/15 s, four frame periods at 30 Hz,
  // nothing is skipped; at 0.2 s every second frame is, and at 2 s two of every three. With
  // skipping off, even 2 s of lag costs no frame.
  const struct {
    const char* name;
    double lag;
    bool skipping;
    std::vector<bool> processed;
  } cases[] = {
      {"0.2 s", 0.2, true, {true, false, true, false, true, false}},
      {"2 s", 2.0, true, {true, false, false, true, false, false}},
      {"2/15 s", 2.0 / 15.0, true, {true, true, true, true, true, true}},
      {"skipping off", 2.0, false, {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own manager, because indices start again at 1 and the skip count
    // accumulates.
    auto manager = NewManager(c.skipping ? SessionConfig() : no_skipping);
    std::vector<bool> processed;
    for (size_t i = 1; i <= c.processed.size(); ++i) {
      processed.push_back(Process(manager.get(), MakeFrame(i, c.lag)));
    }
    EXPECT_EQ(processed, c.processed);
    // Requires every refusal to be counted as backlog, so a frame refused for another reason fails
    // the case.
    const int skipped = static_cast<int>(std::count(processed.begin(), processed.end(), false));
    EXPECT_EQ(manager->num_skipped_frames_due_to_backlog(), skipped);
  }
}

// Frames skipped for backlog leave their samples to the next processed frame: the filter
// integrates every sample once, in order, whatever the lag, although each message repeats the
// samples of the frame interval before the previous frame and propagation may have emptied the
// buffer.
TEST_F(DataManagerTest, BacklogSkippingCostsNoImuSample) {
  for (double lag : {0.2, 2.0}) {
    SCOPED_TRACE(lag);
    auto manager = NewManager();
    size_t next = 1;
    ASSERT_TRUE(RunUntilRunning(manager.get(), &next));
    // The index already points past the running frame, so this is that frame's time; samples up to
    // it were consumed before the collection starts.
    const double start = emulator_.frame_times()[next - 1];
    std::vector<double> integrated;
    double last_processed = start;
    int skipped = 0;
    for (; next < emulator_.frame_times().size(); ++next) {
      // As the feature node hands them over: from a frame interval before the previous frame.
      Frame frame = MakeFrame(next, lag);
      auto samples = std::make_shared<engine_data::ImuMeasurementVector>();
      for (const auto& m : emulator_.imu()) {
        // The window opens 0.033 s before the previous frame, so neighbouring messages overlap by
        // about one frame interval. The manager has to recognise the repeated samples and still
        // keep those of skipped frames.
        if (m.timestamp > emulator_.frame_times()[next - 1] - 0.033 &&
            m.timestamp <= frame->imu_measurements->back().timestamp) {
          samples->push_back(m);
        }
      }
      frame->imu_measurements = samples;
      if (!Process(manager.get(), frame)) {
        ++skipped;
        continue;
      }
      // Read after every processed frame and joined into one list, so a sample repeated across two
      // frames shows up as well as one repeated within a frame.
      for (const auto& m : manager->filter().processed_imu_measurements()) {
        integrated.push_back(m.timestamp);
      }
      last_processed = emulator_.frame_times()[next];
    }
    // Guards against passing without enough skipped frames to exercise the buffering.
    ASSERT_GT(skipped, 10);
    // With less_equal as the ordering, equal neighbours count as unsorted, so the times must
    // strictly rise: 1, 2, 2 fails where the default ordering would accept it.
    EXPECT_TRUE(std::is_sorted(integrated.begin(), integrated.end(), std::less_equal<double>()))
        << "a sample came twice or out of order";
    // Beside the recorded samples, only the ones interpolated at processed frame times.
    size_t k = 0;
    for (const auto& m : emulator_.imu()) {
      // Samples at or before the start belong to earlier frames, and those after the last
      // processed frame may still wait in the buffer. The margin of a microsecond keeps the end
      // points out of the comparison.
      if (m.timestamp <= start + 1e-6 || m.timestamp >= last_processed - 1e-6) continue;
      while (k < integrated.size() && integrated[k] < m.timestamp) ++k;
      ASSERT_LT(k, integrated.size()) << "sample at " << m.timestamp << " never integrated";
      // Exact equality holds because a recorded sample keeps its timestamp; only interpolated ones
      // get a new time.
      EXPECT_EQ(integrated[k], m.timestamp) << "sample at " << m.timestamp << " never integrated";
    }
  }
}

// An initialiser that never returns from its bundle adjustment, leaving its status at 1.
class ThrowingInitializer : public small_scale_ba::InitializerInterface {
 public:
  bool Initialize(const small_scale_ba::InitializerUncertainty&,
                  const small_scale_ba::TrackMeasurements&, const small_scale_ba::ImuIntervals&,
                  const std::vector<uint8_t>&, const imu_integrator::StateVector&,
                  const std::vector<Eigen::VectorXd>&,
                  const small_scale_ba::TransformationVector&) override {
    // The exception leaves TryInitialize before a result can be recorded, which freezes the
    // initialiser in the middle of an attempt.
    throw std::runtime_error("attempt in progress");
  }
  const small_scale_ba::Network& seed() const override { return network_; }
  const small_scale_ba::Network& estimate() const override { return network_; }
  void SetMapLandmarks(const small_scale_ba::MapLandmarks&) override {}
  bool map_landmarks_consistent() const override { return true; }

 private:
  small_scale_ba::Network network_;
};

// Brings an initialiser to the middle of an attempt outside the manager, hands it over, and checks
// that a pending reset is then cleared without being carried out. The frame itself is still
// processed.
TEST_F(DataManagerTest, ResetPendingDuringAnAttemptIsDropped) {
  const auto provider = emulator_.calibration_provider();
  auto initializer = std::make_unique<VioInitializer>(
      SessionConfig().initialization_config, provider,
      small_scale_ba::TransformationVector{emulator_.I_T_C()},
      std::vector<Eigen::VectorXd>{provider->GetCameraModel(0).params()},
      provider->GetImuModel(brenvik::kImuId), std::make_unique<ThrowingInitializer>());
  std::deque<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>
      imu;
  size_t i = 1;
  bool attempting = false;
  // The increment runs once more after the attempt is noted, so on leaving the loop the index
  // names the first frame the initialiser has not seen.
  for (; i < emulator_.frame_times().size() && !attempting; ++i) {
    const Frame frame = MakeFrame(i);
    // Samples are only ever added here, so each call sees the full history since the first frame.
    imu.insert(imu.end(), frame->imu_measurements->begin(), frame->imu_measurements->end());
    initializer->AddFrame(frame, imu);
    try {
      initializer->TryInitialize(false);
    } catch (const std::runtime_error&) {
      attempting = true;
    }
  }
  ASSERT_TRUE(attempting);
  ASSERT_EQ(initializer->status(), VioInitializer::kInitializing);
  auto manager = NewManager();
  manager->SetInitializerForTesting(std::move(initializer));
  // Sets the pending state directly. A reset asked for through RequestReset would become pending
  // only at the end of the next frame, too late for the one processed here.
  manager->SetResetPendingForTesting();
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(Process(manager.get(), MakeFrame(i)));
  EXPECT_FALSE(manager->reset_pending());
  EXPECT_EQ(manager->num_filter_resets(), 0);
  EXPECT_FALSE(capture.Contains(kWarning, "Re-initializing filter!"));
}

// Resets a running filter twice, so the second round also shows that the filter initialises again
// after the first.
TEST_F(DataManagerTest, ExternalResetsRestartFromIdentity) {
  DrainResetReports();
  // Declared outside the block so that it outlives the manager: the total and the last report are
  // checked after the manager is destroyed.
  android_stand_in::ScopedLogCapture capture;
  {
    auto manager = NewManager();
    std::vector<double> callback_times;
    manager->SetFilterUpdatedCallback(
        [&](bool, double t, int, const VisualInertialFilter&) { callback_times.push_back(t); });
    size_t next = 1;
    for (int reset = 0; reset < 2; ++reset) {
      SCOPED_TRACE(reset);
      ASSERT_TRUE(RunUntilRunning(manager.get(), &next));
      // Copied, because the next processed frame replaces the status it came from.
      const generic::UniqueId run = status_->run_id;
      EXPECT_TRUE(std::isfinite(status_->state.position.norm()));
      manager->RequestReset();
      // The request acts at the end of the next frame, the reset at the start of the one after.
      ASSERT_TRUE(Process(manager.get(), MakeFrame(next++)));
      // Still the old run: the request has become pending, but this frame was handled by the
      // filter as it stood.
      EXPECT_TRUE(manager->reset_pending());
      EXPECT_EQ(status_->run_id, run);
      ASSERT_TRUE(Process(manager.get(), MakeFrame(next++)));
      EXPECT_NE(status_->run_id, run);
      EXPECT_EQ(manager->num_filter_resets(), reset + 1);
      EXPECT_FALSE(manager->filter().has_initial_pose_hint());
      EXPECT_TRUE(manager->filter().initial_pose_hint().IsIdentity());
      EXPECT_EQ(manager->filter().status(), VisualInertialFilter::kStatusCreated);
      // Draining in every round proves one report for each reset and leaves the queue empty for
      // the check after destruction.
      EXPECT_EQ(DrainResetReports(), std::vector<int32_t>{1});
    }
    EXPECT_TRUE(testing::LoggedExactly(&capture, kWarning, "Re-initializing filter!"));
    // Covers the calls made around both resets too, so a restarting filter must not hand out an
    // unset time.
    for (double t : callback_times) EXPECT_TRUE(std::isfinite(t) && t > 0.0);
    EXPECT_FALSE(callback_times.empty());
  }
  EXPECT_TRUE(testing::LoggedExactly(&capture, kWarning, "VIO filter reset a total of 2 times."));
  EXPECT_EQ(DrainResetReports(), std::vector<int32_t>{3});
}

TEST_F(DataManagerTest, PublishesFiniteStatusesAndLandmarksWhileRunning) {
  auto manager = NewManager();
  size_t next = 1;
  ASSERT_TRUE(RunUntilRunning(manager.get(), &next));
  int with_landmarks = 0;
  for (; next < emulator_.frame_times().size(); ++next) {
    if (!Process(manager.get(), MakeFrame(next))) continue;
    // Fatal checks, so a filter that diverges stops the test at its first bad frame.
    ASSERT_TRUE(status_->state.position.allFinite());
    ASSERT_TRUE(status_->state.orientation.allFinite());
    EXPECT_EQ(landmarks_->frame_index, status_->frame_index);
    EXPECT_EQ(landmarks_->timestamp, status_->state.timestamp);
    EXPECT_TRUE(std::is_sorted(
        landmarks_->landmarks.begin(), landmarks_->landmarks.end(),
        [](const auto& a, const auto& b) { return a.landmark_id < b.landmark_id; }));
    // Single frames may lack landmarks; the test only asks that some frame has them.
    with_landmarks += !landmarks_->landmarks.empty();
    EXPECT_EQ(debug_->vio_status.frame_index, status_->frame_index);
  }
  EXPECT_GT(with_landmarks, 0);
}

// The same fixture with a motionless emulator.
class StillDataManagerTest : public DataManagerTest {
 protected:
  StillDataManagerTest() : DataManagerTest(testing_vio::Motion::kAtRest) {}
};

TEST_F(StillDataManagerTest, ImuBufferStaysBoundedBeforeTheFilterStarts) {
  // Still, and never enough keyframes for an attempt: only the initialiser consumes samples.
  VioConfig config = SessionConfig();
  // Six seconds at 30 Hz give about 180 frames, so this count is out of reach and the filter stays
  // uninitialised throughout.
  config.initialization_config.ba_initialization_min_keyframes = 100000;
  auto manager = NewManager(config);
  size_t largest = 0;
  for (size_t i = 1; i < emulator_.frame_times().size(); ++i) {
    ASSERT_TRUE(Process(manager.get(), MakeFrame(i)));
    ASSERT_NE(manager->filter().status(), VisualInertialFilter::kStatusInitialized);
    largest = std::max(largest, manager->imu_buffer_size());
  }
  // One frame period of samples at 200 Hz and 30 Hz, and the sample after the frame.
  EXPECT_LE(largest, 10u);
}

TEST_F(DataManagerTest, PoseLogOnlyIntoAnExistingDirectory) {
  const bool saved = FLAGS_log_pose_estimates_to_file;
  // The flag is global to the process, so it is put back once the manager is gone, before the
  // checks and before other tests run.
  FLAGS_log_pose_estimates_to_file = true;
  android_stand_in::ScopedLogCapture capture;
  {
    auto manager = NewManager();  // evaluation_log_directory is unset
    EXPECT_TRUE(Process(manager.get(), MakeFrame(1)));
  }
  FLAGS_log_pose_estimates_to_file = saved;
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError, "Failed to open '' for VioStatus logging."));
  EXPECT_FALSE(std::ifstream("/quarlo_poses.txt").is_open());
}

// Relocalisations through the manager reach the filter: the first asks for a re-evaluation, the
// next that agrees sets the filter's alignment, and the following frame publishes status 3.
TEST_F(DataManagerTest, RelocalisationsSetTheFiltersMapAlignment) {
  auto manager = NewManager();
  size_t next = 1;
  ASSERT_TRUE(RunUntilRunning(manager.get(), &next));
  testing_vio::RelocalizationEmulatorOptions options;
  Eigen::Matrix<double, 3, 4> T;
  // Fills the 3x4 matrix with the rotation on the left and the translation in the last column. The
  // translation is about 2.29 m long, so the alignment has a clear distance to move.
  T << Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
      Eigen::Vector3d(1.0, -2.0, 0.5);
  options.tarnel_T_G = geometry_toolbox::TypedTransformation<double>(T);
  generic::GenerateUniqueId(&options.map_id);
  // The relocalisation is made from the very frame just processed, so its features are ones the
  // manager has seen.
  auto relocalize = [&] {
    Frame frame = MakeFrame(next++);
    ASSERT_TRUE(Process(manager.get(), frame));
    manager->ProcessStructureBasedRelocalization(
        std::make_shared<map_transport::StructureBasedRelocalizationData>(
            testing_vio::EmulateRelocalization(emulator_, *frame, options)));
  };
  // A copy, not a reference: the state is compared with its later value, and a reference would
  // follow the change and give a difference of zero.
  const engine_data::TarnelTVioState before = manager->filter().vio_state().tarnel_T_vio;
  relocalize();
  {
    // The result is shared state read under the manager's mutex; the block releases the lock
    // before more frames are processed.
    generic::MutexLock lock(manager->mutex());
    EXPECT_EQ(manager->mutable_localization_result()->status, 2);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Process(manager.get(), MakeFrame(next++)));
  relocalize();
  ASSERT_TRUE(Process(manager.get(), MakeFrame(next++)));
  EXPECT_EQ(status_->localization_result.status, 3);
  // More than 0.5 m of movement shows that the filter's own state took the alignment, not just the
  // published status.
  const engine_data::TarnelTVioState& after = manager->filter().vio_state().tarnel_T_vio;
  EXPECT_GT((after.position - before.position).norm(), 0.5);
}

// Each running frame's debug record carries, per camera, the frame's keypoints and tracks and the
// status the filter gave each track's bundle.
TEST_F(DataManagerTest, DebugRecordsHoldTheLocalLoopClosureFeatures) {
  auto manager = NewManager();
  size_t next = 1;
  ASSERT_TRUE(RunUntilRunning(manager.get(), &next));
  int with_bundles = 0;
  for (int i = 0; i < 10; ++i, ++next) {
    const Frame frame = MakeFrame(next);
    ASSERT_TRUE(Process(manager.get(), frame));
    const engine_data::LocalLoopClosureDebugData& record = debug_->local_loop_closure[0];
    EXPECT_EQ(record.feature_ids, frame->feature_measurements[0].feature_ids);
    EXPECT_EQ(record.keypoints, frame->feature_measurements[0].measurements);
    // Fatal, because the rows are indexed by feature position below. Row k belongs to the k-th
    // feature id and column 0 to the only camera.
    ASSERT_EQ(debug_->feature_status.rows(),
              static_cast<Eigen::Index>(record.feature_ids.size()));
    int used = 0;
    // Bundles can belong to tracks that this frame no longer contains; those have no row and are
    // passed over.
    for (const auto& bundle : manager->filter().temporal_update().Observations()) {
      const auto found = std::find(record.feature_ids.begin(), record.feature_ids.end(), bundle->id);
      if (found == record.feature_ids.end()) continue;
      EXPECT_EQ(debug_->feature_status(found - record.feature_ids.begin(), 0), bundle->status);
      ++used;
    }
    // Counts frames with at least one matched bundle, not bundles, so the final check asks for
    // more than five of the ten frames.
    with_bundles += used > 0;
  }
  EXPECT_GT(with_bundles, 5);
}

// A rolling shutter's frames need the samples over their rows: one handed over without them is
// skipped with a counted warning, and the frames after it run.
TEST(RollingShutterDataManagerTest, AFrameWithoutSamplesOverItsRowsIsSkipped) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.duration_s = 4.0;
  options.readout_time_s = 0.0185;
  const testing_vio::MotionTrackEmulator emulator(options);
  DataManager manager(SessionConfig(), emulator.calibration_provider(), {0});
  // This manager keeps its default clock, so frames are stamped with the real time just before
  // they are processed and no lag builds up.
  const auto frame = [&](size_t i) {
    auto copy = std::make_shared<FeatureTracksAndIMUMeasurements>(*emulator.Frame(i));
    copy->feature_measurements[0].creation_time_ns = generic::MonotonicClockNanos();
    return copy;
  };
  const auto process = [&](const Frame& f) {
    engine_data::VioStatus status;
    engine_data::EstimatedLandmarks landmarks;
    engine_data::VioDebugData debug;
    return manager.ProcessFeatureTracksAndImu(f, &status, &landmarks, &debug);
  };
  size_t i = 1;
  // Ends with the index on the first frame not yet fed, which becomes the short one.
  for (; i < emulator.frame_times().size() &&
         manager.filter().status() != VisualInertialFilter::kStatusInitialized;
       ++i) {
    ASSERT_TRUE(process(frame(i)));
  }
  ASSERT_EQ(manager.filter().status(), VisualInertialFilter::kStatusInitialized);
  // Past the image's time but short of its last row.
  Frame short_of_rows = frame(i);
  auto samples = std::make_shared<engine_data::ImuMeasurementVector>();
  for (const engine_data::ImuMeasurement& m : *short_of_rows->imu_measurements) {
    // Samples reach 5 ms past the image time, while the readout takes 18.5 ms. The frame thus
    // passes the check against the image time, and the refusal comes from the rows.
    if (m.timestamp <= emulator.frame_times()[i] + 0.005) samples->push_back(m);
  }
  short_of_rows->imu_measurements = samples;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(process(short_of_rows));
  EXPECT_EQ(manager.num_skipped_frames_without_readout_imu(), 1);
  EXPECT_TRUE(capture.Contains(kWarning, "IMU measurements don't cover its rows"));
  // The nine frames after the skipped one must run, and the counter must stay at one, so a single
  // short frame does no lasting harm.
  for (size_t k = i + 1; k < i + 10; ++k) EXPECT_TRUE(process(frame(k))) << k;
  EXPECT_EQ(manager.num_skipped_frames_without_readout_imu(), 1);
  EXPECT_EQ(manager.filter().status(), VisualInertialFilter::kStatusInitialized);
}

// The whole odometry on a phone's rolling-shutter camera (the tracks a global shutter's, so the
// model is off by a fraction of a pixel), fed as the feature node hands frames over: it starts,
// never waits for samples and tracks as well as with a global shutter.
TEST(RollingShutterDataManagerTest, TracksToTheEnd) {
  double global_shutter_ate = -1.0;
  // The global shutter must come first, because its error is the reference for the other two.
  for (const double readout : {0.0, 0.0185, 0.033}) {
    SCOPED_TRACE(readout);
    testing_vio::MotionTrackEmulatorOptions options;
    options.duration_s = 6.0;
    options.readout_time_s = readout;
    const testing_vio::MotionTrackEmulator emulator(options);
    DataManager manager(SessionConfig(), emulator.calibration_provider(), {0});
    testing_odometry::PositionVector estimated, truth;
    int running = 0;
    for (size_t i = 1; i < emulator.frame_times().size(); ++i) {
      auto frame = std::make_shared<FeatureTracksAndIMUMeasurements>(*emulator.Frame(i));
      frame->feature_measurements[0].creation_time_ns = generic::MonotonicClockNanos();
      engine_data::VioStatus status;
      engine_data::EstimatedLandmarks landmarks;
      engine_data::VioDebugData debug;
      if (!manager.ProcessFeatureTracksAndImu(frame, &status, &landmarks, &debug)) continue;
      // Frames published before initialisation carry no pose worth comparing.
      if (status.initialization_state != 3) continue;
      ++running;
      estimated.push_back(status.state.position);
      truth.push_back(emulator.TruthAt(emulator.frame_times()[i]).G_p_I);
    }
    EXPECT_EQ(manager.num_skipped_frames_without_readout_imu(), 0);
    EXPECT_EQ(manager.num_filter_resets(), 0);
    // Stops a run that initialises late, or not at all, from being judged on a handful of frames.
    ASSERT_GT(running, static_cast<int>(emulator.frame_times().size()) / 2);
    const double ate = testing_odometry::AbsoluteTrajectoryErrorSe3(estimated, truth);
    std::printf("readout %.4f s: ATE %.4f m over %d running frames\n", readout, ate, running);
    // The allowance combines a ratio and 8 mm: a reference of 0.010 m permits 0.023 m. The fixed
    // limit after the branches applies to all three readouts.
    if (readout == 0.0) {
      global_shutter_ate = ate;
    } else {
      // Each run starts on the first window whose adjustment settles, not always the same one.
      EXPECT_LE(ate, 1.5 * global_shutter_ate + 0.008);
    }
    EXPECT_LT(ate, 0.03);
  }
}

// With structure-based initialisation, a relocalisation whose inlier flags are fewer than its
// matches stops at the size check before the initialiser reads them.
TEST(DataManagerDeathTest, StructureLandmarksWithShortInlierFlagsAreFatal) {
  const bool saved = FLAGS_use_structure_based_initialization;
  // Needed only while the configuration and the manager are built, so it is restored right after,
  // before anything can stop the test early.
  FLAGS_use_structure_based_initialization = true;
  const testing_vio::MotionTrackEmulator emulator{testing_vio::MotionTrackEmulatorOptions()};
  DataManager manager(SessionConfig(), emulator.calibration_provider(), {0});
  FLAGS_use_structure_based_initialization = saved;
  testing_vio::RelocalizationEmulatorOptions options;
  generic::GenerateUniqueId(&options.map_id);
  auto data = std::make_shared<map_transport::StructureBasedRelocalizationData>(
      testing_vio::EmulateRelocalization(emulator, *emulator.Frame(10), options));
  ASSERT_FALSE(data->camera_data.empty());
  // At least three ids are required, so that cutting the flags down to one really leaves the two
  // lists unequal.
  ASSERT_GT(data->camera_data[0].feature_ids.size(), 2u);
  data->camera_data[0].inlier.resize(1);
  // The call runs in a child process whose error output must match the pattern, so the parentheses
  // are escaped. The test process itself survives.
  EXPECT_DEATH(manager.ProcessStructureBasedRelocalization(data),
               "cam_data.inlier.size\\(\\) == cam_data.feature_ids.size\\(\\)");
}

TEST(AssembleLandmarksTest, FilterLandmarksNeedTenAndParallax) {
  FilterLandmarks filter_landmarks(10);
  // Odd ids from 1 to 19, which cannot collide with the even ids of the triangulated landmarks.
  for (int i = 0; i < 10; ++i) filter_landmarks[static_cast<size_t>(i)].feature_id = 2 * i + 1;
  const auto triangulate = [](engine_data::EstimatedLandmarks* list) {
    // Deliberately out of order and reaching beyond the filter's ids at both ends, so a merge that
    // only appends would fail the sorting check.
    for (int id : {4, 0, 40}) {
      engine_data::EstimatedLandmark l;
      l.landmark_id = id;
      list->landmarks.push_back(l);
    }
  };
  // The filter's ten landmarks join the three triangulated ones only with ten active and enough
  // parallax, giving 13. With nine active, or with low parallax, the three stand alone.
  const struct {
    const char* name;
    int active;
    bool low_parallax;
    size_t expected;
  } cases[] = {{"9 active", 9, false, 3}, {"10 active", 10, false, 13},
               {"10, low parallax", 10, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_data::FeatureTrackingStatistics statistics;
    statistics.low_parallax = c.low_parallax;
    engine_data::EstimatedLandmarks landmarks;
    AssembleLandmarks(filter_landmarks, c.active, statistics, true, triangulate, &landmarks);
    ASSERT_EQ(landmarks.landmarks.size(), c.expected);
    EXPECT_TRUE(std::is_sorted(
        landmarks.landmarks.begin(), landmarks.landmarks.end(),
        [](const auto& a, const auto& b) { return a.landmark_id < b.landmark_id; }));
    EXPECT_EQ(landmarks.landmarks.front().landmark_id, 0);
    EXPECT_EQ(landmarks.landmarks.back().landmark_id, 40);
  }
}

// Frames of ids stored one after the other: the kept list is what a map by id holds after
// writing each frame's landmarks in order, sorted by id.
TEST(StoreOwnLandmarksTest, KeepsWhatATableByIdWouldHold) {
  // The cases cover appending after the kept ids, inserting before and between them, repeats,
  // unsorted input and empty frames, including an empty first frame.
  const struct {
    const char* name;
    std::vector<std::vector<int>> frames;
  } cases[] = {
      {"newer ids after the kept", {{1, 3, 5}, {3, 5, 7, 9}, {9, 11}}},
      {"new ids before and between", {{10, 20, 30}, {5, 15, 20, 35}, {1, 2, 25}}},
      {"an id repeated in a frame", {{4, 4, 8}, {2, 8, 8, 8, 9}}},
      {"a frame out of id order", {{6, 2, 9, 2}, {7, 1, 6}}},
      {"empty frames", {{}, {3}, {}, {1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OwnLandmark> kept;
    std::map<int, std::pair<double, double>> reference;  // id -> (x, timestamp)
    // Rises with every landmark, so each write has its own x and shows which one was kept. For the
    // repeated ids, the first frame leaves 4 with x 2 and 8 with x 3; the second leaves 8 with x
    // 7, the last of its three writes.
    double value = 0.0;
    for (size_t f = 0; f < c.frames.size(); ++f) {
      std::vector<OwnLandmark> fresh;
      for (int id : c.frames[f]) {
        value += 1.0;
        fresh.push_back({id, Eigen::Vector3d(value, 0.0, 0.0), static_cast<double>(f)});
        reference[id] = {value, static_cast<double>(f)};
      }
      StoreOwnLandmarks(&fresh, &kept);
      // Fatal, since the loop below indexes the kept list by the map's size.
      ASSERT_EQ(kept.size(), reference.size());
      size_t i = 0;
      // The map iterates in rising id order, so comparing by position checks the order of the kept
      // list together with its contents.
      for (const auto& [id, entry] : reference) {
        EXPECT_EQ(kept[i].id, id);
        EXPECT_EQ(kept[i].G_p.x(), entry.first);
        EXPECT_EQ(kept[i].timestamp, entry.second);
        ++i;
      }
    }
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
