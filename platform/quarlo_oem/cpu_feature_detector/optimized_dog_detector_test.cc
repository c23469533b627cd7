/*
 * Checks the streaming detector against the reference detector and against synthetic blobs of
 * known position and size. DetectorPair feeds both detectors the same images in the same order,
 * which matters because budgets are fixed by the first searched image and thresholds adapt after
 * each one. The agreement tests demand identical keypoints while no budget binds and only check
 * the caps once one does. The blob tests judge each detector on its own against the expected
 * centre, polarity and scale.
 */
#include "platform/quarlo_oem/cpu_feature_detector/optimized_dog_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "platform/quarlo_oem/cpu_feature_detector/dog_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace LaplacianDetector {
namespace {

using synthetic::GrayImage;

// The reference and the streaming detector with the detector wrapper's arguments, fed the same
// images.
struct DetectorPair {
  DetectorPair(int octaves, int w, int h)
      : reference(octaves, w, h, 1, true, 1.7f, 10.0f), streaming(octaves, w, h, 1, 1.7f, 10.0f) {}
  void Detect(const GrayImage& image) {
    const Image<unsigned char> view = image.view();
    reference.detect(&view);
    streaming.detect(&view);
  }
  // Reaching a budget exactly already counts as bound, because the search stops there and may have
  // left candidates unseen.
  bool BudgetsBound() const {
    // No budgets exist while no image has been searched (fewer than two octaves).
    for (size_t j = 0; j < streaming.get_budgets().size(); ++j) {
      if (streaming.get_counts()[j] >= streaming.get_budgets()[j]) return true;
    }
    return false;
  }
  ShortDoGScaleInvariantDetector reference;
  OptimizedShortDoGScaleInvariantDetector streaming;
};

// The detectors emit keypoints in different orders, so both lists are brought into one order
// before they are compared by index.
std::vector<ScaleSpaceKeypoint> SortedByLevelRowColumn(std::vector<ScaleSpaceKeypoint> k) {
  std::sort(k.begin(), k.end(), [](const ScaleSpaceKeypoint& a, const ScaleSpaceKeypoint& b) {
    return std::make_tuple(a.level, a.y, a.x) < std::make_tuple(b.level, b.y, b.x);
  });
  return k;
}

// Nine significant digits tell any two distinct floats apart, so a mismatch in the last bit shows
// up in the message.
std::string Describe(const ScaleSpaceKeypoint& k) {
  char text[256];
  snprintf(text, sizeof(text),
           "{x %g y %g sigma %.9g level %d rx %.9g ry %.9g rl %.9g min %d oct %d lio %d or %g "
           "resp %.9g edge %.9g}",
           k.x, k.y, k.sigma, k.level, k.refined_x, k.refined_y, k.refined_level, k.is_minimum,
           k.octave, k.level_in_octave, k.orientation, k.response, k.edge_score);
  return text;
}

// Field for field, bit for bit.
void ExpectSameKeypoints(const std::vector<ScaleSpaceKeypoint>& reference,
                         const std::vector<ScaleSpaceKeypoint>& streaming) {
  const auto a = SortedByLevelRowColumn(reference);
  const auto b = SortedByLevelRowColumn(streaming);
  // The sizes have to match before b is indexed by a's range. A fatal failure here leaves only
  // this helper, so the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different.
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(ScaleSpaceKeypoint)), 0)
        << i << ": reference " << Describe(a[i]) << "\nstreaming " << Describe(b[i]);
  }
}

struct AgreementCase {
  const char* name;
  int width, height, octaves;
  enum Kind { kTexture, kDenseTexture, kNoise, kBlobs } kind;
};

