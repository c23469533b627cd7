// The feature node end to end on the built-in synthetic sequence: its frames through the DoG
// extraction onto RAW_FEATURES, its IMU onto IMU_MEASUREMENTS, the calibration from its device
// profile; the published tracks are checked against the generator's scene and poses.

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/engine_data/timestamp_constants.h"
#include "base/generic/random_generator.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/feature_combo/feature_combo_node.h"
#include "perception/feature_combo/testing/feature_combo_testing.h"
#include "perception/image_processing/feature_processing/tracking_ransac.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "testing/sequence/sequence.h"
#include "testing/sequence/sequence_profile.h"
#include "testing/synthetic/generator.h"

namespace feature_combo {
namespace {

namespace channels = named_channel_graph::channels;

// Records of one run in the order of publication: `dog` from the extracted features, `klt` from
// the images tracked between them.
struct Output {
  std::vector<FeatureTracksPtr> dog;
  std::vector<FeatureTracksPtr> klt;
};

// The sequence, its images, the extracted features and the scene are built once for the suite and
// only read by the tests, so each run feeds the same keypoints and differs only in flag, lag and
// calibration.
class FeatureComboSequenceTest : public ::testing::Test {
 protected:
  // The sequence has to be read first, since ProviderWithReadout takes the calibration from it. A
  // failed assertion returns at once and leaves the later pointers null.
  static void SetUpTestSuite() {
    util::StatusOr<replay::Sequence> read = replay::ReadSequence(VELTRO_DEFAULT_SEQUENCE);
    ASSERT_TRUE(read.ok()) << read.status();
    sequence_ = new replay::Sequence(read.ValueOrDie());
    provider_ = new std::shared_ptr<const calibration_provider::CalibrationProvider>(
        ProviderWithReadout(0.0));
    ASSERT_TRUE(*provider_ != nullptr && (*provider_)->IsValid());
    // The generator's settings of the built-in sequence give its scene and poses.
    scene_ = new replay::SyntheticScene(replay::BuiltInSequenceOptions());
    // The scene is regenerated from options rather than read from the sequence, so its frame count
    // here and each frame time below are compared; a mismatch would check tracks against the wrong
    // poses.
    ASSERT_EQ(scene_->FrameTimes().size(), sequence_->frames.size());

    const camera_models::CameraModel<double>& camera = (*provider_)->GetCameraModel(0);
    CPUFeatureExtractor::FeatureExtractorWrapper extractor(
        camera.image_width(), camera.image_height(), camera.image_width(), 4, 800, &camera, true,
        true);
    features_ = new std::vector<std::shared_ptr<const engine_data::FeatureMeasurements>>();
    // Sized up front because LoadFrame writes into the slot of each frame; the images are kept to
    // be published again in every run.
    images_ = new std::vector<replay::GrayImage>(sequence_->frames.size());
    for (size_t k = 0; k < sequence_->frames.size(); ++k) {
      ASSERT_EQ(scene_->FrameTimes()[k], sequence_->frames[k].t_ns);
      ASSERT_TRUE(sequence_->LoadFrame(k, &(*images_)[k]).ok());
      std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
      engine_data::BinaryFeatureStore descriptors;
      auto features = std::make_shared<engine_data::FeatureMeasurements>();
      ASSERT_TRUE(extractor.ExtractFeatures((*images_)[k].pixels.data(), &keypoints, &descriptors));
      extractor.FillFeatureMeasurements(keypoints, descriptors, features.get());
      generic::GenerateUniqueId(&features->id);
      features->camera_id = 1;  // the tracking camera's mask
      features->frame_index = static_cast<int32_t>(k);
      // Integer nanoseconds become the seconds the node works in; the frame index keeps the link
      // back to the exact integer time.
      features->timestamp = sequence_->frames[k].t_ns * 1e-9;
      features_->push_back(features);
    }
  }

