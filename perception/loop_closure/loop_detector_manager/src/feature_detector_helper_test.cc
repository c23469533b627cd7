/*
 * Runs FeatureDetectorHelper on rendered views of a synthetic scene held in a real image cache,
 * with a two-camera calibration made for the purpose. The fixture renders a view, puts it in the
 * cache and returns its claim check; the tests group these into image sets, call the helper and
 * inspect both buffers afterwards. They cover a complete frame, an unknown frame, a frame that
 * lost an image to eviction, and the inputs that end the process. Cache capacity and the order of
 * additions decide which images are still valid, so both matter in each test.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/feature_detector_helper.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "android/log.h"
#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/feature_combo/testing/feature_combo_testing.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "testing/log_lines.h"
#include "testing/synthetic/generator.h"

namespace localization {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Camera 0 a distortion-free pinhole (every pixel has a ray); camera 4 a field-of-view lens so
// short that only pixels within about 35 of the centre have one.
std::shared_ptr<const calibration_provider::CalibrationProvider> Provider() {
  brenvik::QuarloCalibrationConfig<double> calibration;
  camera_models::CameraModelFactory<double> factory;
  Eigen::VectorXd pinhole(7), fov(5);
  pinhole << 250.0, 250.0, 160.0, 120.0, 0.0, 0.0, 0.0;
  // The field-of-view model has a ray only while radius / 20 * 0.9 is below pi / 2, which gives a
  // radius of about 34.9 pixels. Most of the 320 x 240 image lies outside, so keypoints without a
  // ray are sure to be tested.
  fov << 20.0, 20.0, 160.0, 120.0, 0.9;
  calibration.id_to_camera[0] =
      factory.BuildCameraModel("calibu_fu_fv_u0_v0_k1_k2_k3", pinhole, kWidth, kHeight);
  calibration.id_to_camera[4] =
      factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", fov, kWidth, kHeight);
  for (const int id : {0, 4}) {
    // The two cameras sit at x = 0.01 and x = 0.11. The outer key 100 is the one the IMU is stored
    // under below.
    calibration.a_T_b_map[100][id] = geometry_toolbox::TypedTransformation<double>(
        Eigen::Vector4d(0.5, -0.5, 0.5, 0.5), Eigen::Vector3d(0.01 + 0.1 * (id == 4), 0.0, 0.0));
  }
  imu_toolbox::LinearImuModel imu;
  *imu.mutable_noise_terms() << 1e-3, 1e-5, 1e-2, 1e-4;
  calibration.id_to_imu[100] = imu;
  return std::make_shared<const calibration_provider::CalibrationProvider>("", calibration);
}

loop_closure::LoopDetectorInitOptions Options(const std::string& descriptor) {
  // The preset is built from a fixed name and only the field is overwritten, so an unsupported
  // name reaches the helper's constructor without passing through the preset code.
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kOnDevice);
  options.feature_descriptor = descriptor;
  return options;
}

// The image must still be in the cache: the pointer is dereferenced without a validity check. Ids
// needed after a call to the helper are therefore read before it, while the sets still exist.
generic::UniqueId IdOf(const engine_data::ImageClaimCheck& claim_check) {
  engine_data::ScopedConstImagePtr image(claim_check,
                                         image_cache::RegistrationInfo(__FILE__, __func__, __LINE__));
  return image->id;
}

class FeatureDetectorHelperTest : public ::testing::Test {
 protected:
  FeatureDetectorHelperTest() : scene_(SceneOptions()), times_(scene_.FrameTimes()) {}

  static replay::SyntheticOptions SceneOptions() {
    replay::SyntheticOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.duration_s = 1.0;
    return options;
  }

  // Frame k's view, as camera `camera`'s image (the second camera sees a later view).
  engine_data::ImageClaimCheck Add(engine_data::ImageCache* cache, int k, int camera) {
    // Frames are three samples apart and cameras one, so cameras 0 to 2 of neighbouring frames
    // never share a time. Frame 1 of camera 1 is sample 4.
    const int64_t t = times_[3 * k + camera];
    return feature_combo_testing::AddImage(cache, t, k, 1 << camera, scene_.Render(t).pixels,
                                           kWidth, kHeight);
  }

  // Declared before times_, which the constructor fills from it; members are initialised in
  // declaration order.
  replay::SyntheticScene scene_;
  std::vector<int64_t> times_;
};

TEST_F(FeatureDetectorHelperTest, DescribesEveryImageOfTheFrameAndDropsOlderSets) {
  // Six images go into eight slots, so nothing is evicted and each set stays complete.
  auto cache = engine_data::ImageCache::Create(8, image_cache::DropPolicy::kDropOldest, false);
  ImageBuffer images;
  for (int k = 0; k < 3; ++k) images.push_back({Add(cache.get(), k, 0), Add(cache.get(), k, 1)});
  const generic::UniqueId newest_first = IdOf(images[2][0]);
  const generic::UniqueId frame_ids[2] = {IdOf(images[1][0]), IdOf(images[1][1])};
  FeatureDetectorHelper helper(Provider(), Options("lens_invariant_ocvfreak"));
  FeatureBuffer features;

  // Any image of the set selects it.
  ASSERT_TRUE(helper.ComputeDescriptorsForBuffer(IdOf(images[1][1]), &images, &features));
  // Frame 1 was asked for, so frames 0 and 1 are gone and only frame 2's set is left.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(IdOf(images[0][0]), newest_first);
  ASSERT_EQ(features.size(), 1u);
  const engine_data::FeatureTracksAndIMUMeasurements& record = *features[0];
  ASSERT_EQ(record.feature_measurements.size(), 2u);
  ASSERT_EQ(record.undistorted_feature_measurements.size(), 2u);

  const auto provider = Provider();
  int invalid_rays = 0;
  for (int camera = 0; camera < 2; ++camera) {
    SCOPED_TRACE(camera);
    const engine_data::FeatureMeasurements& m = record.feature_measurements[camera];
    const engine_data::UndistortedFeatureMeasurements& u =
        record.undistorted_feature_measurements[camera];
    const int n = static_cast<int>(m.measurements.cols());
    // Guards the per-keypoint checks below against passing on an empty or nearly empty result.
    EXPECT_GT(n, 30);
    EXPECT_EQ(m.id, frame_ids[camera]);
    // Frame 1 starts at sample 3, so cameras 0 and 1 have samples 3 and 4. The product is written
    // as in the helper, which makes exact comparison possible.
    EXPECT_EQ(m.timestamp, static_cast<double>(times_[3 + camera]) * 1e-9);
    EXPECT_EQ(m.descriptors.Size(), n);
    EXPECT_EQ(m.descriptors.DescriptorSize(), 64);
    EXPECT_EQ(m.orientations.size(), static_cast<size_t>(n));
    EXPECT_EQ(m.feature_ids, std::vector<int32_t>(n, -1));
    ASSERT_EQ(u.undistorted_measurements.cols(), n);
    ASSERT_EQ(u.valid_undistorted_measurements.size(), static_cast<size_t>(n));
    const camera_models::CameraModel<double>& model = provider->GetCameraModel(camera == 0 ? 0 : 4);
    for (int k = 0; k < n; ++k) {
      Eigen::Vector3d ray;
      const bool has_ray = model.PixelToRay(m.measurements.col(k), &ray);
      EXPECT_EQ(u.valid_undistorted_measurements[k] != 0, has_ray);
      // Coordinates must be finite even for pixels without a ray, where only the valid flag tells
      // that they mean nothing.
      EXPECT_TRUE(u.undistorted_measurements.col(k).allFinite());
      if (has_ray) {
        EXPECT_LT((u.undistorted_measurements.col(k) - ray.head<2>() / ray.z()).norm(), 1e-12);
      } else {
        ++invalid_rays;
      }
    }
    // The pinhole has a closed form, which checks the result independently of PixelToRay: x = (u -
    // 160) / 250, so u = 285 gives 0.5.
    if (camera == 0) {
      EXPECT_LT((u.undistorted_measurements.row(0).transpose() -
                 (m.measurements.row(0).transpose().array() - 160.0).matrix() / 250.0)
                    .norm(),
                1e-9);
    }
  }
  // Camera 0 has a ray for every pixel, so the count comes from the second camera alone. The two
  // bounds show that it had keypoints of both kinds.
  EXPECT_GT(invalid_rays, 0);
  EXPECT_LT(invalid_rays, record.feature_measurements[1].measurements.cols());
}

TEST_F(FeatureDetectorHelperTest, UnknownFrameLeavesTheBuffers) {
  auto cache = engine_data::ImageCache::Create(8, image_cache::DropPolicy::kDropOldest, false);
  FeatureDetectorHelper helper(Provider(), Options("lens_invariant_ocvfreak"));
  ImageBuffer images;
  FeatureBuffer features;
  // With no images at all the result is false; the same unknown id gives true below, once there
  // are sets to search.
  EXPECT_FALSE(helper.ComputeDescriptorsForBuffer(generic::UniqueId(1, 2), &images, &features));
  for (int k = 0; k < 2; ++k) images.push_back({Add(cache.get(), k, 0)});
  features.push_back(std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1));
  const auto kept = features.front();
  EXPECT_TRUE(helper.ComputeDescriptorsForBuffer(generic::UniqueId(1, 2), &images, &features));
  EXPECT_EQ(images.size(), 2u);
  ASSERT_EQ(features.size(), 1u);
  // Compares pointers: the very same record must still be there, not an equal one.
  EXPECT_EQ(features.front(), kept);
}

TEST_F(FeatureDetectorHelperTest, EvictedImageGivesNoRecordButDropsTheSet) {
  // Room for two images: adding the third evicts the oldest, the set's second image.
  auto cache = engine_data::ImageCache::Create(2, image_cache::DropPolicy::kDropOldest, false);
  // Added before `first` although it comes second in the set, so that it is the oldest when the
  // cache overflows. `first` survives, and the set can still be found by its id.
  const engine_data::ImageClaimCheck second = Add(cache.get(), 0, 1);
  const engine_data::ImageClaimCheck first = Add(cache.get(), 0, 0);
  ImageBuffer images;
  images.push_back({first, second});
  images.push_back({Add(cache.get(), 1, 0)});
  FeatureDetectorHelper helper(Provider(), Options("lens_invariant_ocvfreak"));
  FeatureBuffer features;
  // Has to be in place before the call, whose single error line it collects.
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(helper.ComputeDescriptorsForBuffer(IdOf(first), &images, &features));
  EXPECT_TRUE(testing::LoggedExactly(&capture, ANDROID_LOG_ERROR,
                                     "Failed to process all images to features. Num-images:2 "
                                     "features: 1"));
  EXPECT_TRUE(features.empty());
  // The incomplete set is erased all the same; what remains is frame 1's.
  EXPECT_EQ(images.size(), 1u);
}

TEST_F(FeatureDetectorHelperTest, DiesOnUnsupportedInput) {
  EXPECT_DEATH(FeatureDetectorHelper(Provider(), Options("vtrack")),
               "Feature detector vtrack not supported");
  // This name is contained in the supported one, so the test also shows that the whole name is
  // compared.
  EXPECT_DEATH(FeatureDetectorHelper(Provider(), Options("ocvfreak")),
               "Feature detector ocvfreak not supported");
  FeatureDetectorHelper helper(Provider(), Options("lens_invariant_ocvfreak"));
  ImageBuffer images;
  FeatureBuffer features;
  // The pointer checks come before the id is used, so a default id will do.
  EXPECT_DEATH(helper.ComputeDescriptorsForBuffer({}, nullptr, &features),
               "Check failed: image_buffer != nullptr ");
  EXPECT_DEATH(helper.ComputeDescriptorsForBuffer({}, &images, nullptr),
               "Check failed: features_buffer != nullptr ");
  auto cache = engine_data::ImageCache::Create(8, image_cache::DropPolicy::kDropOldest, false);
  images.push_back({Add(cache.get(), 0, 0), Add(cache.get(), 0, 1), Add(cache.get(), 0, 2)});
  // A death test runs its statement in a child process, so the buffers here keep their contents
  // and the helper's detector stays uninitialised. The third image gets index 2, for which there
  // is no camera.
  EXPECT_DEATH(helper.ComputeDescriptorsForBuffer(IdOf(images[0][0]), &images, &features),
               "Unhandled camera index 2");
  engine_data::ScopedConstImagePtr image(images[0][0],
                                         image_cache::RegistrationInfo(__FILE__, __func__, __LINE__));
  EXPECT_DEATH(helper.DetectFeatures(*image, nullptr), "'feature_measurements' Must be non NULL");
  // The detector keeps the first image's size: a smaller image would be read out of bounds.
  engine_data::FeatureMeasurements measurements;
  // Runs in the test's own process to give the detector its size of 320 x 240; without it the
  // small image would be the first and would set the size itself.
  helper.DetectFeatures(*image, &measurements);
  // Needs no pixels, as the size check ends the process before the detector gets the image data.
  const engine_data::ImageClaimCheck small =
      feature_combo_testing::AddImage(cache.get(), 1, 9, 1, {}, kWidth / 2, kHeight / 2);
  engine_data::ScopedConstImagePtr small_image(
      small, image_cache::RegistrationInfo(__FILE__, __func__, __LINE__));
  EXPECT_DEATH(helper.DetectFeatures(*small_image, &measurements),
               "Image of 160 x 120 for a detector of 320 x 240");
}

}  // namespace
}  // namespace localization
