/*
 * Runs keypoint detection and descriptor computation on one image and copies the results into a
 * measurement structure. The constructor first limits the octave count to what the image size
 * allows, then builds the detector and the descriptor with that same count. Extraction goes from
 * one to the other through the caller's keypoint list, which has to stay paired with the
 * descriptors until it is exported.
 */
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"

#include "base/logging/logging.h"

namespace CPUFeatureExtractor {

// The smaller side decides: 12 x 100 gives widths 12, 6, 3 and 1, so a request for four octaves
// returns 3.
int UsableOctaves(int width, int height, int num_dog_octaves) {
  for (int i = 0; i < num_dog_octaves; ++i) {
    if ((static_cast<unsigned>(width) >> i) < 2u || (static_cast<unsigned>(height) >> i) < 2u) {
      return i;
    }
  }
  return num_dog_octaves;
}

FeatureExtractorWrapper::FeatureExtractorWrapper(int width, int height, int stride,
                                                 int num_dog_octaves, int max_num_features,
                                                 const camera_models::CameraModel<double>* camera,
                                                 bool use_optimized_code,
                                                 bool extract_lens_invariant_descriptors)
    : max_num_features_(max_num_features),
      use_optimized_code_(use_optimized_code),
      width_(width),
      height_(height),
      stride_(stride),
      num_octaves_(num_dog_octaves) {
  CHECK(max_num_features > 0);
  LOG(INFO) << "Max number of features to extract: " << max_num_features;
  if (!extract_lens_invariant_descriptors) {
    LOG(WARNING) << "Using ocvfreak, but Quarlo uses LIFT descriptors by default.";
  }
  // Replaces the requested count before either member is built, since both take it from here.
  num_octaves_ = UsableOctaves(width, height, num_dog_octaves);
  detector_ = std::make_unique<cpu_feature_detector_wrapper::DetectorWrapper>(
      width, height, stride, num_octaves_, use_optimized_code);
  descriptor_ = std::make_unique<cpu_lift::CpuLiftWrapper>(
      extract_lens_invariant_descriptors, width, height, stride, max_num_features, camera,
      /*rotation_invariant=*/true, /*pattern_scale=*/16.0f, num_octaves_);
}

FeatureExtractorWrapper::~FeatureExtractorWrapper() = default;

bool FeatureExtractorWrapper::ExtractFeatures(
    const uint8_t* image, std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
    engine_data::BinaryFeatureStore* descriptors) {
  // Detection must come first, as it fills the list to be described. The descriptor was built with
  // the same maximum, so the pruned list fits its limit.
  detector_->DetectAndPrune(image, max_num_features_, keypoints);
  descriptor_->ComputeDescriptors(image, keypoints, descriptors);
  return true;
}

void FeatureExtractorWrapper::FillFeatureMeasurements(
    const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
    const engine_data::BinaryFeatureStore& descriptors,
    engine_data::FeatureMeasurements* feature_measurements) const {
  CHECK_NOTNULL(feature_measurements);
  // A mismatch aborts, because row k of the descriptors belongs to keypoint k.
  CHECK(keypoints.size() == descriptors.Size());
  const int n = static_cast<int>(keypoints.size());
  engine_data::FeatureMeasurements& fm = *feature_measurements;
  fm.measurements.resize(2, n);
  // Unlike resize, assign also overwrites ids left from an earlier frame.
  fm.feature_ids.assign(n, 0);
  fm.orientations.resize(n);
  fm.scales.resize(n);
  fm.laplacian_scores.resize(n);
  fm.edge_scores.resize(n);
  fm.laplacian_minima.resize(n);
  for (int k = 0; k < n; ++k) {
    const auto& kp = keypoints[k];
    fm.measurements(0, k) = kp.refined_x;
    fm.measurements(1, k) = kp.refined_y;
    fm.orientations[k] = kp.orientation;
    fm.scales[k] = kp.refined_level;
    fm.laplacian_scores[k] = kp.response;
    fm.edge_scores[k] = kp.edge_score;
    fm.laplacian_minima[k] = static_cast<uint8_t>(kp.is_minimum);
  }
  fm.descriptors = descriptors;
}

}  // namespace CPUFeatureExtractor
