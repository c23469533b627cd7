#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_DOG_DETECTOR_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_DOG_DETECTOR_H_

// The reference DoG keypoint detector: extrema of the DoG stack over space and scale (26
// neighbours), refined to sub-pixel position and fractional level, filtered by contrast and by
// the ratio of principal curvatures, limited by a per-octave budget fixed by the first image's
// area, with thresholds that adapt from image to image.
//
//   LaplacianDetector::ShortDoGScaleInvariantDetector detector(4, 640, 480, 1, true, 1.7f, 10.0f);
//   detector.detect(&plane);   // Image<unsigned char>, one channel, any row stride
//   std::vector<ScaleSpaceKeypoint> keypoints;
//   keypoints.swap(detector.keypoints);
//
// Keypoints come out level by level, row by row, left to right. One thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/quarlo_oem/cpu_feature_detector/dog_common.h"
#include "platform/quarlo_oem/cpu_feature_detector/image.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_pyramid.h"

namespace LaplacianDetector {

class ShortDoGScaleInvariantDetector {
 public:
  // Prints the configuration banner. The octave count is max_octaves, or fewer when an octave of
  // the given size would be narrower or lower than 2 pixels. `subpixel_threshold` r is the
  // curvature ratio: the edge threshold is (r + 1)^2 / r.
  ShortDoGScaleInvariantDetector(int max_octaves, int width, int height,
                                 int max_subpixel_iterations, bool check_bounds,
                                 float laplacian_threshold, float subpixel_threshold);
  virtual ~ShortDoGScaleInvariantDetector();

  void detect(const Image<unsigned char>* im_ptr);

  static FullResolutionPoint to_full_resolution(int o, float c, float r) {
    return LaplacianDetector::to_full_resolution(o, c, r);
  }

  int num_octaves() const { return dog_stack->get_num_octaves(); }
  const std::vector<uint64_t>& get_budgets() const { return budgets; }
  float get_laplacian_threshold() const { return thresholds.laplacian_threshold; }
  float get_edge_threshold() const { return thresholds.edge_threshold; }
  // Bytes of the images and buffers held, keypoint storage included.
  int64_t allocated_bytes() const;

  std::vector<ScaleSpaceKeypoint> keypoints;

 private:
  void scan();
  void refine();

  std::unique_ptr<ShortBinomialGaussianScaleSpacePyramid> pyramid;
  std::unique_ptr<ShortLaplacianPyramid> dog_stack;
  bool m_gaussian_pyramid_enabled = true;
  int max_subpixel_iterations;
  DogThresholds thresholds;
  std::vector<uint64_t> budgets;
  bool budgets_pending = true;
  bool check_bounds;
};

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_DOG_DETECTOR_H_
