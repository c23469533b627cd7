/*
 * Turns the buffered images of one frame into a feature record with keypoints, descriptors and
 * undistorted coordinates per camera. ComputeDescriptorsForBuffer finds the frame's image set,
 * runs DetectFeatures on its images, undistorts the keypoints with each camera's model, appends
 * the record to the feature buffer and erases the set together with older ones. One detector
 * serves both cameras: the constructor builds it with camera 0's model and the first image fixes
 * its size, so later images must have the same layout.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/feature_detector_helper.h"

#include <utility>

#include "base/engine_data/feature_descriptor_types.h"
#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/logging/logging.h"

namespace localization {
namespace {

constexpr char kSourcePath[] =
    "perception/loop_closure/loop_detector_manager/src/feature_detector_helper.cc";

// Call sites pass __func__ and __LINE__ so that a registration names the place that holds the
// image; written in here, they would be the same for both.
image_cache::RegistrationInfo Registration(const char* function, int line) {
  return image_cache::RegistrationInfo(kSourcePath, function, line);
}

}  // namespace

FeatureDetectorHelper::FeatureDetectorHelper(
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopDetectorInitOptions& options)
    : calibration_provider_(std::move(calibration_provider)), options_(options) {
  // Read through the member, since the parameter has been moved from. The detector gets the
  // address of the provider's own model, not of a copy.
  const camera_models::CameraModel<double>& camera = calibration_provider_->GetCameraModel(0);
  if (options_.feature_descriptor == engine_data::kFeatureDetectorLIFT) {
    feature_detector_ = std::make_unique<gpu_freak::LIFTFeatureDetector>(&camera);
  } else {
    LOG(FATAL) << "Feature detector " << options_.feature_descriptor << " not supported";
  }
}

// Returns false only for an empty image buffer. True does not promise a record: an unknown frame
// changes neither buffer, and a frame that lost an image has its set dropped without one. Callers
// have to look in the feature buffer.
bool FeatureDetectorHelper::ComputeDescriptorsForBuffer(const generic::UniqueId& keyframe_id,
                                                        ImageBuffer* image_buffer,
                                                        FeatureBuffer* features_buffer) {
  CHECK(image_buffer != nullptr);
  CHECK(features_buffer != nullptr);
  if (image_buffer->empty()) return false;

  auto found = image_buffer->end();
  // An image of either camera can select the set. Images that are no longer valid are skipped, so
  // a set that lost them all is not found and stays until a newer frame's erase takes it.
  for (auto set = image_buffer->begin(); set != image_buffer->end() && found == image_buffer->end();
       ++set) {
    for (const engine_data::ImageClaimCheck& claim_check : *set) {
      engine_data::ScopedConstImagePtr image(claim_check, Registration(__func__, __LINE__));
      if (image.IsValid() && image->id == keyframe_id) {
        found = set;
        break;
      }
    }
  }
  if (found == image_buffer->end()) return true;

  const ImageSet& images = *found;
  auto features =
      std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(images.size()));
  size_t processed = 0;
  // Images are acquired anew here, so one that was valid in the search may be gone. `processed`
  // counts valid images and picks both record slot and camera; after a gap later images shift down
  // a slot, but then the count stays below the set's size and the record is not appended.
  for (const engine_data::ImageClaimCheck& claim_check : images) {
    engine_data::ScopedConstImagePtr image(claim_check, Registration(__func__, __LINE__));
    if (!image.IsValid()) continue;
    engine_data::FeatureMeasurements& measurements = features->feature_measurements[processed];
    DetectFeatures(*image, &measurements);

    std::unique_ptr<camera_models::CameraModel<double>> secondary;
    const camera_models::CameraModel<double>* camera = nullptr;
    if (processed == 0) {
      camera = &calibration_provider_->GetCameraModel(0);
    } else if (processed == 1) {
      secondary = calibration_provider_->GetCameraModel(4).Clone();
      camera = secondary.get();
    } else {
      LOG(FATAL) << "Unhandled camera index " << processed;
    }

    const int num_keypoints = static_cast<int>(measurements.measurements.cols());
    engine_data::UndistortedFeatureMeasurements undistorted(num_keypoints);
    for (int k = 0; k < num_keypoints; ++k) {
      // Starting on the optical axis keeps z at 1 where the model writes no ray. A pixel without a
      // ray keeps its column, so columns still match the keypoints, and its valid flag is 0.
      Eigen::Vector3d ray = Eigen::Vector3d::UnitZ();
      const bool valid = camera->PixelToRay(measurements.measurements.col(k), &ray);
      undistorted.valid_undistorted_measurements[k] = valid ? 1 : 0;
      undistorted.undistorted_measurements.col(k) = ray.head<2>() / ray.z();
    }
    features->undistorted_feature_measurements[processed] = std::move(undistorted);
    ++processed;
  }

  if (processed == images.size() && processed > 0) {
    features_buffer->push_back(std::move(features));
  } else {
    LOG(ERROR) << "Failed to process all images to features. Num-images:" << images.size()
               << " features: " << processed;
  }
  // `images` refers into this buffer, so the erase has to come last. It runs after a failure too.
  // With three sets and the match in the second, only the third remains.
  image_buffer->erase(image_buffer->begin(), found + 1);
  return true;
}

void FeatureDetectorHelper::DetectFeatures(const engine_data::Image2& image,
                                           engine_data::FeatureMeasurements* feature_measurements) {
  CHECK_NOTNULL(feature_measurements);
  CHECK(feature_detector_);
  const int width = static_cast<int>(image.width());
  const int height = static_cast<int>(image.height());
  // Left to the first image because the constructor knows neither size nor stride.
  if (!feature_detector_->IsInitialized()) {
    feature_detector_->Initialize(width, height, static_cast<int>(image.plane_row_stride(0)),
                                  FLAGS_max_number_of_descriptors_to_extract);
  }
  // The detector's buffers have the first image's size.
  CHECK(width == feature_detector_->width() && height == feature_detector_->height() &&
        static_cast<int>(image.plane_row_stride(0)) == feature_detector_->stride())
      << "Image of " << width << " x " << height << " for a detector of "
      << feature_detector_->width() << " x " << feature_detector_->height();
  feature_detector_->ExtractFeatures(image.plane_data(0), &feature_measurements->measurements,
                                     &feature_measurements->orientations,
                                     &feature_measurements->scales,
                                     &feature_measurements->descriptors);
  const size_t num_keypoints = static_cast<size_t>(feature_measurements->descriptors.Size());
  CHECK(feature_measurements->measurements.cols() == static_cast<int>(feature_measurements->scales.size()));
  CHECK(feature_measurements->orientations.size() == feature_measurements->scales.size());
  CHECK(num_keypoints == feature_measurements->scales.size());
  // Detection in a single image yields no tracks, so each keypoint gets -1 in place of a track id.
  feature_measurements->feature_ids.assign(num_keypoints, -1);
  feature_measurements->id = image.id;
  feature_measurements->timestamp = static_cast<double>(image.timestamp_ns) * 1e-9;
}

}  // namespace localization