  // The sequence's calibration, its cameras given `readout` seconds of rolling-shutter readout.
  static std::shared_ptr<const calibration_provider::CalibrationProvider> ProviderWithReadout(
      double readout) {
    // Goes from the sequence's device profile to a calibration config and then to a provider.
    // Either conversion failing gives a null pointer, which callers have to check before use.
    brenvik::DeviceProfileProto profile;
    if (!replay::DeviceProfileOf(*sequence_, &profile).ok()) return nullptr;
    camera_models::CameraModelFactory<double> factory;
    brenvik::QuarloCalibrationConfig<double> calibration;
    if (!calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory,
                                                                          &calibration)) {
      return nullptr;
    }
    // The readout is changed before the provider is built, since the provider is handed out as
    // const. It overwrites the value of every camera.
    for (auto& camera : calibration.id_to_camera) camera.second->set_shutter_readout_time(readout);
    return std::make_shared<const calibration_provider::CalibrationProvider>(
        "vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration);
  }

  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a set-up that stopped
    // halfway.
    delete sequence_;
    delete provider_;
    delete scene_;
    delete features_;
    delete images_;
  }

  // Frames at 30 Hz, each followed by the 200 Hz IMU samples up to `imu_lag` seconds before the
  // next frame (the rest after the last frame).
  static Output Run(bool klt, double imu_lag = 0.0,
                    std::shared_ptr<const calibration_provider::CalibrationProvider> provider =
                        nullptr) {
    // A null provider means the shared one, which has zero readout.
    if (provider == nullptr) provider = *provider_;
    const bool saved = FLAGS_use_30hz_klt_on_DoG;
    const bool saved_random_seed = FLAGS_random_generator_use_random_seed;
    FLAGS_use_30hz_klt_on_DoG = klt;
    // The node's RANSAC draws from the flag's fixed seed rather than the clock: the same draws,
    // and so the same records, on every run.
    FLAGS_random_generator_use_random_seed = false;
    // The subscriptions write into this by reference, so it is declared before the graph and
    // destroyed after it.
    Output out;
    named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
    std::unique_ptr<FeatureComboNode> node =
        AddFeatureComboNode(1, {6, true, false, false}, provider, &graph);
    // The flags can go back as soon as the node exists because it takes both while being built;
    // reading either one later would make the runs see the wrong setting.
    FLAGS_use_30hz_klt_on_DoG = saved;
    FLAGS_random_generator_use_random_seed = saved_random_seed;
    graph.Subscribe("Test", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                    std::function<void(const FeatureTracksPtr&)>(
                        [&out](const FeatureTracksPtr& m) { out.dog.push_back(m); }),
                    {0, 0});
    graph.Subscribe("Test", channels::KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                    std::function<void(const FeatureTracksPtr&)>(
                        [&out](const FeatureTracksPtr& m) { out.klt.push_back(m); }),
                    {0, 0});
    auto publish_features = graph.GetPublisher("Test", channels::RAW_FEATURES());
    auto publish_imu = graph.GetPublisher("Test", channels::IMU_MEASUREMENTS());
    auto publish_image = graph.GetPublisher("Test", channels::FISHEYE_IMAGE());
    auto cache = engine_data::ImageCache::Create(6, image_cache::DropPolicy::kDropOldest, false);

    // Carries on across frames, so each sample is sent once and in time order.
    size_t next_imu = 0;
    const size_t n = sequence_->frames.size();
    for (size_t k = 0; k < n; ++k) {
      const replay::GrayImage& image = (*images_)[k];
      // The image goes out before its features and the samples that follow, so it is already
      // available when those samples release the frame.
      publish_image(feature_combo_testing::AddImage(cache.get(), sequence_->frames[k].t_ns,
                                                    static_cast<int32_t>(k), 1, image.pixels,
                                                    image.width, image.height));
      publish_features((*features_)[k]);
      // With a lag of 0.05 s and frames 0.033 s apart, the samples sent before frame k+1 stop
      // about 0.017 s before frame k itself. After the last frame the limit is infinite, which
      // flushes the remaining samples.
      const double t_next = k + 1 < n ? sequence_->frames[k + 1].t_ns * 1e-9 - imu_lag
                                      : std::numeric_limits<double>::infinity();
      while (next_imu < sequence_->imu.size() && sequence_->imu[next_imu].timestamp < t_next) {
        publish_imu(sequence_->imu[next_imu++]);
      }
    }
    // The cache is destroyed before the node, so the node has to give up its images here. The size
    // check then shows that the run left no slot occupied.
    node->ClearScopedImageBuffers();
    EXPECT_EQ(cache->size(), 0u);
    return out;
  }

