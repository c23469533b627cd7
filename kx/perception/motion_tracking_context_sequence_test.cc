// The context on the built-in sequence, wired as the session wires it: the stand-in device replays
// the folder in real time, the data source's IMU output feeds the context's IMU input, its camera
// images go through the CPU feature extractor into the context's feature input.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/sensor_device.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "kx/infrastructure/android_data_source.h"
#include "kx/infrastructure/cameras.h"
#include "kx/infrastructure/testing/fake_external_surfaces.h"
#include "kx/perception/cpu_feature_extractor.h"
#include "kx/perception/motion_tracking_context.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"
#include "perception/pose_manager/pose_manager.h"
#include "platform/quarlo_hal/quarlo_device_sensors.h"
#include "testing/feed_clock.h"
#include "testing/feeder/feeder.h"
#include "testing/sequence/sequence.h"
#include "testing/sequence/sequence_profile.h"

namespace kx {
namespace perception {
namespace {

namespace channels = named_channel_graph::channels;
using Positions = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// A fresh identifier, as the session makes one per session.
engine_data::DatasetId NewDatasetId() {
  engine_data::DatasetId id;
  generic::GenerateUniqueId(&id);
  return id;
}

// The true IMU position at t_ns, interpolated between ground-truth rows.
Eigen::Vector3d TruePosition(const replay::Sequence& sequence, int64_t t_ns) {
  const auto& gt = sequence.ground_truth;
  auto it = std::lower_bound(gt.begin(), gt.end(), t_ns, [](const replay::GroundTruthState& s,
                                                            int64_t t) { return s.t_ns < t; });
  if (it == gt.begin()) return it->G_p_I;
  if (it == gt.end()) return gt.back().G_p_I;
  const double w = static_cast<double>(t_ns - (it - 1)->t_ns) / static_cast<double>(it->t_ns - (it - 1)->t_ns);
  return (1.0 - w) * (it - 1)->G_p_I + w * it->G_p_I;
}

// Per-position errors after the best rigid alignment of the estimate onto the truth.
std::vector<double> AlignedErrors(const Positions& estimated, const Positions& truth) {
  const Eigen::Index n = static_cast<Eigen::Index>(estimated.size());
  Eigen::Matrix3Xd src(3, n), dst(3, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    src.col(i) = estimated[static_cast<size_t>(i)];
    dst.col(i) = truth[static_cast<size_t>(i)];
  }
  const Eigen::Matrix4d T = Eigen::umeyama(src, dst, false);
  const Eigen::Matrix3Xd aligned = (T.topLeftCorner<3, 3>() * src).colwise() + T.topRightCorner<3, 1>();
  std::vector<double> errors;
  for (Eigen::Index i = 0; i < n; ++i) errors.push_back((aligned.col(i) - dst.col(i)).norm());
  return errors;
}

// The device pose at each running status's frame time, as the session's update asks for it,
// beside the true position then.
struct PoseRecord {
  void Subscribe(MotionTrackingContext* engine, const replay::Sequence& sequence) {
    engine->graph()->Subscribe(
        "test", channels::VIO_STATUS(),
        std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
            [this, engine, &sequence](const std::shared_ptr<const engine_data::VioStatus>& status) {
              if (status->initialization_state != 3) return;
              const int64_t t_ns = std::llround(status->state.timestamp * 1e9);
              geometry_toolbox::TypedTransformation<double> G_T_I;
              const util::Status s = engine->GetDevicePose(t_ns, &G_T_I);
              std::lock_guard<std::mutex> lock(mutex);
              if (!s.ok()) {
                ++failures;
                return;
              }
              estimated.push_back(G_T_I.translation());
              truth.push_back(TruePosition(sequence, t_ns));
              last_ns = std::max(last_ns, t_ns);
            }),
        {0, 1});
  }

