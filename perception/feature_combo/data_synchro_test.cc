/*
 * Drives DataSynchro with synthetic features, images and IMU samples and checks when frames are
 * released, what is dropped and what is logged. The first tests cover the feature path: IMU
 * coverage, camera masks, stereo pairing, IMU trimming and the queue limit. The later ones use a
 * real image cache and step through GetKltImages, where the seed, the previous time and the IMU
 * time together decide each result. The previous time is passed back in from call to call, so the
 * order of calls within a test matters.
 */
#include "perception/feature_combo/data_synchro.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/feature_combo/testing/feature_combo_testing.h"
#include "testing/log_lines.h"

namespace feature_combo {
namespace {

using feature_combo_testing::AddImage;
using feature_combo_testing::MakeFeatures;
using feature_combo_testing::MakeImu;
using feature_combo_testing::MakeProvider;
using feature_combo_testing::ProviderOptions;

// Android's numbers for the warning and error priorities.
constexpr int kLogWarning = 5;
constexpr int kLogError = 6;

std::unique_ptr<DataSynchro> MakeSynchro(bool stereo, double readout_time = 0.0) {
  ProviderOptions options;
  options.stereo = stereo;
  options.readout_time = readout_time;
  const std::vector<int32_t> ids = stereo ? std::vector<int32_t>{0, 4} : std::vector<int32_t>{0};
  return std::make_unique<DataSynchro>(ids, MakeProvider(options), 6, 0.01);
}

TEST(DataSynchroTest, ReleasesAFrameOnceTheImuCoversItsExposureAndMargin) {
  // Margin 2 x 0.01 s, half of a 0.03 s readout: the IMU must reach t + 0.035001 s.
  auto synchro = MakeSynchro(false, 0.03);
  EXPECT_DOUBLE_EQ(synchro->time_sync_margin(), 0.02);
  EXPECT_DOUBLE_EQ(synchro->half_readout_time(), 0.015);
  const double t = 2.0;
  synchro->AddFeatures(MakeFeatures(t, 1));
  std::vector<FeaturePtr> features;
  engine_data::ImuMeasurementVector imu;
  struct Step {
    double imu_time;
    size_t buffered_imu;
    bool released;
  };
  // Steps build on each other, as samples stay buffered. The fourth falls 1e-7 s short, a hundred
  // times the 1e-9 tolerance, and must still be refused.
  const Step steps[] = {
      {t - 0.1, 1, false},
      {t + 0.035, 2, false},
      {t + 0.035, 2, false},  // equal to the newest: ignored
      {t + 0.0350009, 3, false},
      {t + 0.035001, 4, true},
  };
  for (const Step& s : steps) {
    synchro->AddImuMeasurement(MakeImu(s.imu_time));
    EXPECT_EQ(synchro->num_buffered_imu_measurements(), s.buffered_imu) << s.imu_time - t;
    EXPECT_EQ(synchro->GetSynchronizedData(&features, &imu, 0.0), s.released) << s.imu_time - t;
  }
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0]->timestamp, t);
  // A previous time of 0 trims only samples up to -0.033, so all four are handed out.
  EXPECT_EQ(imu.size(), 4u);
  EXPECT_EQ(synchro->num_buffered_features(0), 0u);
}

TEST(DataSynchroTest, CameraMasks) {
  struct Case {
    int32_t mask;
    bool stereo;
    size_t camera0, camera1;  // sets buffered per camera index
    bool unknown;
  };
  // Mask 16 means camera 1, which neither setup has, so its set is dropped without a log. Mask 2
  // means camera 4, which only the stereo setup has. Only 7 is unknown and logged.
  const Case cases[] = {
      {0, false, 1, 0, false}, {1, false, 1, 0, false},  {16, false, 0, 0, false},
      {2, false, 0, 0, false}, {2, true, 0, 1, false},   {7, false, 0, 0, true},
  };
  for (const Case& c : cases) {
    auto synchro = MakeSynchro(c.stereo);
    android_stand_in::ScopedLogCapture capture;
    synchro->AddFeatures(MakeFeatures(1.0, c.mask));
    EXPECT_EQ(synchro->num_buffered_features(0), c.camera0) << c.mask;
    if (c.stereo) EXPECT_EQ(synchro->num_buffered_features(1), c.camera1) << c.mask;
    EXPECT_EQ(testing::LoggedExactly(&capture, kLogError, "Unknown camera mask: 7"), c.unknown);
  }
  EXPECT_EQ(CameraIdFromMask(16), 1);
}

