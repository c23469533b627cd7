#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_FEATURE_EXTRACTOR_WRAPPER_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_FEATURE_EXTRACTOR_WRAPPER_H_

// One camera image -> pruned DoG keypoints with 64-byte LIFT descriptors.
//
//   CPUFeatureExtractor::FeatureExtractorWrapper extractor(640, 480, 640, 4, 800, camera.get(),
//                                                          true, true);
//   std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
//   engine_data::BinaryFeatureStore descriptors;
//   extractor.ExtractFeatures(luminance, &keypoints, &descriptors);
//   extractor.FillFeatureMeasurements(keypoints, descriptors, &measurements);

#include <cstdint>
#include <memory>
#include <vector>

#include "base/engine_data/binary_feature_store.h"
#include "base/engine_data/feature_measurements.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_feature_detector_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_lift_wrapper.h"

namespace CPUFeatureExtractor {

class FeatureExtractorWrapper {
 public:
  FeatureExtractorWrapper(int width, int height, int stride, int num_dog_octaves,
                          int max_num_features, const camera_models::CameraModel<double>* camera,
                          bool use_optimized_code, bool extract_lens_invariant_descriptors);
  ~FeatureExtractorWrapper();

  bool ExtractFeatures(const uint8_t* image, std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                       engine_data::BinaryFeatureStore* descriptors);
  void FillFeatureMeasurements(const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
                               const engine_data::BinaryFeatureStore& descriptors,
                               engine_data::FeatureMeasurements* feature_measurements) const;

  int num_octaves() const { return num_octaves_; }

 private:
  int max_num_features_;
  bool use_optimized_code_;
  int width_, height_, stride_;
  int num_octaves_;
  std::unique_ptr<cpu_feature_detector_wrapper::DetectorWrapper> detector_;
  std::unique_ptr<cpu_lift::CpuLiftWrapper> descriptor_;
};

// DoG octaves usable on a width x height image, at most `num_dog_octaves`: an octave needs at least
// 2 x 2 pixels.
int UsableOctaves(int width, int height, int num_dog_octaves);

}  // namespace CPUFeatureExtractor

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_FEATURE_EXTRACTOR_WRAPPER_H_
