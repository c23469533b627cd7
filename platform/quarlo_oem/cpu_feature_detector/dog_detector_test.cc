/*
 * Checks the keypoint layout, the shared DoG arithmetic and the behaviour of both detectors. The
 * typed suite runs the same cases on the reference and the streaming detector through small
 * adapters, using synthetic images and looking at banner, budgets, thresholds and keypoint counts.
 * The remaining cases bypass the detectors and feed hand-made 16 x 16 plane triples to
 * ExtremumType and RefineKeypoint, where the right answer follows from a known quadratic.
 */
#include "platform/quarlo_oem/cpu_feature_detector/dog_detector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/quarlo_oem/cpu_feature_detector/dog_common.h"
#include "platform/quarlo_oem/cpu_feature_detector/optimized_dog_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace LaplacianDetector {
namespace {

TEST(ScaleSpaceKeypointTest, ThirteenFourByteFieldsInOrder) {
  using K = ScaleSpaceKeypoint;
  // Thirteen fields of four bytes without padding make 52.
  EXPECT_EQ(sizeof(K), 52u);
  const size_t offsets[] = {offsetof(K, x),          offsetof(K, y),
                            offsetof(K, sigma),      offsetof(K, level),
                            offsetof(K, refined_x),  offsetof(K, refined_y),
                            offsetof(K, refined_level), offsetof(K, is_minimum),
                            offsetof(K, octave),     offsetof(K, level_in_octave),
                            offsetof(K, orientation), offsetof(K, response),
                            offsetof(K, edge_score)};
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(offsets[i], 4 * i) << i;
  // Offsets alone would not notice an int32_t field turned into a float, as both take four bytes.
  static_assert(std::is_same<decltype(K::level), int32_t>::value, "");
  static_assert(std::is_same<decltype(K::is_minimum), int32_t>::value, "");
  static_assert(std::is_same<decltype(K::octave), int32_t>::value, "");
  static_assert(std::is_same<decltype(K::level_in_octave), int32_t>::value, "");
  static_assert(std::is_same<decltype(K::refined_level), float>::value, "");
  static_assert(std::is_same<decltype(K::edge_score), float>::value, "");
}

// The mapping is (c + 0.5) * 2^o - 0.5, so column 10 of octave 1 gives 10.5 * 2 - 0.5 = 20.5.
// These values are exact in binary, which allows EXPECT_EQ on floats.
TEST(ScaleSpaceKeypointTest, FullResolutionIsTheCentreOfTheOctavePixel) {
  const FullResolutionPoint p = ShortDoGScaleInvariantDetector::to_full_resolution(1, 10, 20);
  EXPECT_EQ(p.x, 20.5f);
  EXPECT_EQ(p.y, 40.5f);
  const FullResolutionPoint q = to_full_resolution(0, 3.25f, 7.5f);
  EXPECT_EQ(q.x, 3.25f);
  EXPECT_EQ(q.y, 7.5f);
  const FullResolutionPoint r = to_full_resolution(3, 2, 0);
  EXPECT_EQ(r.x, 19.5f);  // the centre of input columns 16 .. 23
  EXPECT_EQ(r.y, 3.5f);
}

// Works for either detector, since both offer detect with the same argument.
template <typename D>
void Detect(D* detector, const synthetic::GrayImage& image) {
  const Image<unsigned char> view = image.view();
  detector->detect(&view);
}

// Both detectors behind one interface, with the detector wrapper's arguments.
struct Reference {
  using Detector = ShortDoGScaleInvariantDetector;
  static constexpr const char* kName = "ShortPrecisionHalfOctaveBinomialPyramidDetector";
  // Passes true for the contrast pre-filter, an argument the streaming constructor does not have.
  static std::unique_ptr<Detector> Make(int octaves, int w, int h) {
    return std::make_unique<Detector>(octaves, w, h, 1, true, 1.7f, 10.0f);
  }
};
struct Streaming {
  using Detector = OptimizedShortDoGScaleInvariantDetector;
  static constexpr const char* kName =
      "MemoryOptimizedShortPrecisionHalfOctaveBinomialPyramidDetector.";
  static std::unique_ptr<Detector> Make(int octaves, int w, int h) {
    return std::make_unique<Detector>(octaves, w, h, 1, 1.7f, 10.0f);
  }
};

template <typename T>
class DogDetectorTest : public ::testing::Test {};
using DetectorKinds = ::testing::Types<Reference, Streaming>;
TYPED_TEST_SUITE(DogDetectorTest, DetectorKinds);

TYPED_TEST(DogDetectorTest, BannerOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The banner is printed by the constructor, so the capture has to start before this line.
  auto detector = TypeParam::Make(4, 640, 480);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string("----------------------------------------------\n") + TypeParam::kName +
                "\nNo. of octaves used: 4\nlaplacian_threshold: 1.7\nsubpixel_threshold: 10\n"
                "max_subpixel_iterations: 1\n");
  EXPECT_EQ(detector->num_octaves(), 4);
  // The height ends the pyramid here: octaves of 12, 6 and 3 rows are usable, the next is not.
  EXPECT_EQ(TypeParam::Make(6, 40, 12)->num_octaves(), 3);  // 12 >> 3 = 1
}

