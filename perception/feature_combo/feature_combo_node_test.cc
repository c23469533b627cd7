/*
 * Drives the node through its channels or its direct entry points with small hand-made inputs, and
 * checks what it subscribes to, when it publishes and which calibration values it holds. Most
 * tests use a synchronous graph: publishing an input runs the node before the call returns, so the
 * collected records can be checked right after each publish. Feature frames come out only once IMU
 * samples reach far enough past them, so the order and timestamps of the published samples decide
 * the outcome. Flags have to be set before a node is built. The death tests match the text of
 * fatal checks for missing calibration, a null graph and unset callbacks.
 */
#include "perception/feature_combo/feature_combo_node.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/feature_detection_and_tracking.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/feature_combo/testing/feature_combo_testing.h"
#include "testing/log_lines.h"

namespace feature_combo {
namespace {

namespace channels = named_channel_graph::channels;
using feature_combo_testing::AddImage;
using feature_combo_testing::MakeFeatures;
using feature_combo_testing::MakeImu;
using feature_combo_testing::MakeProvider;
using feature_combo_testing::ProviderOptions;

constexpr int kLogInfo = 4;
constexpr int kLogWarning = 5;
// In field order: an image cache of 6, VIO_STATUS subscribed, IMU samples one at a time rather
// than in batches, and no debug matches.
const FeatureComboOptions kContextOptions{6, true, false, false};

// Overrides the KLT flag for one scope and puts the old value back in the destructor, which also
// runs when a fatal assertion leaves the test early. Declare it before the node it should affect.
class ScopedKltFlag {
 public:
  explicit ScopedKltFlag(bool value) : saved_(FLAGS_use_30hz_klt_on_DoG) {
    FLAGS_use_30hz_klt_on_DoG = value;
  }
  ~ScopedKltFlag() { FLAGS_use_30hz_klt_on_DoG = saved_; }

 private:
  bool saved_;
};

// A node wired into a synchronous graph, with the test publishing its inputs and collecting its
// outputs.
struct GraphFixture {
  // The subscription captures `this`, so a fixture has to stay where it was constructed; copying
  // or moving it would leave the callback filling the old object's `published`.
  explicit GraphFixture(const ProviderOptions& provider_options = ProviderOptions(),
                        FeatureComboOptions options = kContextOptions)
      : graph(/*synchronous=*/true) {
    node = AddFeatureComboNode(1, options, MakeProvider(provider_options), &graph);
    publish_features = graph.GetPublisher("Test", channels::RAW_FEATURES());
    publish_imu = graph.GetPublisher("Test", channels::IMU_MEASUREMENTS());
    publish_status = graph.GetPublisher("Test", channels::VIO_STATUS());
    graph.Subscribe("Test", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                    std::function<void(const FeatureTracksPtr&)>(
                        [this](const FeatureTracksPtr& m) { published.push_back(m); }),
                    {0, 0});
  }
  using ChannelsOf = quarlo_channel_graph::ChannelRegistry::NodeChannels;
  // Looks the node up under the name AddFeatureComboNode registers it with, so renaming the node
  // there breaks this lookup.
  const ChannelsOf& Channels() {
    return graph.GetScheduler()->channel_registry()->node_channels().at("FeatureComboNode");
  }

