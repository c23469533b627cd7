#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_TESTING_SYNTHETIC_IMAGES_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_TESTING_SYNTHETIC_IMAGES_H_

// 8-bit test images with known content: uniform fields, Gaussian blobs, procedural texture and
// its warps by homographies. Used by the detector tests and the keypoint benchmark.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/quarlo_oem/cpu_feature_detector/image.h"

namespace LaplacianDetector {
namespace synthetic {

struct GrayImage {
  GrayImage(int width, int height, int stride = 0);
  // A non-owning one-channel view, as a camera plane would be wrapped.
  Image<unsigned char> view() const;
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * stride + x]; }
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * stride + x]; }

  int width;
  int height;
  int stride;
  std::vector<uint8_t> pixels;
};

GrayImage Uniform(int width, int height, uint8_t value);

// A Gaussian blob: amplitude * exp(-r^2 / (2 sigma^2)) added to the background; a positive
// amplitude is a bright blob.
struct Blob {
  double cx, cy, sigma, amplitude;
};
GrayImage Blobs(int width, int height, double background, const std::vector<Blob>& blobs);

// White noise, uniform over 0..255.
GrayImage Noise(int width, int height, uint32_t seed);

// Smooth multi-scale value noise (cells of 64 pixels down to `finest_cell`) with sharp-edged
// shapes on top: corners and blobs at every scale, as a textured scene gives. A finer finest
// cell and more contrast (a factor on every grey-level amplitude) give more keypoints.
GrayImage Texture(int width, int height, uint32_t seed, int finest_cell = 8,
                  double contrast = 1.0);

// Row-major 3x3 homography mapping source pixel positions to destination ones.
using Homography = std::array<double, 9>;
std::array<double, 2> Apply(const Homography& H, double x, double y);
Homography Invert(const Homography& H);
// Rotation by `degrees` and scaling by `scale` about the image centre, then a perspective term
// `perspective` (per pixel) along x.
Homography SimilarityWithPerspective(int width, int height, double degrees, double scale,
                                     double perspective);
// dst(p) = src(H^-1 p), bilinear; points from outside the source take `fill`.
GrayImage Warp(const GrayImage& src, const Homography& H, uint8_t fill);

}  // namespace synthetic
}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_TESTING_SYNTHETIC_IMAGES_H_
