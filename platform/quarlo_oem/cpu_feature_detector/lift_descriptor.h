#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_LIFT_DESCRIPTOR_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_LIFT_DESCRIPTOR_H_

// cpu_lift::LIFT: 64-byte FREAK descriptors, optionally lens-invariant (the sampling pattern is
// laid on the plane tangent to the keypoint's viewing ray and projected through the lens).
//
//   auto calib = std::make_shared<cpu_lift::CameraCalibration>(intrinsics, true, true);
//   cpu_lift::LIFT lift(true, calib, 640, 480, 640, /*orientation_normalized=*/true, 4, 16.0f);
//   std::vector<cpu_lift::LiftKeypoint> kps = {{level, x, y, 0.0f}};
//   std::vector<uint8_t> desc(64 * kps.size());
//   lift.compute(pixels, &kps, desc.data());   // writes kps[i].angle
//
// Keypoints near the border are kept and their sampling boxes clamped to the image; keypoints
// whose lens geometry fails are described with plain sampling.
//
// The four-keypoint samplers are SSE2 (part of every x86-64) with the scalar path's float
// operations in the same order; the lens samplers take two pattern points a step where the
// processor has AVX2 (chosen at run time, no FMA); elsewhere the keypoints are described one by
// one, same bytes. All boxes of the pattern are computed before the integral image is read. An
// ARM build would take NEON by writing the same lanes with float32x4_t (vmulq/vaddq/vdivq/
// vsqrtq, without vfmaq so that nothing fuses) and compiling with -ffp-contract=off, under
// __ARM_NEON, which AArch64 always has: no run-time dispatch needed.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/quarlo_oem/cpu_feature_detector/camera_calibration.h"

namespace cpu_lift {

struct LiftKeypoint {
  float level;  // fractional DoG level
  float x;
  float y;
  float angle;  // written by compute, radians
};

struct PatternPoint {
  float x;
  float y;
  float sigma;
};

constexpr int kNumOrientationBins = 256;
constexpr int kNumPatternScales = 64;
constexpr int kNumPatternPoints = 43;
constexpr int kNumOrientationPairs = 45;
constexpr int kNumDescriptionPairs = 512;
constexpr bool kPruneBoundaryPoint = false;

// The embedded default description-pair indices (into the 903 pairs (i, j), j < i).
extern const int kDefaultPairIndices[kNumDescriptionPairs];

// Pattern scale index of a keypoint at `level`: 8 * level rounded with 4 octaves, in 0..63.
int ScaleIndex(float level, int num_octaves);
// Pattern size ceil(pattern_scale * b^index) + 1, b = 2^(num_octaves / 64).
int PatternSize(int index, int num_octaves, float pattern_scale);
// Orientation bin of an angle in degrees, 0..255.
int OrientationBin(float degrees);
// Descriptor bit set by description pair c (least significant bit of byte 0 is bit 0).
inline int DescriptorBit(int c) {
  return 128 * (c / 128) + (c % 128) / 16 + 120 - 8 * (c % 16);
}

// The summed-area table of a width x height 8-bit image: integral[(y + 1) (width + 1) + x + 1]
// is the sum of the pixels above and left of (x, y), inclusive; row 0 and column 0 are left as
// they are (zero). `wide` lets it take AVX-512 where the processor has it (same integers); false
// keeps the SSE2 path, for comparing the two.
void IntegralImage(const uint8_t* image, int width, int height, int stride, int32_t* integral,
                   bool wide = true);

class LIFT {
 public:
  struct OrientationPair {
    uint8_t i, j;
    int32_t weight_dx, weight_dy;
  };
  struct DescriptionPair {
    uint8_t i, j;
  };

  LIFT(bool lens_invariant, std::shared_ptr<CameraCalibration> calibration, int width, int height,
       int stride, bool orientation_normalized, int num_octaves, float pattern_scale);
  virtual ~LIFT();
  virtual int DescriptorSize() const { return 64; }

  // 64 bytes per keypoint into `descriptors`; the count never changes.
  void compute(const uint8_t* image, std::vector<LiftKeypoint>* keypoints, uint8_t* descriptors);