  // Goes through the frame index instead of converting the timestamp back, which could miss the
  // exact nanosecond because of rounding.
  static int64_t FrameNs(const engine_data::FeatureMeasurements& features) {
    return sequence_->frames[features.frame_index].t_ns;
  }

  // Fraction of the later set's keypoints whose identifier the earlier set holds and whose
  // position lies within 1 px of where the scene point behind the earlier keypoint projects.
  static void CompareWithTruth(const engine_data::FeatureMeasurements& earlier,
                               const engine_data::FeatureMeasurements& later, int* shared,
                               int* within) {
    // Positions of the earlier set by identifier. The two counters are added to and never reset
    // here, so a caller can total them over many records.
    std::map<int32_t, Eigen::Vector2d> earlier_positions;
    for (int i = 0; i < earlier.measurements.cols(); ++i) {
      earlier_positions[earlier.feature_ids[i]] = earlier.measurements.col(i);
    }
    for (int j = 0; j < later.measurements.cols(); ++j) {
      const auto it = earlier_positions.find(later.feature_ids[j]);
      // A track that begins in the later set has no earlier position to compare with and is left
      // out of both counts.
      if (it == earlier_positions.end()) continue;
      ++*shared;
      // The earlier pixel is traced to a scene point, which is then projected with the later
      // frame's pose. If the ray misses the scene or the point does not project, the track counts
      // as shared but not as within, so it lowers the ratio.
      const replay::PixelHit hit = scene_->PixelQuery(FrameNs(earlier), it->second);
      Eigen::Vector2d expected;
      if (hit.hit && scene_->Project(FrameNs(later), hit.G_point, &expected) &&
          (expected - later.measurements.col(j)).norm() <= 1.0) {
        ++*within;
      }
    }
  }