  named_channel_graph::NamedChannelGraph graph;
  std::unique_ptr<FeatureComboNode> node;
  std::function<void(const channels::RAW_FEATURES::type&)> publish_features;
  std::function<void(const channels::IMU_MEASUREMENTS::type&)> publish_imu;
  std::function<void(const channels::VIO_STATUS::type&)> publish_status;
  std::vector<FeatureTracksPtr> published;
};

// Frames 40 ms apart from 1 s on: each image, the features of the first frame only (the seed),
// and an IMU sample covering the frame.
void FeedKltFrames(int count, engine_data::ImageCache* cache,
                   const std::function<void(const engine_data::ImageClaimCheck&)>& image,
                   const std::function<void(const FeaturePtr&)>& features,
                   const std::function<void(const engine_data::ImuMeasurement&)>& imu) {
  // Samples land 30 ms after their frame, past the 20 ms a frame has to be covered for, and 40 ms
  // apart, longer than the 1/35 s trigger interval. Frames at 1.00, 1.04 and 1.08 s thus get
  // samples at 1.03, 1.07 and 1.11 s, and each sample can trigger processing.
  for (int k = 0; k < count; ++k) {
    const int64_t t_ns = 1000000000LL + k * 40000000LL;
    image(AddImage(cache, t_ns, k, 1));
    if (k == 0) {
      // The seed carries no keypoints; its timestamp, camera mask and frame index are all these
      // tests need to start tracking.
      auto seed = std::make_shared<engine_data::FeatureMeasurements>();
      seed->timestamp = t_ns * 1e-9;
      seed->camera_id = 1;
      seed->frame_index = k;
      features(seed);
    }
    imu(MakeImu(t_ns * 1e-9 + 0.03));
  }
}

TEST(FeatureComboNodeTest, SubscribesToImagesOnlyWithKltTracking) {
  for (bool klt : {false, true}) {
    // Has to precede the fixture, whose constructor builds the node and makes the subscriptions.
    ScopedKltFlag flag(klt);
    GraphFixture f;
    std::set<std::string> expected{"RAW_FEATURES", "IMU_MEASUREMENTS", "VIO_STATUS"};
    if (klt) expected.insert("FISHEYE_IMAGE");
    EXPECT_EQ(f.Channels().subscribed_channels, expected) << klt;
    // The KLT output is registered as published whether or not the flag is on; only the image
    // subscription depends on it.
    EXPECT_EQ(f.Channels().published_channels,
              (std::set<std::string>{"FEATURE_TRACKS_AND_IMU_MEASUREMENTS",
                                     "KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS"}));
  }
  // Without odometry status and with batched IMU, VIO_STATUS disappears and the batch channel
  // replaces the single-sample one. The loop's flag override has ended here, so the absence of
  // FISHEYE_IMAGE relies on KLT being off by default.
  GraphFixture batch(ProviderOptions(), {6, false, true, true});
  EXPECT_EQ(batch.Channels().subscribed_channels,
            (std::set<std::string>{"RAW_FEATURES", "BATCH_IMU_MEASUREMENTS"}));
  EXPECT_EQ(batch.Channels().published_channels.count("DEBUG_FEATURE_MATCHES"), 1u);
}

TEST(FeatureComboNodeTest, ImuSamplesTriggerProcessingAtMost35TimesASecond) {
  // The frame at 0.21 s is covered (0.21 + 0.02 + 1e-6) by the sample at 0.235, but only the
  // trigger at 0.260 (the first more than 1/35 s after the one at 0.230) processes it.
  {
    GraphFixture f;
    f.publish_features(MakeFeatures(0.21, 1));
    std::vector<size_t> published_after;
    for (int k = 0; k <= 14; ++k) {
      // Samples run from 0.200 to 0.270 s. The first one triggers, the next trigger is at 0.230 s,
      // and that one falls 1e-6 s short of covering the frame, which needs 0.230001 s.
      f.publish_imu(MakeImu(0.2 + k * 0.005));
      published_after.push_back(f.published.size());
    }
    // Index 12 is the sample at 0.2 + 12 * 0.005 = 0.260 s. The count then stays at 1, since no
    // second frame was sent.
    for (int k = 0; k <= 14; ++k) EXPECT_EQ(published_after[k], k >= 12 ? 1u : 0u) << k;
  }
  {
    // Exactly 1/35 s after the last trigger does not trigger; just after it does. The frame is
    // that early only with no minimum interval between processed frames.
    const double saved = FLAGS_min_time_between_processed_features;
    // Overridden only while the fixture builds its node, then restored at once so later tests keep
    // the default.
    FLAGS_min_time_between_processed_features = 0.0;
    GraphFixture f;
    FLAGS_min_time_between_processed_features = saved;
    f.publish_imu(MakeImu(0.0));
    f.publish_features(MakeFeatures(0.005, 1));
    // 1/35 s is about 0.0286 s and the frame needs samples up to 0.025001 s, so coverage is met
    // and only the strict comparison with the last trigger holds the frame back.
    f.publish_imu(MakeImu(1.0 / 35.0));  // covers the frame
    EXPECT_EQ(f.published.size(), 0u);
    f.publish_imu(MakeImu(1.0 / 35.0 + 0.001));
    EXPECT_EQ(f.published.size(), 1u);
  }
}

TEST(FeatureComboNodeTest, TheFirstFrameIntegratesFromTimeZero) {
  GraphFixture f;
  android_stand_in::ScopedLogCapture capture;
  for (int k = 0; k <= 20; ++k) f.publish_imu(MakeImu(0.9 + k * 0.01));
  // No IMU sample follows the features, so their arrival alone has to process the frame; the
  // samples already reach 1.1 s.
  f.publish_features(MakeFeatures(1.0, 1));
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_TRUE(capture.Contains(kLogWarning, "Gyro samples do not cover << [ 0 ; 1 ] sec."));
  EXPECT_TRUE(capture.Contains(kLogWarning, "Skipping first feature measurement"));
  const FeatureTracksPtr& record = f.published[0];
  // The samples start at 0.9 s and cannot cover the span from time zero, so the motion stays at
  // the identity, written x, y, z, w, with a rotation of exactly zero.
  EXPECT_EQ(record->statistics.camera_motions[0].quaternion(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(record->statistics.gyro_rotation[0], 0.0);
  ASSERT_TRUE(record->imu_measurements);
  // The samples from 0.90 to 1.10 s are all handed on, even though the gyro integration over the
  // whole span failed.
  EXPECT_EQ(record->imu_measurements->size(), 21u);
}

TEST(FeatureComboNodeTest, OdometryStatusSwitchesTheCalibrationValues) {
  ProviderOptions provider_options;
  GraphFixture f(provider_options);
  const Eigen::Vector3d default_bias = provider_options.default_gyro_bias;
  const engine_data::TransformationVector calibration = f.node->I_T_C();
  EXPECT_EQ(f.node->gyro_bias(), default_bias);

  auto running = std::make_shared<engine_data::VioStatus>();
  // State 3 is the one from which the node takes the bias, the time offset and the extrinsics
  // together.
  running->initialization_state = 3;
  running->state.imu_biases_and_velocity.head<3>() = Eigen::Vector3d(0.1, 0.2, 0.3);
  running->state.t_s = 0.004;
  running->state.I_T_C_vector.push_back(geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(0.5, 0, 0)));
  f.publish_status(running);
  EXPECT_EQ(f.node->gyro_bias(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(f.node->time_offset(), 0.004);
  EXPECT_EQ(f.node->I_T_C()[0].translation(), Eigen::Vector3d(0.5, 0, 0));

  // Until the window starts, the gyroscope bias is the one the odometry starts from (at rest,
  // the one it reads); nothing else of a running state is taken.
  const Eigen::Vector3d starting_bias(0.01, -0.02, 0.005);
  for (int state : {0, 1, 2}) {
    // Going back to the running state first makes each case prove that the node drops the running
    // values, not merely that it never took them.
    f.publish_status(running);
    // The copy keeps the 0.004 s offset and the 0.5 translation, so the checks below fail if the
    // node reads either of them in states 0 to 2.
    auto other = std::make_shared<engine_data::VioStatus>(*running);
    other->initialization_state = state;
    other->state.imu_biases_and_velocity.head<3>() = starting_bias;
    f.publish_status(other);
    EXPECT_EQ(f.node->gyro_bias(), state == 0 ? default_bias : starting_bias) << state;
    EXPECT_EQ(f.node->time_offset(), 0.0) << state;
    EXPECT_EQ(f.node->I_T_C()[0].translation(), calibration[0].translation()) << state;
  }
}

TEST(FeatureComboNodeDeathTest, MissingImuExtrinsicsAreFatal) {
  ProviderOptions options;
  options.imu_extrinsics = false;
  // The expected text is a regular expression, hence the escaped parentheses and brackets.
  EXPECT_DEATH(FeatureComboNode({0}, MakeProvider(options), 6),
               "Check failed: calibration_provider->CheckExtrinsicsAvailable\\( "
               "brenvik::SensorFrameId::kIMUID0, camera_ids_\\[i\\]\\) IMU to camera, 0, "
               "transformation not found. There should at least be a CAD calibration file.");
  named_channel_graph::NamedChannelGraph graph(true);
  EXPECT_DEATH(AddFeatureComboNode(1, kContextOptions, MakeProvider(ProviderOptions()), nullptr),
               "Check failed: named_channel_graph ");
}

TEST(FeatureComboNodeDeathTest, PublishingWithoutACallbackIsFatal) {
  // The sample at 2.0 s is already there when the frame at 1.0 s arrives, so OnRawFeatures goes
  // straight to publishing and meets the unset callback.
  EXPECT_DEATH(
      {
        FeatureComboNode node({0}, MakeProvider(ProviderOptions()), 6);
        node.OnImuMeasurement(MakeImu(2.0));
        node.OnRawFeatures(MakeFeatures(1.0, 1));
      },
      "SetFeatureTracksAndIMUMeasurementsCallback was not called.");

  ScopedKltFlag flag(true);
  // The feature track callback is set here so that publishing the seed succeeds; the process must
  // then die on the first tracked image instead.
  EXPECT_DEATH(
      {
        auto cache = engine_data::ImageCache::Create(6, image_cache::DropPolicy::kDropOldest, false);
        FeatureComboNode node({0}, MakeProvider(ProviderOptions()), 6);
        node.SetFeatureTracksAndIMUMeasurementsCallback([](const FeatureTracksPtr&) {});
        FeedKltFrames(
            3, cache.get(), [&node](const engine_data::ImageClaimCheck& c) { node.OnImage(c); },
            [&node](const FeaturePtr& f) { node.OnRawFeatures(f); },
            [&node](const engine_data::ImuMeasurement& m) { node.OnImuMeasurement(m); });
      },
      "SetKLTFeatureTracksAndIMUMeasurementsCallback was not called.");
}

TEST(FeatureComboNodeTest, TwoCamerasPublishOneRecordPerStereoFrame) {
  ProviderOptions provider_options;
  provider_options.stereo = true;
  named_channel_graph::NamedChannelGraph graph(true);
  auto node = AddFeatureComboNode(2, kContextOptions, MakeProvider(provider_options), &graph);
  EXPECT_EQ(node->camera_ids(), (std::vector<int32_t>{0, 4}));
  std::vector<FeatureTracksPtr> published;
  graph.Subscribe("Test", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                  std::function<void(const FeatureTracksPtr&)>(
                      [&published](const FeatureTracksPtr& m) { published.push_back(m); }),
                  {0, 0});
  auto publish_features = graph.GetPublisher("Test", channels::RAW_FEATURES());
  auto publish_imu = graph.GetPublisher("Test", channels::IMU_MEASUREMENTS());
  for (int k = 0; k < 3; ++k) {
    const double t = 1.0 + 0.1 * k;
    // The masks are bits by camera position, 1 for the first and 2 for the second, although the
    // camera identifiers are 0 and 4.
    for (int32_t mask : {1, 2}) {
      auto features = std::make_shared<engine_data::FeatureMeasurements>();
      features->timestamp = t;
      features->camera_id = mask;
      features->frame_index = k;
      publish_features(features);
    }
    // Twenty samples reach 0.095 s past the frame, enough to release the last frame too, which no
    // later samples follow.
    for (int s = 0; s < 20; ++s) publish_imu(MakeImu(t + 0.005 * s));
  }
  // Three records from six feature messages: the two halves of a stereo frame are joined by
  // timestamp, not published separately.
  ASSERT_EQ(published.size(), 3u);
  for (const auto& record : published) {
    EXPECT_EQ(record->feature_measurements.size(), 2u);
    EXPECT_EQ(record->statistics.camera_motions.size(), 2u);
    EXPECT_EQ(record->feature_measurements[1].timestamp, record->feature_measurements[0].timestamp);
  }
}

TEST(FeatureComboNodeTest, ClearScopedImageBuffersReleasesEveryCacheSlot) {
  ScopedKltFlag flag(true);
  auto cache = engine_data::ImageCache::Create(6, image_cache::DropPolicy::kDropOldest, false);
  GraphFixture f;
  auto publish_image = f.graph.GetPublisher("Test", channels::FISHEYE_IMAGE());
  f.node->SetKLTFeatureTracksAndIMUMeasurementsCallback([](const FeatureTracksPtr&) {});
  FeedKltFrames(4, cache.get(), publish_image, f.publish_features, f.publish_imu);
  // Four images fit in the cache of six, so none was dropped and all still occupy their slots
  // before the clear.
  EXPECT_EQ(cache->size(), 4u);
  // Capturing starts only now, so the exact match below sees the lines of the clear and none from
  // the feeding.
  android_stand_in::ScopedLogCapture capture;
  f.node->ClearScopedImageBuffers();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_TRUE(testing::LoggedExactly(&capture, kLogInfo,
                                     "Cleared scoped_image buffers in feature_combo."));
}

}  // namespace
}  // namespace feature_combo