GrayImage Make(const AgreementCase& c, uint32_t seed) {
  switch (c.kind) {
    case AgreementCase::kTexture:
      // Low contrast keeps the candidates under every budget.
      return synthetic::Texture(c.width, c.height, seed, 8, 0.3);
    case AgreementCase::kNoise:
      return synthetic::Noise(c.width, c.height, seed);
    case AgreementCase::kDenseTexture:
      return synthetic::Texture(c.width, c.height, seed, 4);
    case AgreementCase::kBlobs:
    default: {
      std::vector<synthetic::Blob> blobs;
      for (int n = 0; n < 12; ++n) {
        // The modulo keeps the centres inside the image, and the seed shifts the pattern. For
        // 643x200 with seed 1, blob 1 lies at (48.3, 60.6) with sigma 3.2 and amplitude 120, while
        // even blobs are dark.
        blobs.push_back({(n * 37 + seed * 11) % c.width + 0.3, (n * 53 + seed * 7) % c.height + 0.6,
                         1.5 + (n % 5) * 1.7, (n % 2 ? 120.0 : -120.0)});
      }
      return synthetic::Blobs(c.width, c.height, 128, blobs);
    }
  }
}

class DetectorAgreementTest : public ::testing::TestWithParam<AgreementCase> {};

// Budgets must stay unbound here, since a bound budget lets the detectors keep different
// candidates. Thresholds are compared after each image because they steer the next one, so a drift
// is caught where it starts.
TEST_P(DetectorAgreementTest, SameKeypointsOverASequence) {
  const AgreementCase& c = GetParam();
  DetectorPair pair(c.octaves, c.width, c.height);
  if (c.width < 100) {
    // Budgets come from the first image: a larger one gives small images budgets to spend.
    pair.Detect(synthetic::Texture(640, 480, 9, 8, 0.3));
  }
  size_t total = 0;
  // Three images, so that the thresholds the second and third use have adapted.
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    pair.Detect(Make(c, seed));
    ASSERT_FALSE(pair.BudgetsBound()) << "seed " << seed;
    ExpectSameKeypoints(pair.reference.keypoints, pair.streaming.keypoints);
    EXPECT_EQ(pair.reference.get_laplacian_threshold(), pair.streaming.get_laplacian_threshold());
    EXPECT_EQ(pair.reference.get_edge_threshold(), pair.streaming.get_edge_threshold());
    total += pair.reference.keypoints.size();
  }
  // Images narrower than 16 may give no keypoints at all, so only agreement is asked of them.
  if (c.width >= 16) {
    EXPECT_GT(total, 0u);
  }
}

// Widths 16 and 17 lie on either side of the switch from column-by-column to flag-based scanning.
// At full size, 17 has no eight-column block, while 24 and 25 have one, at columns 8 to 15, with
// different tails. The odd height 481 exercises the extra last row of upsampling.
INSTANTIATE_TEST_SUITE_P(
    Images, DetectorAgreementTest,
    ::testing::Values(AgreementCase{"texture_640x480", 640, 480, 4, AgreementCase::kTexture},
                      AgreementCase{"texture_641x481", 641, 481, 4, AgreementCase::kTexture},
                      AgreementCase{"blobs_643x200", 643, 200, 5, AgreementCase::kBlobs},
                      AgreementCase{"width_16", 16, 40, 3, AgreementCase::kDenseTexture},
                      AgreementCase{"width_17", 17, 40, 3, AgreementCase::kDenseTexture},
                      AgreementCase{"width_24", 24, 33, 3, AgreementCase::kDenseTexture},
                      AgreementCase{"width_25", 25, 31, 3, AgreementCase::kDenseTexture},
                      AgreementCase{"texture_width_640", 640, 96, 4, AgreementCase::kTexture},
                      AgreementCase{"tiny_3x3", 3, 3, 4, AgreementCase::kNoise},
                      AgreementCase{"tiny_5x5", 5, 5, 4, AgreementCase::kNoise},
                      AgreementCase{"tiny_6x6", 6, 6, 4, AgreementCase::kNoise},
                      AgreementCase{"tiny_7x5", 7, 5, 4, AgreementCase::kNoise}),
    [](const ::testing::TestParamInfo<AgreementCase>& info) { return info.param.name; });