TEST(DataSynchroTest, StereoSetsPairWithinOneMillisecond) {
  auto synchro = MakeSynchro(true);
  // Far past the first feature sets, so that pairing alone decides the results.
  synchro->AddImuMeasurement(MakeImu(5.0));
  std::vector<FeaturePtr> features;
  engine_data::ImuMeasurementVector imu;
  synchro->AddFeatures(MakeFeatures(1.000, 1));
  synchro->AddFeatures(MakeFeatures(1.002, 2));
  {
    android_stand_in::ScopedLogCapture capture;
    EXPECT_FALSE(synchro->GetSynchronizedData(&features, &imu, 0.0));
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kLogError, "Stereo pair images have mismatched timestamps: 1 1.002"));
  }
  // The earlier (camera 0's) set went; camera 1's waits for its partner.
  EXPECT_EQ(synchro->num_buffered_features(0), 0u);
  EXPECT_EQ(synchro->num_buffered_features(1), 1u);
  // Right at the limit of 1 ms from the waiting 1.002, which still pairs, because only a larger
  // difference is refused.
  synchro->AddFeatures(MakeFeatures(1.003, 1));
  ASSERT_TRUE(synchro->GetSynchronizedData(&features, &imu, 0.0));
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0]->timestamp, 1.003);
  EXPECT_EQ(features[1]->timestamp, 1.002);

  // Twelve significant digits.
  synchro->AddImuMeasurement(MakeImu(2000.0));
  synchro->AddFeatures(MakeFeatures(1234.56789012345, 1));
  synchro->AddFeatures(MakeFeatures(1234.56, 2));
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(synchro->GetSynchronizedData(&features, &imu, 0.0));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kLogError, "Stereo pair images have mismatched timestamps: 1234.56789012 1234.56"));
  // This time camera 1's set was the earlier one, so it is the one dropped and camera 0's waits.
  EXPECT_EQ(synchro->num_buffered_features(0), 1u);
  EXPECT_EQ(synchro->num_buffered_features(1), 0u);
}

TEST(DataSynchroTest, HandsOutImuFromOneFrameBeforeThePreviousFrame) {
  auto synchro = MakeSynchro(false);
  // Samples every 5 ms from 0 to 1.0 s, reaching well past the frame at 0.5.
  for (int k = 0; k <= 200; ++k) synchro->AddImuMeasurement(MakeImu(k * 0.005));
  synchro->AddFeatures(MakeFeatures(0.5, 1));
  std::vector<FeaturePtr> features;
  engine_data::ImuMeasurementVector imu;
  const double t_previous = 0.4;
  ASSERT_TRUE(synchro->GetSynchronizedData(&features, &imu, t_previous));
  // Samples at or before 0.367 + 1e-6 go: 0.370 is the first kept.
  EXPECT_NEAR(imu.front().timestamp, 0.37, 1e-12);
  EXPECT_EQ(imu.back().timestamp, 1.0);
  EXPECT_GT(imu.front().timestamp, t_previous - 0.033 + 1e-6);
  // Trimmed samples are gone from the buffer itself, while those handed out stay in it.
  EXPECT_EQ(synchro->num_buffered_imu_measurements(), imu.size());
}

TEST(DataSynchroTest, KeepsAtMostThirtyFeatureSetsWhileNoImuArrives) {
  auto synchro = MakeSynchro(false);
  android_stand_in::ScopedLogCapture capture;
  for (int k = 0; k < 40; ++k) synchro->AddFeatures(MakeFeatures(1.0 + k / 30.0, 1));
  EXPECT_EQ(synchro->num_buffered_features(0), kMaxBufferedFeatureSets);
  EXPECT_TRUE(capture.Contains(kLogError, "dropping the oldest feature set"));
  synchro->AddImuMeasurement(MakeImu(10.0));
  std::vector<FeaturePtr> features;
  engine_data::ImuMeasurementVector imu;
  ASSERT_TRUE(synchro->GetSynchronizedData(&features, &imu, 0.0));
  // Forty sets went in and thirty fit, so sets 0 to 9 were dropped and number 10 is at the front.
  EXPECT_DOUBLE_EQ(features[0]->timestamp, 1.0 + 10 / 30.0);
}

TEST(DataSynchroDeathTest, TheImageCacheMustBeLargerThanTheKltBuffer) {
  // Five equals the KLT buffer size, which is not enough: the check asks for more.
  EXPECT_DEATH(DataSynchro({0}, MakeProvider(ProviderOptions()), 5, 0.01),
               "image_cache_size must be greater than kMaxAllowedKLTImageBufferSize");
}

constexpr int64_t kNs = 1000000000LL;
// Frames start at 10 s and are about a thirtieth of a second apart.
int64_t FrameNs(int k) { return 10 * kNs + k * 33333333LL; }
// Uses the same multiplication as the code under test, so the doubles are identical. GetKltImages
// compares the seed with the image time exactly and needs that.
double FrameSeconds(int k) { return FrameNs(k) * 1e-9; }