  std::mutex mutex;
  Positions estimated, truth;
  int failures = 0;  // statuses whose pose the engine could not give
  int64_t last_ns = 0;  // the newest status with a pose
};

class Replay {
 public:
  Replay() {
    util::StatusOr<replay::Sequence> read = replay::ReadSequence(VELTRO_DEFAULT_SEQUENCE);
    EXPECT_TRUE(read.ok()) << read.status();
    sequence_ = read.ValueOrDie();
    EXPECT_TRUE(replay::DeviceProfileOf(sequence_, &profile_).ok());
    camera_models::CameraModelFactory<double> factory;
    EXPECT_TRUE(calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(
        profile_, factory, &calibration_));
    provider_ = std::make_shared<const calibration_provider::CalibrationProvider>(
        "vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration_);
  }

  // Starts the stand-in device and the data source with the session's wiring into `engine`.
  void Start(MotionTrackingInterface* engine, CpuFeatureExtractor* extractor,
             const CpuFeatureExtractor::FeatureOutput& features) {
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    replay::ConfigureStandInDevice(sequence_);
    ASSERT_TRUE(kx::infrastructure::CreateCameraProfiles(calibration_, &profiles_).ok());
    source_ = std::make_unique<kx::infrastructure::AndroidDataSource>(
        provider_->GetExtrinsics(brenvik::kIMUID0, brenvik::kDeviceFrame).R(), profiles_,
        std::make_unique<kx::infrastructure::Cameras>([this](auto update) {
          return std::make_unique<kx::infrastructure::FakeSurfaces>(&surfaces_, update);
        }),
        std::make_unique<quarlo_hal::QuarloDeviceSensors>());
    ASSERT_TRUE(source_->Initialize().ok());
    extractor->SetFeatureOutput(features);
    ASSERT_TRUE(source_->SetImageOutput(kx::infrastructure::CameraId::MotionTrackingMono,
                                        extractor->GetImageInput())
                    .ok());
    ASSERT_TRUE(source_->SetImuOutput(engine->RegisterImuInput()).ok());
    ASSERT_TRUE(source_->Start().ok());
    while (!android_stand_in::GetSensorRecord("Accelerometer").enabled) std::this_thread::yield();
  }

  // Feeds the folder in real time and stops the source once everything was read. `on_frame`
  // runs on the feeding thread just before each frame goes out.
  void FeedAndStop(std::function<void(size_t)> on_frame = nullptr) {
    replay::FeedOptions feed = ::testing::RealTimeFeed();
    feed.on_frame = std::move(on_frame);
    EXPECT_TRUE(replay::FeedSequence(sequence_, feed).ok());
    android_stand_in::FlushCameraDevice();
    android_stand_in::WaitSensorEventsRead();
    EXPECT_TRUE(source_->Stop().ok());
  }

  const replay::Sequence& sequence() const { return sequence_; }
  const kx::infrastructure::AndroidDataSource& source() const { return *source_; }
  const std::shared_ptr<const calibration_provider::CalibrationProvider>& provider() const {
    return provider_;
  }

 private:
  replay::Sequence sequence_;
  brenvik::DeviceProfileProto profile_;
  brenvik::QuarloCalibrationConfig<double> calibration_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider_;
  kx::infrastructure::CameraProfiles profiles_;
  kx::infrastructure::SurfaceLog surfaces_;
  std::unique_ptr<kx::infrastructure::AndroidDataSource> source_;
};

TEST(MotionTrackingContextSequenceTest, BuiltInSequenceEndToEnd) {
  Replay replay;
  auto context = std::make_unique<MotionTrackingContext>(
      MotionTrackingContext::Config(), replay.provider(), NewDatasetId(),
      [](logs::proto::vr::veltro::VeltroLog) {}, pose_manager::CreatePoseManager(*replay.provider()));
  named_channel_graph::NamedChannelGraph* graph = context->graph();

  std::atomic<int> raw_features{0}, images{0}, point_clouds{0}, extracted{0}, pairs{0};
  graph->Subscribe(
      "test", channels::VIO_STATUS_AND_FEATURES_IMU(),
      std::function<void(const channels::VIO_STATUS_AND_FEATURES_IMU::type&)>(
          [&](const channels::VIO_STATUS_AND_FEATURES_IMU::type&) { ++pairs; }),
      {0, 1});
  graph->Subscribe("test", channels::RAW_FEATURES(),
                   std::function<void(const std::shared_ptr<const engine_data::FeatureMeasurements>&)>(
                       [&](const std::shared_ptr<const engine_data::FeatureMeasurements>&) {
                         ++raw_features;
                       }),
                   {0, 1});
  graph->Subscribe("test", channels::FISHEYE_IMAGE(),
                   std::function<void(const engine_data::ImageClaimCheck&)>(
                       [&](const engine_data::ImageClaimCheck&) { ++images; }),
                   {0, 1});
  context->AddPointCloudCallback(
      [&](const std::shared_ptr<const engine_data::PointCloud>&) { ++point_clouds; });

  PoseRecord poses;
  poses.Subscribe(context.get(), replay.sequence());

  const camera_models::CameraModel<double>& camera = replay.provider()->GetCameraModel(0);
  {
    CpuFeatureExtractor extractor(CpuFeatureExtractor::Config(), camera);
    MotionTrackingInterface::FeaturesInput features = context->RegisterFeaturesInput();
    replay.Start(context.get(), &extractor,
                 [&](const std::shared_ptr<const engine_data::FeatureMeasurements>& f) {
                   ++extracted;
                   features(f);
                 });
    replay.FeedAndStop();
  }  // the extractor delivers what it has and joins
  context->WaitUntilIdle();

  std::lock_guard<std::mutex> lock(poses.mutex);
  std::printf("%d feature sets, %zu poses (%d unavailable), %d point clouds, %d mapping pairs\n",
              extracted.load(), poses.estimated.size(), poses.failures, point_clouds.load(),
              pairs.load());
  EXPECT_GT(extracted, 20);
  EXPECT_EQ(raw_features, extracted);
  EXPECT_EQ(images, 0);
  EXPECT_EQ(context->image_cache()->size(), 0u);
  EXPECT_GT(point_clouds, 0);
  // The mapping's data filter paired frames, and its processing thread took them.
  EXPECT_GT(pairs, 0);
  ASSERT_NE(context->mapping_back_end(), nullptr);
  ASSERT_NE(context->mapping_back_end()->data_manager(), nullptr);
  EXPECT_GT(context->mapping_back_end()->data_manager()->first_frame_time(), 0.0);
  ASSERT_GE(poses.estimated.size(), 10u);
  const std::vector<double> errors = AlignedErrors(poses.estimated, poses.truth);
  double sum = 0.0, worst = 0.0;
  for (double e : errors) {
    sum += e * e;
    worst = std::max(worst, e);
  }
  const double rmse = std::sqrt(sum / errors.size());
  std::printf("device pose after SE(3) alignment: RMSE %.4f m, worst %.4f m\n", rmse, worst);
  EXPECT_LE(worst, 0.05);
}

// A phone's sensor stack can deliver NaN or infinite readings: the session drops them at its
// IMU input and keeps tracking, within the same bound.
TEST(MotionTrackingContextSequenceTest, NonFiniteSensorReadingsKeepTheSessionTracking) {
  Replay replay;
  auto context = std::make_unique<MotionTrackingContext>(
      MotionTrackingContext::Config(), replay.provider(), NewDatasetId(),
      [](logs::proto::vr::veltro::VeltroLog) {},
      pose_manager::CreatePoseManager(*replay.provider()));
  PoseRecord poses;
  poses.Subscribe(context.get(), replay.sequence());

  // From the tenth frame on, every fifth frame goes out after one bad reading of the gyroscope
  // or the accelerometer, on any axis, stamped between the samples already sent and the next.
  const float bad[] = {NAN, INFINITY, -INFINITY};
  const auto& samples = replay.sequence().imu_samples;
  int pushed = 0;
  const auto glitch = [&](size_t i) {
    if (i < 10 || i % 5 != 0) return;
    // The feeder sends a frame once its exposure's second half is read (5 ms, global shutter).
    const int64_t available_ns = replay.sequence().frames[i].t_ns + 5000000;
    const auto next = std::upper_bound(
        samples.begin(), samples.end(), available_ns,
        [](int64_t t, const replay::ImuSample& s) { return t < s.t_ns; });
    if (next == samples.begin() || next == samples.end()) return;
    std::vector<float> values = {0.1f, 9.8f, 0.2f};
    values[static_cast<size_t>(pushed) % 3] = bad[static_cast<size_t>(pushed / 3) % 3];
    const int type = pushed % 2 == 0 ? 4 : 1;
    if (android_stand_in::PushSensorEvent(type, ((next - 1)->t_ns + next->t_ns) / 2, values) > 0) {
      ++pushed;
    }
  };
  const camera_models::CameraModel<double>& camera = replay.provider()->GetCameraModel(0);
  {
    CpuFeatureExtractor extractor(CpuFeatureExtractor::Config(), camera);
    replay.Start(context.get(), &extractor, context->RegisterFeaturesInput());
    replay.FeedAndStop(glitch);
    EXPECT_GE(pushed, 9);
    EXPECT_EQ(replay.source().num_non_finite_events(), pushed);
  }
  context->WaitUntilIdle();

  std::lock_guard<std::mutex> lock(poses.mutex);
  ASSERT_GE(poses.estimated.size(), 10u);
  for (const Eigen::Vector3d& p : poses.estimated) ASSERT_TRUE(p.allFinite());
  double worst = 0.0;
  for (double e : AlignedErrors(poses.estimated, poses.truth)) worst = std::max(worst, e);
  EXPECT_LE(worst, 0.05);
  // Still tracking at the end.
  EXPECT_GE(poses.last_ns, replay.sequence().frames.back().t_ns - 500000000);
}

// The context goes while frames flow: the inputs it handed out stay with the data source and the
// extractor, and no callback of its nodes or of its clients runs once it is gone.
TEST(MotionTrackingContextSequenceTest, TeardownWhileFramesFlow) {
  Replay replay;
  auto context = std::make_unique<MotionTrackingContext>(
      MotionTrackingContext::Config(), replay.provider(), NewDatasetId(),
      [](logs::proto::vr::veltro::VeltroLog) {}, pose_manager::CreatePoseManager(*replay.provider()));
  std::atomic<bool> alive{true};
  std::atomic<int> late_calls{0};
  std::mutex mutex;
  std::condition_variable running;
  int running_statuses = 0;
  context->AddPointCloudCallback([&](const std::shared_ptr<const engine_data::PointCloud>&) {
    if (!alive) ++late_calls;
  });
  context->AddWorldPoseNodeChangedCallback([&](const pose_manager::PoseNode*) {
    if (!alive) ++late_calls;
  });
  context->graph()->Subscribe(
      "test", channels::VIO_STATUS(),
      std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
          [&](const std::shared_ptr<const engine_data::VioStatus>& status) {
            if (!alive) ++late_calls;
            std::lock_guard<std::mutex> lock(mutex);
            if (status->initialization_state == 3) ++running_statuses;
            running.notify_all();
          }),
      {0, 1});

  const camera_models::CameraModel<double>& camera = replay.provider()->GetCameraModel(0);
  CpuFeatureExtractor extractor(CpuFeatureExtractor::Config(), camera);
  replay.Start(context.get(), &extractor, context->RegisterFeaturesInput());
  std::thread feeder([&] { replay.FeedAndStop(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    running.wait(lock, [&] { return running_statuses >= 5; });
  }
  context.reset();
  alive = false;
  feeder.join();
  EXPECT_EQ(late_calls, 0);
}

}  // namespace
}  // namespace perception
}  // namespace kx