// Only the caps are compared, not the keypoints, because the two levels of an octave share a
// budget in a different order in each detector.
TEST(DetectorAgreementTest, BindingBudgetsCapEachOctave) {
  // A small first image fixes small budgets for the large ones after it.
  DetectorPair pair(4, 640, 480);
  pair.Detect(synthetic::Texture(96, 64, 1));
  const std::vector<uint64_t> budgets = pair.reference.get_budgets();
  ASSERT_EQ(budgets, pair.streaming.get_budgets());
  for (uint32_t seed = 2; seed <= 3; ++seed) {
    pair.Detect(synthetic::Noise(640, 480, seed));
    // Without a bound budget the limits below would hold trivially and the test would prove
    // nothing.
    ASSERT_TRUE(pair.BudgetsBound());
    std::vector<uint64_t> kept_reference(4, 0), kept_streaming(4, 0);
    for (const auto& k : pair.reference.keypoints) ++kept_reference[k.octave];
    for (const auto& k : pair.streaming.keypoints) ++kept_streaming[k.octave];
    // The coarsest of the 4 octaves is not searched by the streaming detector, so only octaves 0
    // to 2 are checked.
    for (int j = 0; j < 3; ++j) {
      EXPECT_LE(kept_reference[j], budgets[j]) << j;
      EXPECT_LE(kept_streaming[j], budgets[j] + 7) << j;
      EXPECT_LE(pair.streaming.get_counts()[j], budgets[j] + 7) << j;
    }
  }
}

struct BlobCase {
  double sigma;
  bool bright;
};

class BlobDetectionTest : public ::testing::TestWithParam<BlobCase> {};

// Passes when some keypoint of the right polarity lies near the centre and at least one such
// keypoint also has the expected sigma. Further keypoints elsewhere are ignored.
TEST_P(BlobDetectionTest, KeypointAtTheCentreWithTheBlobsScale) {
  const double s = GetParam().sigma;
  const bool bright = GetParam().bright;
  // The image grows with the blob to leave room around it: sigma 1.5 gives 48 pixels a side, sigma
  // 10 gives 184.
  const int size = static_cast<int>(std::ceil(16 * s + 24));
  const double cx = size / 2 + 0.37, cy = size / 2 - 0.29;
  const GrayImage image = synthetic::Blobs(size, size, bright ? 70 : 190,
                                           {{cx, cy, s, bright ? 110.0 : -110.0}});
  DetectorPair pair(5, size, size);
  pair.Detect(image);
  for (const auto* keypoints : {&pair.reference.keypoints, &pair.streaming.keypoints}) {
    bool at_centre = false;
    bool with_scale = false;
    for (const ScaleSpaceKeypoint& k : *keypoints) {
      const double distance = std::hypot(k.refined_x - cx, k.refined_y - cy);
      // The allowed distance is half a pixel of the keypoint's octave: 0.5 in octave 0, 2 in
      // octave 2. A bright blob has to be a minimum because each difference is the more blurred
      // image minus the less blurred one, which is negative at a bright centre.
      if (distance > 0.5 * (1 << k.octave) || k.is_minimum != (bright ? 1 : 0)) continue;
      at_centre = true;
      // A level's sigma is the finer Gaussian of its pair; a blob's DoG peaks at s 2^(-1/4).
      const double expected = s * std::pow(2.0, -0.25);
      // For sigma 4 the expected value is about 3.36, so roughly 2.52 to 4.20 is accepted.
      with_scale = with_scale || std::fabs(k.sigma - expected) <= 0.25 * expected;
    }
    EXPECT_TRUE(at_centre);
    EXPECT_TRUE(with_scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Sigmas, BlobDetectionTest,
                         ::testing::Values(BlobCase{1.5, true}, BlobCase{1.5, false},
                                           BlobCase{2.5, true}, BlobCase{4.0, false},
                                           BlobCase{6.5, true}, BlobCase{10.0, false},
                                           BlobCase{10.0, true}));

}  // namespace
}  // namespace LaplacianDetector