TYPED_TEST(DogDetectorTest, BudgetsFromTheFirstImageOnly) {
  auto detector = TypeParam::Make(4, 640, 480);
  const auto first = synthetic::Texture(640, 480, 1);
  Detect(detector.get(), first);
  EXPECT_THAT(detector->get_budgets(), ::testing::ElementsAre(3765, 941, 235, 100));
  // Budgets computed afresh for this size would be 941, 235, 58 and 100, so the unchanged values
  // show that the second image was not used.
  const auto smaller = synthetic::Texture(320, 240, 2);
  Detect(detector.get(), smaller);
  EXPECT_THAT(detector->get_budgets(), ::testing::ElementsAre(3765, 941, 235, 100));
}

TYPED_TEST(DogDetectorTest, ThresholdsRelaxOnSparseImagesAndTightenStepwiseOnDenseOnes) {
  auto detector = TypeParam::Make(4, 640, 480);
  // A uniform image has no strict extremum, so the count of 0 takes the relaxing branch of Adapt.
  const auto uniform = synthetic::Uniform(640, 480, 90);
  Detect(detector.get(), uniform);
  EXPECT_TRUE(detector->keypoints.empty());
  EXPECT_FLOAT_EQ(detector->get_laplacian_threshold(), 0.9f);
  EXPECT_FLOAT_EQ(detector->get_edge_threshold(), 10.0f);

  const auto dense = synthetic::Texture(640, 480, 5, 4);
  float expected = 0.9f;
  // Eight steps of 0.1 lead from 0.9 to 1.7; the ninth image shows that the threshold stops there.
  for (int n = 0; n < 9; ++n) {
    Detect(detector.get(), dense);
    // Below 1500 keypoints Adapt would not tighten, and the expectations that follow would mean
    // nothing.
    ASSERT_GE(detector->keypoints.size(), 1500u) << n;
    expected = std::min(1.7f, expected + 0.1f);
    EXPECT_FLOAT_EQ(detector->get_laplacian_threshold(), expected) << n;
    // The edge threshold is back at (10 + 1)^2 / 10 after the first dense image, without steps.
    EXPECT_FLOAT_EQ(detector->get_edge_threshold(), 12.1f) << n;
  }
  EXPECT_FLOAT_EQ(detector->get_laplacian_threshold(), 1.7f);
}

// Octave 1 of a 2 x 2 image would be a single pixel. With one octave left, detect returns an empty
// list before it builds anything.
TYPED_TEST(DogDetectorTest, TooSmallForTwoOctaves) {
  auto detector = TypeParam::Make(4, 2, 2);
  EXPECT_EQ(detector->num_octaves(), 1);
  const auto tiny = synthetic::Noise(2, 2, 1);
  Detect(detector.get(), tiny);
  EXPECT_TRUE(detector->keypoints.empty());
}