  // Keypoints are described four at a time (same bytes, faster); false describes them one by one,
  // for measuring the difference.
  void set_four_at_a_time(bool on) { four_at_a_time_ = on; }
  // Through a distorting lens, each keypoint's pattern is mapped by a quadratic fitted to the
  // lens over the pattern's extent (nine projections per keypoint instead of four per pattern
  // point); true projects every pattern point's box corners through the lens, for measuring the
  // difference. A lens without distortion always projects every corner, skipping only the
  // distortion (same bytes).
  void set_exact_lens_sampling(bool on) { exact_lens_sampling_ = on; }
  // The four-keypoint lens samplers take up to `lanes` / 4 pattern points a step: four with
  // AVX-512, two with AVX2, as the processor has them (same bytes); 4 keeps one, for comparing.
  void set_lens_sampling_lanes(int lanes) { lens_sampling_lanes_ = lanes; }
  // A descriptor's 512 comparisons take 16 byte shuffles and 8 compares where the processor has
  // AVX-512 VBMI (same bytes); false keeps the portable comparisons, for comparing the two.
  void set_wide_descriptor_bits(bool on) { wide_descriptor_bits_ = on; }

  bool lens_invariant() const { return lens_invariant_; }
  const int* pattern_sizes() const { return pattern_sizes_; }
  const OrientationPair* orientation_pairs() const { return orientation_pairs_; }
  const DescriptionPair* description_pairs() const { return description_pairs_; }
  // Pattern point p at scale index s and orientation bin b.
  void GetPatternPoint(int p, int s, int b, PatternPoint* out) const;

 private:
  struct Frame {
    bool lens = false;
    Eigen::Vector3f n, t1, t2;
    // The distorted normalised point of tangent-plane offset (a, b) in pattern pixels, as
    // m + ma a + mb b + maa a^2 + mbb b^2 + mab a b, when `mapped`.
    bool mapped = false;
    Eigen::Vector2f m, ma, mb, maa, mbb, mab;
  };

