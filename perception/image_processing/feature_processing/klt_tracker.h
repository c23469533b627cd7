#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_KLT_TRACKER_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_KLT_TRACKER_H_

// Single-level Lucas-Kanade tracking of keypoints between two 8-bit images.
//
//   klt_tracker::KltTracker tracker;
//   klt_tracker::KltImage prev{width, height, stride, prev_pixels};
//   klt_tracker::KltImage next{width, height, stride, next_pixels};
//   // next_x, next_y hold the predicted positions on input and the results on output.
//   tracker.Track(prev, next, prev_x, prev_y, &next_x, &next_y, &status);
//
// There is no pyramid: the caller's prediction (from the gyroscope) replaces the coarse-to-fine
// search, so a keypoint must start within a few pixels of its true position. Patches are sampled
// in fixed point (14-bit bilinear weights, 64 x intensity) over a 13 x 13 window, with Scharr
// gradients; keypoints closer than 8 pixels to the previous image's border, with a flat or
// degenerate neighbourhood, or leaving the next image while iterating are lost (status 0).

#include <cstdint>
#include <vector>

namespace klt_tracker {

constexpr int32_t supported_window_size = 13;

// One 8-bit plane: `stride` bytes from a row to the next, `ptr_` at pixel (0, 0).
struct KltImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  const uint8_t* ptr_ = nullptr;
};

class KltTracker {
 public:
  KltTracker();

  void Track(const KltImage& prev_image, const KltImage& next_image,
             const std::vector<float>& prev_points_x, const std::vector<float>& prev_points_y,
             std::vector<float>* next_points_x, std::vector<float>* next_points_y,
             std::vector<uint8_t>* status);

  int32_t max_iterations_ = 30;
  float min_eigen_threshold_ = 1e-4f;
  float epsilon_ = 0.1f;
  int32_t window_size_ = supported_window_size;
  int32_t patch_width_ = 16;
  int32_t patch_stride_ = 20;
  bool use_initial_flow_ = true;

 private:
  static constexpr int kBufferRows = 16;
  static constexpr int kBufferStride = 20;
  bool TrackOne(const KltImage& prev_image, const KltImage& next_image, float x, float y,
                float* next_x, float* next_y);

  int32_t patch_[kBufferRows * kBufferStride];
  int32_t gradient_x_[kBufferRows * kBufferStride];
  int32_t gradient_y_[kBufferRows * kBufferStride];
  // The window's gradients in 16 bits, 16 per row (zero beyond the window), for the vector path.
  alignas(16) int16_t gradient_x16_[supported_window_size * 16];
  alignas(16) int16_t gradient_y16_[supported_window_size * 16];
};

}  // namespace klt_tracker

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_KLT_TRACKER_H_
