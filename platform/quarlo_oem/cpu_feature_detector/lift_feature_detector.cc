/*
 * Turns one image into parallel outputs (positions, orientations, scales and binary descriptors)
 * in which index k is the same keypoint throughout. Initialize fixes the image geometry and builds
 * the detector, while the first ExtractFeatures call completes the descriptor's setup. Each
 * extraction detects into the member keypoints_, hands that list to the descriptor and then copies
 * its fields out. Initialize therefore has to come first, and two extractions on one object must
 * not overlap.
 */
#include "platform/quarlo_oem/cpu_feature_detector/lift_feature_detector.h"

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/engine_data/hamming_distance.h"
#include "base/logging/logging.h"

namespace feature_extractor_base {

void FeatureExtractorBase::ExtractFeatures(
    const uint8_t* image, Eigen::Matrix2Xd* current_measurements,
    std::vector<float>* current_feature_orientations, std::vector<float>* current_feature_scales,
    engine_data::BinaryFeatureStore* current_feature_descriptors) {
  CHECK_NOTNULL(image);
  CHECK_NOTNULL(current_measurements);
  CHECK_NOTNULL(current_feature_orientations);
  CHECK_NOTNULL(current_feature_scales);
  CHECK_NOTNULL(current_feature_descriptors);
  ExtractFeatures(image, Eigen::Matrix3d::Identity(), current_measurements,
                  current_feature_orientations, current_feature_scales,
                  current_feature_descriptors);
}

}  // namespace feature_extractor_base

namespace gpu_freak {

// For 640x480 the shorter side runs 480, 240, 120, 60, 30, 15, 7 and stops at 3, which gives 7
// before the cap. An image with a side below 5 gives 0.
int DetectorOctaves(int width, int height, int cap) {
  int n = 0;
  while (width >= 5 && height >= 5) {
    width /= 2;
    height /= 2;
    ++n;
  }
  return std::min(n, cap);
}

LIFTFeatureDetector::LIFTFeatureDetector(const camera_models::CameraModel<double>* camera)
    : camera_(camera) {}

// The detector wrapper goes first, then the descriptor front.
LIFTFeatureDetector::~LIFTFeatureDetector() {
  cpu_detector_.reset();
  descriptor_.reset();
}

// Calling this again replaces both helpers, so the setup check in ExtractFeatures then runs
// against a fresh descriptor and the new geometry.
void LIFTFeatureDetector::Initialize(int width, int height, int stride, int max_num_features) {
  width_ = width;
  height_ = height;
  stride_ = stride;
  max_num_features_ = max_num_features;
  num_octaves_ = DetectorOctaves(width, height, FLAGS_number_of_octaves);
  cpu_detector_ = std::make_unique<cpu_feature_detector_wrapper::DetectorWrapper>(
      width, height, stride, num_octaves_, FLAGS_use_memory_optimized_cpu_DoG);
  descriptor_ = std::make_unique<FreakDescriptor>(/*use_cpu=*/true);
  initialized_ = true;
}

void LIFTFeatureDetector::ExtractFeatures(
    const uint8_t* image, const Eigen::Matrix3d& rotation, Eigen::Matrix2Xd* current_measurements,
    std::vector<float>* current_feature_orientations, std::vector<float>* current_feature_scales,
    engine_data::BinaryFeatureStore* current_feature_descriptors) {
  CHECK(IsInitialized());
  CHECK_NOTNULL(current_measurements);
  CHECK_NOTNULL(current_feature_orientations);
  CHECK_NOTNULL(current_feature_scales);
  CHECK_NOTNULL(current_feature_descriptors);
  CHECK(cpu_detector_);
  CHECK(descriptor_);
  // IsInitialized() is already true here, since it tells only that Initialize has run. The
  // descriptor takes its geometry on the first extraction, so a max_num_features_ of 0 or less
  // fails here and not in Initialize.
  if (!descriptor_->initialized()) {
    CHECK(max_num_features_ > 0);
    CHECK(kLensInvariantFreak == true);
    CHECK(descriptor_->Initialize( width_, height_, stride_, max_num_features_, num_octaves_, true , kLensInvariantFreak, camera_));  // NOLINT
  }
  cpu_detector_->DetectAndPrune(image, max_num_features_, &keypoints_);
  const int n = static_cast<int>(keypoints_.size());
  // The store is sized from the detected count before Compute fills it. The CHECK after Compute
  // demands one descriptor per keypoint, which keeps index k aligned across the outputs.
  current_feature_descriptors->Reset(engine_data::kLIFTDescriptorBytes, n);
  descriptor_->Compute(image, &keypoints_, current_feature_descriptors);
  CHECK(current_feature_descriptors->Size() == keypoints_.size());
  current_feature_orientations->clear();
  current_feature_scales->clear();
  current_feature_orientations->reserve(n);
  current_feature_scales->reserve(n);
  current_measurements->resize(2, n);
  for (int k = 0; k < n; ++k) {
    const auto& kp = keypoints_[k];
    (*current_measurements)(0, k) = kp.refined_x;
    (*current_measurements)(1, k) = kp.refined_y;
    current_feature_orientations->push_back(kp.orientation);
    // The scale handed out is the refined level, not the keypoint's sigma.
    current_feature_scales->push_back(kp.refined_level);
  }
}

}  // namespace gpu_freak