  // Plain pointers, created in SetUpTestSuite and freed in TearDownTestSuite, so the suite's data
  // has a defined lifetime and does not depend on static destruction order.
  static replay::Sequence* sequence_;
  static std::shared_ptr<const calibration_provider::CalibrationProvider>* provider_;
  static replay::SyntheticScene* scene_;
  static std::vector<std::shared_ptr<const engine_data::FeatureMeasurements>>* features_;
  static std::vector<replay::GrayImage>* images_;
};

replay::Sequence* FeatureComboSequenceTest::sequence_ = nullptr;
std::shared_ptr<const calibration_provider::CalibrationProvider>* FeatureComboSequenceTest::provider_ =
    nullptr;
replay::SyntheticScene* FeatureComboSequenceTest::scene_ = nullptr;
std::vector<std::shared_ptr<const engine_data::FeatureMeasurements>>*
    FeatureComboSequenceTest::features_ = nullptr;
std::vector<replay::GrayImage>* FeatureComboSequenceTest::images_ = nullptr;

TEST_F(FeatureComboSequenceTest, PublishesEveryThirdFrameWithTracksOnTheGroundTruth) {
  const Output out = Run(false);
  EXPECT_TRUE(out.klt.empty());
  ASSERT_GE(out.dog.size(), 35u);
  // The first record has no earlier frame to match against, so RANSAC has nothing to work on.
  EXPECT_EQ(out.dog[0]->statistics.ransac_iterations, 0);
  EXPECT_EQ(out.dog[0]->statistics.num_inlier_matches, 0);
  int shared = 0, within = 0, keypoints = 0, ransac_iterations = 0;
  for (size_t r = 0; r < out.dog.size(); ++r) {
    const engine_data::FeatureTracksAndIMUMeasurements& record = *out.dog[r];
    const engine_data::FeatureMeasurements& features = record.feature_measurements[0];
    // At 30 Hz input and 0.1 s between published frames, record r comes from frame 3r: 0, 3, 6 and
    // so on.
    EXPECT_EQ(features.frame_index, 3 * static_cast<int>(r)) << r;
    ASSERT_TRUE(record.imu_measurements);
    ASSERT_FALSE(record.imu_measurements->empty());
    EXPECT_LE(record.imu_measurements->front().timestamp, features.timestamp);
    // A frame is released only once samples reach 0.02 s past it, and the record has to carry
    // those samples along.
    EXPECT_GE(record.imu_measurements->back().timestamp, features.timestamp + 0.02);
    EXPECT_EQ(features.feature_ids.size(), static_cast<size_t>(features.measurements.cols()));
    if (r == 0) continue;
    const engine_data::FeatureMeasurements& previous = out.dog[r - 1]->feature_measurements[0];
    EXPECT_NEAR(features.timestamp - previous.timestamp, 0.1, 1e-6);
    // The adaptive RANSAC reports one less than the hypotheses it drew, so 0 when its first draw
    // already satisfied 99.5 % of the tracks, which the close, clean floor allows; at most the
    // cap less one.
    EXPECT_GE(record.statistics.ransac_iterations, 0) << r;
    EXPECT_LT(record.statistics.ransac_iterations, FLAGS_ransac_max_iterations) << r;
    EXPECT_GT(record.statistics.num_inlier_matches, 0) << r;
    ransac_iterations += record.statistics.ransac_iterations;
    // The record's samples must not begin more than 0.038 s before the previous frame: 0.033 s of
    // margin plus one 5 ms step of the 200 Hz IMU.
    EXPECT_LE(previous.timestamp - 0.033, record.imu_measurements->front().timestamp + 0.005);
    int frame_shared = 0;
    CompareWithTruth(previous, features, &frame_shared, &within);
    // More than half of a frame's keypoints have to continue tracks of the previous record, so the
    // accuracy ratio below cannot pass on a handful of matches.
    EXPECT_GT(frame_shared, features.measurements.cols() / 2) << "frame " << r;
    shared += frame_shared;
    keypoints += static_cast<int>(features.measurements.cols());
  }
  // Single frames may report 0, but over the whole sequence at least one has to need more than its
  // first draw.
  EXPECT_GT(ransac_iterations, 0);
  RecordProperty("continued_tracks", shared);
  RecordProperty("within_1px", within);
  RecordProperty("keypoints", keypoints);
  // Judged over the whole run, not per frame: with 1000 continued tracks, up to 50 may lie more
  // than 1 px off.
  EXPECT_GE(within, 0.95 * shared) << within << " of " << shared;
}

TEST_F(FeatureComboSequenceTest, KltCarriesTheSeedsIdentifiersThroughTheImagesBetweenSeeds) {
  const Output out = Run(true);
  ASSERT_GE(out.dog.size(), 35u);
  // Two images lie between neighbouring seeds, so n seeds enclose 2n - 2 of them; the bound allows
  // two fewer. For 35 seeds that means at least 66 tracked records.
  ASSERT_GE(out.klt.size(), 2 * out.dog.size() - 4);
  std::set<int> seed_frames;
  for (const auto& record : out.dog) seed_frames.insert(record->feature_measurements[0].frame_index);
  int last_frame = -1;
  int shared = 0, within = 0, keypoints = 0;
  size_t seed = 0;
  for (const auto& record : out.klt) {
    const engine_data::FeatureMeasurements& tracked = record->feature_measurements[0];
    // Each image at most once, never a seed frame itself.
    EXPECT_GT(tracked.frame_index, last_frame);
    last_frame = tracked.frame_index;
    EXPECT_EQ(seed_frames.count(tracked.frame_index), 0u) << tracked.frame_index;
    // Both lists are in frame order, so the index only moves forward, to the last seed before the
    // tracked frame. For tracked frame 4 and seeds 0, 3, 6 it stops at 3.
    while (seed + 1 < out.dog.size() &&
           out.dog[seed + 1]->feature_measurements[0].frame_index < tracked.frame_index) {
      ++seed;
    }
    const engine_data::FeatureMeasurements& seed_features = out.dog[seed]->feature_measurements[0];
    ASSERT_LT(seed_features.frame_index, tracked.frame_index);
    // Seeds are three frames apart, so a tracked frame is one or two after its seed; a larger gap
    // would mean it was compared with an outdated seed.
    EXPECT_LE(tracked.frame_index - seed_features.frame_index, 2);
    int frame_shared = 0;
    CompareWithTruth(seed_features, tracked, &frame_shared, &within);
    // Every tracked identifier is one of the seed frame's.
    EXPECT_EQ(frame_shared, tracked.measurements.cols());
    // Guards against tracking that loses nearly everything and would still pass the identifier
    // check with an empty set.
    EXPECT_GT(tracked.measurements.cols(), 50);
    shared += frame_shared;
    keypoints += static_cast<int>(tracked.measurements.cols());
  }
  // Every image between two seeds was published.
  const int first_seed = *seed_frames.begin(), last_seed = *seed_frames.rbegin();
  int between = 0;
  for (const auto& record : out.klt) {
    const int f = record->feature_measurements[0].frame_index;
    if (f > first_seed && f < last_seed) ++between;
  }
  // The frames strictly between the first and last seed, less the seeds among them. For seeds 0, 3
  // and 6 this gives 6 - 2 = 4, namely frames 1, 2, 4 and 5.
  EXPECT_EQ(between, (last_seed - first_seed) - (static_cast<int>(seed_frames.size()) - 1));
  RecordProperty("klt_keypoints", keypoints);
  RecordProperty("klt_within_1px", within);
  EXPECT_GE(within, 0.95 * shared) << within << " of " << shared;
}

// A phone's rolling shutter, with the IMU arriving up to 0.1 s behind the images as on a loaded
// processor: every frame, DoG and KLT, waits for the samples past its last row and the odometry's
// time-sync span, and none is lost to the wait.
TEST_F(FeatureComboSequenceTest, RollingShutterFramesWaitForTheSamplesPastTheirLastRow) {
  const double readout = 0.0185;
  const auto provider = ProviderWithReadout(readout);
  ASSERT_TRUE(provider != nullptr && provider->IsValid());
  // The reference for the record counts, with the same readout but no delay; only the lag differs
  // in the runs below.
  const Output on_time = Run(true, 0.0, provider);
  // The largest lag is about three frame intervals, so several images are waiting before the
  // samples for the oldest arrive.
  for (const double lag : {0.0, 0.05, 0.1}) {
    SCOPED_TRACE(lag);
    const Output out = Run(true, lag, provider);
    // Equal counts show that a late IMU only delays frames; a frame dropped while waiting would
    // make either list shorter.
    EXPECT_EQ(out.dog.size(), on_time.dog.size());
    EXPECT_EQ(out.klt.size(), on_time.klt.size());
    for (const std::vector<FeatureTracksPtr>* records : {&out.dog, &out.klt}) {
      for (const FeatureTracksPtr& record : *records) {
        const double t = record->feature_measurements[0].timestamp;
        ASSERT_TRUE(record->imu_measurements && !record->imu_measurements->empty());
        // The readout is centred on the timestamp, so the samples must begin at least 0.00925 s
        // before it for a readout of 0.0185 s.
        EXPECT_LE(record->imu_measurements->front().timestamp, t - 0.5 * readout);
        // After the timestamp, the samples must cover the other half of the readout plus half the
        // time-sync buffer, for tracked images as well as for extracted features.
        EXPECT_GE(record->imu_measurements->back().timestamp,
                  t + 0.5 * (readout + FLAGS_time_sync_integration_buffer))
            << "frame " << record->feature_measurements[0].frame_index;
      }
    }
  }
}

}  // namespace
}  // namespace feature_combo
