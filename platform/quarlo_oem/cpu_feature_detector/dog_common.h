#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_DOG_COMMON_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_DOG_COMMON_H_

// What the reference and the streaming DoG detectors share, so that both keep the same keypoints
// with the same field values: the plane view, the 26-neighbour test, the sub-pixel refinement,
// the per-octave budgets and the threshold adaptation.

#include <cstdint>
#include <vector>

#include "platform/quarlo_oem/cpu_feature_detector/image.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"

namespace LaplacianDetector {

// A DoG level at one octave's resolution, either a whole image or a ring of its newest rows
// (row y in slot y mod ring_rows).
class DogPlane {
 public:
  DogPlane() = default;
  DogPlane(const short* data, int width, int height, int ring_rows)
      : data_(data), width_(width), height_(height), ring_rows_(ring_rows) {}
  explicit DogPlane(const Image<short>& im)
      : DogPlane(im.data(), im.getWidth(), im.getHeight(), im.getHeight()) {}

  int getWidth() const { return width_; }
  int getHeight() const { return height_; }
  const short* row(int y) const {
    return data_ + static_cast<int64_t>(y % ring_rows_) * width_;
  }

 private:
  const short* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int ring_rows_ = 1;
};

// Keypoint budget: 5000 per 640 x 480 pixels, a quarter per octave, at least 100 in the last
// entry (which no level draws on).
std::vector<uint64_t> ComputeBudgets(int width, int height, int num_octaves);

// The octave count used for an image: the first octave narrower or lower than 2 pixels ends it.
int NumOctavesFor(int max_octaves, int width, int height);

// The construction banner on standard output.
void PrintDetectorBanner(const char* name, int num_octaves, float laplacian_threshold,
                         float subpixel_threshold, int max_subpixel_iterations);

// Contrast and edge thresholds, adapted after each image to keep the keypoint count between
// 200 and 1500: a sparse image relaxes both at once; dense images raise the contrast threshold
// by 0.1 per image back to its initial value and restore the initial edge threshold.
struct DogThresholds {
  DogThresholds(float laplacian_threshold, float subpixel_threshold);
  void Adapt(size_t num_keypoints);

  float edge_threshold;
  float edge_threshold_relaxed = 10.0f;
  float edge_threshold_initial;
  float laplacian_threshold;
  float laplacian_threshold_relaxed = 0.9f;
  float laplacian_threshold_initial;
};

// The contrast pre-filter: false when |c| / 256 is below the threshold.
inline bool PassesContrast(float c, float threshold) {
  const float g = c / 256.0f;
  return !(g * g < threshold * threshold);
}

// +1 when lap1[y][x] is above all 26 neighbours, -1 when below all, else 0.
int ExtremumType(const DogPlane& lap0, const DogPlane& lap1, const DogPlane& lap2, int x, int y);

// A candidate as found at octave `octave`, column x, row y of DoG level `level`; `scale_factor`
// is 2^u, u the octave of dog[level] (octave + 1 for the cross-octave level).
ScaleSpaceKeypoint MakeCandidate(int octave, int scale_factor, int level, int x, int y, short c,
                                 bool is_minimum, float sigma0, float k);

// Derivatives of the DoG triple at (x, y) of lap1, by central differences.
struct DogDerivatives {
  float Dx, Dy, Ds;
  float Dxx, Dyy, Dss, Dxy, Dxs, Dys;
};
DogDerivatives dog_gradient_and_hessian(const DogPlane& lap0, const DogPlane& lap1,
                                        const DogPlane& lap2, int x, int y);

// Offset = -H^-1 g; false when |det H| <= FLT_EPSILON.
bool solve_offset(const DogDerivatives& d, float* dx, float* dy, float* dz);

// (Dxx + Dyy)^2 / (Dxx Dyy - Dxy^2); false when the denominator is exactly 0.
bool edge_ratio(const DogDerivatives& d, float* edge_score);

struct RefinementLimits {
  int max_subpixel_iterations;
  const DogThresholds* thresholds;
  int fine_width;           // the input image's size
  int fine_height;
  int num_dog_images;       // levels 0 .. num_dog_images - 1 are valid refined levels
  float sigma0;
  float k;
};

// Moves `kp` to its sub-pixel position and fractional level on the triple (lap0, lap1, lap2) of
// its octave and fills refined_x, refined_y, refined_level, response, edge_score and sigma.
// Returns whether the keypoint is kept: a singular Hessian, a step out of the octave, an offset
// beyond 4 / (octave + 1) pixels or one level, a flat curvature, low contrast or a strong edge
// reject it. A step that lands on the border always rejects, so the derivatives never read
// outside the octave.
bool RefineKeypoint(const DogPlane& lap0, const DogPlane& lap1, const DogPlane& lap2,
                    const RefinementLimits& limits, ScaleSpaceKeypoint* kp);

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_DOG_COMMON_H_
