#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CPU_FEATURE_DETECTOR_WRAPPER_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CPU_FEATURE_DETECTOR_WRAPPER_H_

// DoG detection for the descriptor: detect, drop keypoints whose FREAK pattern leaves the image,
// and thin the rest to the feature budget spread over image quadrants and octave groups.
//
//   cpu_feature_detector_wrapper::DetectorWrapper detector(640, 480, 640, 4, true);
//   std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
//   detector.DetectAndPrune(pixels, 800, &keypoints);

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/quarlo_oem/cpu_feature_detector/dog_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/optimized_dog_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"

namespace keypoint_pruning {

// Keeps at most `max_num_features` keypoints, strongest first per bucket, with the image centre
// topped up; see the .cc for the passes.
void SortAndDistributeKeypoints(int max_num_features, int width, int height, int num_octaves,
                                std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints);

}  // namespace keypoint_pruning

namespace cpu_feature_detector_wrapper {

class DetectorWrapper {
 public:
  DetectorWrapper(int width, int height, int stride, int num_octaves, bool use_optimized_code);
  ~DetectorWrapper();

  bool Detect(const uint8_t* image_ptr,
              std::vector<LaplacianDetector::ScaleSpaceKeypoint>* out_keypoints);
  bool DetectAndRemoveBorderKeypoints(
      const uint8_t* image_ptr, std::vector<LaplacianDetector::ScaleSpaceKeypoint>* out_keypoints);
  bool DetectAndPrune(const uint8_t* image_ptr, int max_num_features,
                      std::vector<LaplacianDetector::ScaleSpaceKeypoint>* out_keypoints);
  // Keeps only keypoints whose whole pattern lies inside a width x height image.
  static void RemoveBorderKeypoints(int num_octaves, int width, int height,
                                    std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints);

  int num_octaves() const { return num_octaves_; }

 private:
  std::unique_ptr<LaplacianDetector::ShortDoGScaleInvariantDetector> reference_detector_;
  std::unique_ptr<LaplacianDetector::OptimizedShortDoGScaleInvariantDetector> optimized_detector_;
  int width_, height_, stride_, num_octaves_;
  bool use_optimized_code_;
};

}  // namespace cpu_feature_detector_wrapper

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CPU_FEATURE_DETECTOR_WRAPPER_H_