TEST(ReferenceDogDetectorTest, WithoutTheContrastPrefilterKeepsASuperset) {
  // Low-contrast candidates go through refinement too; a step onto the border still rejects.
  ShortDoGScaleInvariantDetector checked(4, 320, 240, 1, true, 1.7f, 10.0f);
  // Both detectors see one image with fresh thresholds, so the pre-filter is the sole difference.
  // A centre value of 435 fails it, as 435 / 256 is 1.699, yet may exceed 1.7 after refinement.
  // Unfiltered candidates also consume the octave budgets, so the superset holds only while these
  // are not exhausted.
  ShortDoGScaleInvariantDetector unchecked(4, 320, 240, 1, false, 1.7f, 10.0f);
  const auto image = synthetic::Texture(320, 240, 3, 8, 0.3);
  Detect(&checked, image);
  Detect(&unchecked, image);
  ASSERT_FALSE(checked.keypoints.empty());
  EXPECT_GE(unchecked.keypoints.size(), checked.keypoints.size());
  for (const ScaleSpaceKeypoint& k : checked.keypoints) {
    const bool found = std::any_of(unchecked.keypoints.begin(), unchecked.keypoints.end(),
                                   [&](const ScaleSpaceKeypoint& u) {
                                     // Exact comparison is intended: a keypoint found by both runs
                                     // goes through identical arithmetic.
                                     return u.level == k.level && u.x == k.x && u.y == k.y &&
                                            u.refined_x == k.refined_x && u.sigma == k.sigma;
                                   });
    EXPECT_TRUE(found) << k.level << " " << k.x << " " << k.y;
  }
}

// A DoG triple around (8, 8) of 16 x 16 planes: f(dx, dy, ds) at offsets from the centre.
struct Triple {
  // Plane s holds scale offset s - 1, so plane 1 is the middle one. Values are rounded to integers
  // and have to fit in a short.
  template <typename F>
  explicit Triple(F f) {
    for (int s = 0; s < 3; ++s) {
      planes[s].allocate(16, 16, 1);
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          planes[s].row(y)[x] = static_cast<short>(std::lround(f(x - 8, y - 8, s - 1)));
        }
      }
    }
  }
  // The returned view points into planes, so it must not outlive the Triple.
  DogPlane plane(int s) const { return DogPlane(planes[s]); }
  Image<short> planes[3];
};

// A lone peak or pit of magnitude 100 is an extremum; raising one neighbour to the same value ends
// that, and 99 restores it. Repeating this in each plane shows that all three are compared
// strictly.
TEST(DogExtremumTest, AValueEqualToANeighbourIsNoExtremum) {
  for (int sign : {1, -1}) {
    for (int plane = 0; plane < 3; ++plane) {
      Triple t([&](int dx, int dy, int ds) { return dx == 0 && dy == 0 && ds == 0 ? sign * 100 : 0; });
      const int nx = plane == 1 ? 9 : 8;  // the in-plane neighbour is beside the centre
      const DogPlane p[3] = {t.plane(0), t.plane(1), t.plane(2)};
      EXPECT_EQ(ExtremumType(p[0], p[1], p[2], 8, 8), sign);
      t.planes[plane].row(7)[nx] = static_cast<short>(sign * 100);
      EXPECT_EQ(ExtremumType(p[0], p[1], p[2], 8, 8), 0) << sign << " " << plane;
      t.planes[plane].row(7)[nx] = static_cast<short>(sign * 99);
      EXPECT_EQ(ExtremumType(p[0], p[1], p[2], 8, 8), sign) << sign << " " << plane;
    }
  }
}

struct RefinementCase {
  const char* name;
  // With px = 100 and x0 = -0.7 the samples at dx = -1, 0 and 1 are 2991, 2951 and 2711, which
  // give Dx = -140, Dxx = -200 and so an offset of -0.7.
  double a, px, x0, py, ps, pxs;  // f = a - px (dx - x0)^2 - py dy^2 - ps ds^2 + pxs dx ds
  int octave;
  // When false, the test stops after the verdict and refined_dx is not used.
  bool kept;
  float refined_dx;  // refined column - integer column, octave pixels
};

class DogRefinementTest : public ::testing::TestWithParam<RefinementCase> {};