TEST(DataSynchroTest, TheSixthImageEvictsTheOldest) {
  // Twelve slots for six images: the cache evicts nothing, so any loss comes from the synchro's
  // own limit.
  auto cache = engine_data::ImageCache::Create(12, image_cache::DropPolicy::kDropOldest, false);
  auto synchro = MakeSynchro(false);
  std::vector<engine_data::ImageClaimCheck> checks;
  for (int k = 0; k < 6; ++k) {
    checks.push_back(AddImage(cache.get(), FrameNs(k), k, 1));
    synchro->AddImages(checks.back());
    EXPECT_EQ(synchro->num_buffered_images(0), std::min(k + 1, 5));
  }
  synchro->AddImuMeasurement(MakeImu(20.0));
  std::vector<ScopedImagePtr> images;
  engine_data::ImuMeasurementVector imu;
  // Pretends that frame 0 was the last step. Frame 0 has left the buffer, so the next later image
  // is frame 1.
  double previous = FrameSeconds(0);
  ASSERT_TRUE(synchro->GetKltImages(&images, &imu, &previous, FrameSeconds(0)));
  EXPECT_EQ((*images[0])->frame_index, 1);  // image 0 is gone
  synchro->ClearScopedImages();
  EXPECT_EQ(synchro->num_buffered_images(0), 0u);
}

TEST(DataSynchroTest, AfterAReseedOnlyTheSeedImageStartsTheKltSequence) {
  auto cache = engine_data::ImageCache::Create(12, image_cache::DropPolicy::kDropOldest, false);
  auto synchro = MakeSynchro(false);
  std::vector<engine_data::ImageClaimCheck> checks;
  for (int k : {0, 1, 2, 3}) {
    checks.push_back(AddImage(cache.get(), FrameNs(k), k, 1));
    synchro->AddImages(checks.back());
  }
  std::vector<ScopedImagePtr> images;
  engine_data::ImuMeasurementVector imu;
  double previous = -1.0;
  // No seed yet.
  EXPECT_FALSE(synchro->GetKltImages(&images, &imu, &previous, -1.0));
  synchro->AddImuMeasurement(MakeImu(FrameSeconds(3) + 0.01));
  // The seed frame's image is gone: nothing starts, even though later images wait.
  EXPECT_FALSE(synchro->GetKltImages(&images, &imu, &previous, FrameSeconds(1) + 0.001));
  EXPECT_EQ(previous, -1.0);

  // Seeded at frame 1: images before it go; frame 1 comes first, then 2 and 3.
  auto again = MakeSynchro(false);
  for (const auto& check : checks) again->AddImages(check);
  // 0.021 s past frame 2 is just over the 0.020001 s needed, so frames 1 and 2 are covered and
  // frame 3 is not.
  again->AddImuMeasurement(MakeImu(FrameSeconds(2) + 0.021));
  for (int expected : {1, 2}) {
    // The seed stays the same while previous moves on: the first call matches the seed exactly,
    // the second takes the next later image.
    ASSERT_TRUE(again->GetKltImages(&images, &imu, &previous, FrameSeconds(1)));
    EXPECT_EQ((*images[0])->frame_index, expected);
    EXPECT_EQ(previous, FrameSeconds(expected));
  }
  // Frame 3 waits for IMU covering it.
  EXPECT_FALSE(again->GetKltImages(&images, &imu, &previous, FrameSeconds(1)));
  again->AddImuMeasurement(MakeImu(FrameSeconds(3) + 0.021));
  ASSERT_TRUE(again->GetKltImages(&images, &imu, &previous, FrameSeconds(1)));
  EXPECT_EQ((*images[0])->frame_index, 3);
  // No image is later than frame 3, so there is nothing left to hand out.
  EXPECT_FALSE(again->GetKltImages(&images, &imu, &previous, FrameSeconds(1)));
  // Handing out an image does not remove it. Only frame 0 was dropped, for being older than the
  // seed.
  EXPECT_EQ(again->num_buffered_images(0), 3u);
}

TEST(DataSynchroTest, AnEvictedImageNeverReachesTheKltPath) {
  // Six slots, so images 1 to 6 fill the cache and push out image 0, whose claim check is then
  // stale.
  auto cache = engine_data::ImageCache::Create(6, image_cache::DropPolicy::kDropOldest, false);
  auto synchro = MakeSynchro(false);
  const engine_data::ImageClaimCheck first = AddImage(cache.get(), FrameNs(0), 0, 1);
  std::vector<engine_data::ImageClaimCheck> later;
  for (int k = 1; k <= 6; ++k) later.push_back(AddImage(cache.get(), FrameNs(k), k, 1));
  android_stand_in::ScopedLogCapture capture;
  synchro->AddImages(first);  // evicted by the sixth later image
  EXPECT_EQ(synchro->num_buffered_images(0), 0u);
  EXPECT_TRUE(capture.Contains(kLogWarning, "not used for KLT"));
  synchro->AddImages(later[0]);
  synchro->AddImuMeasurement(MakeImu(20.0));
  std::vector<ScopedImagePtr> images;
  engine_data::ImuMeasurementVector imu;
  double previous = -1.0;
  // Image 0 never entered the buffer. Frame 1 waits there, but its time is not the seed's, so the
  // sequence does not start and previous stays at -1.
  EXPECT_FALSE(synchro->GetKltImages(&images, &imu, &previous, FrameSeconds(0)));
  // Seeding again at frame 1 starts the sequence with the image that is waiting.
  ASSERT_TRUE(synchro->GetKltImages(&images, &imu, &previous, FrameSeconds(1)));
  EXPECT_TRUE(images[0]->IsValid());
}

}  // namespace
}  // namespace feature_combo