  // The frame's axes from the keypoint's undistorted point u, before their scale; false when
  // they degenerate. *h: the pixel a pattern size towards the image centre (the keypoint itself
  // at the centre), whose undistorted point uh fixes the scale in ScaleTangentFrame.
  bool TangentAxes(float x, float y, int s, const Eigen::Vector2f& u, Frame* frame,
                   Eigen::Vector2f* h) const;
  void ScaleTangentFrame(float x, float y, int s, const Eigen::Vector2f& u, bool h_ok,
                         const Eigen::Vector2f& uh, Frame* frame) const;
  void MakeFrame(const LiftKeypoint& kp, int s, Frame* frame) const;
  // MakeFrame of four keypoints (same frames).
  void MakeFourFrames(const LiftKeypoint* kp, const int s[4], Frame fr[4]) const;
  uint8_t BoxMean(int x0, int y0, int x1, int y1) const;
  uint8_t PlainSample(float x, float y, const PatternPoint& pp) const;
  uint8_t LensSample(float x, float y, const Frame& frame, const PatternPoint& pp) const;
  uint8_t MappedSample(float x, float y, const Frame& frame, const PatternPoint& pp) const;
  // The box of a pattern point whose distorted normalised centre is (dx, dy) and whose box
  // corners lie r_x apart in x and r_y in y (normalised units).
  uint8_t LensBox(float x, float y, const PatternPoint& pp, float dx, float dy, float r_x,
                  float r_y) const;
  // The clamped box corners of a lens box centred at pixel (Cx, Cy) with half extents W, H (full
  // extents extent_x, extent_y); false when it leaves the 16-bit range (plain sampling then).
  bool LensBoxCorners(float Cx, float Cy, float W, float H, float extent_x, float extent_y,
                      int* x0, int* y0, int* x1, int* y1) const;
#if defined(__SSE2__)
  // The clamped boxes of four keypoints' pattern points, lane l keypoint l's; an empty box
  // collapsed to its first corner; fallback[p] bit l when pattern point p of keypoint l samples
  // plainly instead.
  struct BoxesFour {
    alignas(16) int32_t x0[kNumPatternPoints][4];
    alignas(16) int32_t y0[kNumPatternPoints][4];
    alignas(16) int32_t x1[kNumPatternPoints][4];
    alignas(16) int32_t y1[kNumPatternPoints][4];
    int fallback[kNumPatternPoints];
  };
  static void StoreBoxes(__m128i x0, __m128i y0, __m128i x1, __m128i y1, int p,
                         BoxesFour* boxes);
  // Four lens keypoints side by side: mapped frames, or (kProjective) the full projection of a
  // lens without distortion.
  template <bool kProjective>
  void LensBoxesFour(const Frame fr[4], const int s[4], const int bin[4], BoxesFour* boxes) const;
#if defined(__x86_64__)
  // The same two pattern points a step where the processor has AVX2 (same boxes).
  template <bool kProjective>
  __attribute__((target("avx2"))) void LensBoxesFourAvx2(const Frame fr[4], const int s[4],
                                                         const int bin[4], BoxesFour* boxes) const;
  // Four pattern points a step where the processor has AVX-512 (same boxes).
  template <bool kProjective>
  __attribute__((target("avx512f"))) void LensBoxesFourAvx512(const Frame fr[4], const int s[4],
                                                             const int bin[4],
                                                             BoxesFour* boxes) const;
#endif
  void PlainBoxesFour(const LiftKeypoint* kp, const int s[4], const int bin[4],
                      BoxesFour* boxes) const;
  // The boxes' means (plain sampling where a lane falls back).
  void ReadBoxesFour(const LiftKeypoint* kp, const int s[4], const int bin[4],
                     const BoxesFour& boxes, uint8_t v[4][kNumPatternPoints]) const;
#endif
  // Fits Frame::m.. to the lens over scale index s's pattern; false leaves the frame unmapped.
  bool MapPattern(int s, Frame* frame) const;
  void Sample(const LiftKeypoint& kp, const Frame& frame, int s, int bin, uint8_t v[]) const;
  // Four keypoints side by side: v[l] receives the samples of kp[l].
  void SampleFour(const LiftKeypoint* kp, const Frame fr[4], const int s[4], const int bin[4],
                  uint8_t v[4][kNumPatternPoints]) const;
  void PlainSampleFour(const LiftKeypoint* kp, const int s[4], const int bin[4],
                       uint8_t v[4][kNumPatternPoints]) const;
  // Orientation of the samples at bin 0: degrees, and its bin.
  float Orientation(const uint8_t v[], int* bin) const;
  float KeypointAngle(const LiftKeypoint& kp, const Frame& frame, float deg) const;
  void WriteDescriptor(const uint8_t v[], uint8_t* d) const;
  // The four descriptors of v[0..3] at d, d + 64, d + 128, d + 192.
  void WriteFourDescriptors(const uint8_t v[4][kNumPatternPoints], uint8_t* d) const;
  void DescribeOne(LiftKeypoint* kp, int s, uint8_t* d) const;
  void DescribeFour(LiftKeypoint* kp, const int s[4], uint8_t* d) const;
  void Project(const Eigen::Vector3f& X, Eigen::Vector2f* pixel) const;

  bool lens_invariant_;
  std::shared_ptr<CameraCalibration> calibration_;
  int width_, height_, stride_;
  bool orientation_normalized_;
  bool four_at_a_time_ = true;
  bool exact_lens_sampling_ = false;
  int lens_sampling_lanes_ = 16;
  bool wide_descriptor_bits_ = true;
  bool distortion_free_ = false;
  float pattern_scale_;
  int num_octaves_;
  int integral_width_, integral_height_;
  std::vector<int32_t> integral_;
  int pattern_sizes_[kNumPatternScales];
  DescriptionPair description_pairs_[kNumDescriptionPairs];
  OrientationPair orientation_pairs_[kNumOrientationPairs];
  std::vector<float> directions_;  // [bin][point] (cos, sin)
  float fx_ = 0, fy_ = 0, cx_ = 0, cy_ = 0;
  float scale_factors_[kNumPatternScales];
  // Per scale index and pattern point: (radius, sigma) in pixels.
  std::vector<float> point_geometry_;
  // The description pairs by the descriptor bit they set (bit b at pairs_by_bit_[b]).
  DescriptionPair pairs_by_bit_[kNumDescriptionPairs];
  // The same pairs' first and second points, as byte shuffle indices.
  alignas(64) uint8_t bit_pair_points_[2][kNumDescriptionPairs];
};

}  // namespace cpu_lift

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_LIFT_DESCRIPTOR_H_