TEST_P(DogRefinementTest, OneSubpixelIteration) {
  const RefinementCase& c = GetParam();
  const Triple t([&](int dx, int dy, int ds) {
    return c.a - c.px * (dx - c.x0) * (dx - c.x0) - c.py * dy * dy - c.ps * ds * ds +
           c.pxs * dx * ds;
  });
  // Contrast limit 1.7 and edge limit 12.1.
  const DogThresholds thresholds(1.7f, 10.0f);
  // The input size is the octave's 16 pixels scaled up, so that the bounds test in full-resolution
  // pixels fits the planes.
  const RefinementLimits limits{1, &thresholds, 16 << c.octave, 16 << c.octave, 8, 1.0f,
                                1.4142135f};
  // The odd level makes MakeCandidate use the factor k, in line with the sigma expected below.
  ScaleSpaceKeypoint kp = MakeCandidate(c.octave, 1 << c.octave, 2 * c.octave + 1, 8, 8,
                                        t.planes[1].row(8)[8], false, 1.0f, 1.4142135f);
  const bool kept = RefineKeypoint(t.plane(0), t.plane(1), t.plane(2), limits, &kp);
  EXPECT_EQ(kept, c.kept);
  if (!kept) return;
  const FullResolutionPoint expected = to_full_resolution(c.octave, 8 + c.refined_dx, 8);
  EXPECT_FLOAT_EQ(kp.refined_x, expected.x);
  EXPECT_FLOAT_EQ(kp.refined_y, expected.y);
  // The kept cases have no gradient in scale or y, so level and row must come back unchanged.
  EXPECT_FLOAT_EQ(kp.refined_level, 2 * c.octave + 1);
  // Level 3, used for octave 1, gives about 2.83.
  EXPECT_FLOAT_EQ(kp.sigma, std::pow(1.4142135f, 2 * c.octave + 1));
  EXPECT_LT(std::fabs(kp.edge_score), thresholds.edge_threshold);
}

// Rejections come from different stages. The edge case has Dxx = -200 and Dyy = -4, a score of
// 204^2 / 800 = 52, above 12.1. The saddle scores 40^2 / -6000 = -0.27, small in magnitude, and
// passes. The flat case has a 3 x 3 determinant of 40000, so the offset is solved and only
// edge_ratio fails. The weak case reaches 400 / 256 = 1.56. Names become part of the test names,
// hence only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    HandBuiltTriples, DogRefinementTest,
    ::testing::Values(
        // A first offset of -0.7 truncates to no move: kept at X - 0.7.
        RefinementCase{"offset_minus_0_7", 3000, 100, -0.7, 100, 100, 0, 0, true, -0.7f},
        // Offsets up to 4 / (octave + 1) octave pixels are kept, larger ones are not.
        RefinementCase{"offset_2_5_octave_0", 3000, 100, -2.5, 100, 100, 0, 0, true, -2.5f},
        RefinementCase{"offset_1_5_octave_1", 3000, 100, -1.5, 100, 100, 0, 1, true, -1.5f},
        RefinementCase{"offset_2_5_octave_1", 3000, 100, -2.5, 100, 100, 0, 1, false, 0},
        // A saddle (negative curvature determinant) with a small edge score is kept.
        RefinementCase{"saddle", 1000, -50, 0, 30, 100, 0, 0, true, 0},
        // A ridge along y is an edge.
        RefinementCase{"edge", 1000, 100, 0, 2, 100, 0, 0, false, 0},
        // No curvature across x (the Hessian is regular through the scale term).
        RefinementCase{"flat_in_x", 1000, 0, 0, 50, 100, 20, 0, false, 0},
        // A singular Hessian.
        RefinementCase{"uniform", 1000, 0, 0, 0, 0, 0, 0, false, 0},
        // Too little contrast: |D| / 256 must exceed 1.7.
        RefinementCase{"weak", 400, 100, 0, 100, 100, 0, 0, false, 0}),
    [](const ::testing::TestParamInfo<RefinementCase>& info) { return info.param.name; });

}  // namespace
}  // namespace LaplacianDetector
