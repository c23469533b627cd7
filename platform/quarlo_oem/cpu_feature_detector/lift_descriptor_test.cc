/*
 * Exercises the LIFT descriptor on synthetic images, mostly by comparing two runs that must agree:
 * grouped against single keypoints, fitted against full lens projection, an image against its
 * brighter, scaled, rotated or warped twin. Keypoints come from the detector or are placed by
 * hand, go through Describe, and come back as 64 bytes each plus an angle written in place.
 * Because of that write, comparisons run on copies of one keypoint list. Fixed random seeds make
 * the hand-placed cases repeatable, and minimum keypoint counts keep several comparisons from
 * passing on too little data.
 */
#include "platform/quarlo_oem/cpu_feature_detector/lift_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_feature_detector_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/descriptor_evaluation.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace cpu_lift {
namespace {

using LaplacianDetector::synthetic::GrayImage;

constexpr int kSide = 512;  // 2^4 divides it: rotations by 90 degrees are pixel permutations
// The point that a quarter turn leaves in place: 511 - 255.5 = 255.5. Pixel centres are whole
// numbers, so it is not kSide / 2.
constexpr float kCentre = (kSide - 1) / 2.0f;

// The empty parameter list leaves the calibration unusable for lens sampling. It serves plain
// descriptors, and also the test that asks for lens invariance and must be refused.
std::shared_ptr<CameraCalibration> NoCalibration() {
  return std::make_shared<CameraCalibration>(std::vector<float>{}, true, true);
}
// Zero distortion, principal point at the image centre.
std::shared_ptr<CameraCalibration> PinholeCalibration(float cx, float cy) {
  return std::make_shared<CameraCalibration>(
      std::vector<float>{300, 300, cx, cy, kSide, kSide, 0, 0, 0}, false, true);
}

// The detector runs with 4 octaves, the same number as the LIFT objects that describe its
// keypoints, so that a level means the same scale on both sides. The angle starts at 0 and is
// filled in by compute.
std::vector<LiftKeypoint> Keypoints(const GrayImage& image, int max_count) {
  cpu_feature_detector_wrapper::DetectorWrapper detector(image.width, image.height, image.stride,
                                                         4, false);
  std::vector<LaplacianDetector::ScaleSpaceKeypoint> kps;
  detector.DetectAndPrune(image.pixels.data(), max_count, &kps);
  std::vector<LiftKeypoint> out;
  for (const auto& kp : kps) out.push_back({kp.refined_level, kp.refined_x, kp.refined_y, 0.0f});
  return out;
}

// The buffer is sized before the call, which holds only because compute keeps the keypoint count.
// Descriptor k starts at byte 64 * k, and the angles in *kps are overwritten.
std::vector<uint8_t> Describe(LIFT* lift, const GrayImage& image, std::vector<LiftKeypoint>* kps) {
  std::vector<uint8_t> d(64 * kps->size());
  lift->compute(image.pixels.data(), kps, d.data());
  return d;
}

TEST(LiftDescriptorTest, Constants) {
  LIFT lift(false, NoCalibration(), 640, 480, 640, true, 4, 16.0f);
  EXPECT_EQ(lift.DescriptorSize(), 64);
  // Index 0 gives ceil(16) + 1 = 17. With 4 octaves the base is 2^(1/16), so index 63 gives 16 *
  // 2^(63/16) = 245.15, rounded up to 246, plus 1 = 247.
  EXPECT_EQ(lift.pattern_sizes()[0], 17);
  EXPECT_EQ(lift.pattern_sizes()[63], 247);
  struct Weight {
    int i, j, dx, dy;
  };
  // The weights are unit directions times 4096: (1, 0), then (0.5, 0.866) with 0.866 * 4096 =
  // 3547, then (0.866, -0.5). The last gives -2047 and not -2048, which matches adding 0.5 and
  // truncating toward zero.
  for (const Weight& w : {Weight{0, 3, 4096, 0}, Weight{1, 4, 2048, 3547}, Weight{0, 2, 3547, -2047}}) {
    const auto* pr = std::find_if(lift.orientation_pairs(), lift.orientation_pairs() + 45,
                                  [&](const LIFT::OrientationPair& p) {
                                    return p.i == w.i && p.j == w.j;
                                  });
    // Stops here when the pair is absent, since the next lines dereference pr.
    ASSERT_NE(pr, lift.orientation_pairs() + 45);
    EXPECT_EQ(pr->weight_dx, w.dx);
    EXPECT_EQ(pr->weight_dy, w.dy);
  }
  // Eight indices per level: 3.5 * 8 = 28. The huge level checks the clamp to the last index, 63.
  for (const auto& [level, index] :
       std::vector<std::pair<float, int>>{{0.0f, 0}, {1.0f, 8}, {3.5f, 28}, {1e6f, 63}}) {
    EXPECT_EQ(ScaleIndex(level, 4), index) << level;
  }
  // Each run of 128 pairs fills 16 bytes from the last to the first: pair 0 goes to bit 120, pair
  // 15 to 120 - 8 * 15 = 0, and pair 16 returns to the last byte one bit higher, 121.
  EXPECT_EQ(DescriptorBit(0), 120);
  EXPECT_EQ(DescriptorBit(15), 0);
  EXPECT_EQ(DescriptorBit(16), 121);
  // Both sides of the wrap share a bin: 179.9 * 256 / 360 = 127.9 rounds to 128, and -180 gives
  // -128, which is 128 modulo 256.
  EXPECT_EQ(OrientationBin(-180.0f), 128);
  EXPECT_EQ(OrientationBin(179.9f), 128);
  EXPECT_EQ(OrientationBin(0.0f), 0);

  // The embedded pair list is the data file's.
  std::ifstream file(VELTRO_FREAK_PAIRS_FILE);
  ASSERT_TRUE(file.good());
  std::vector<int> from_file;
  for (std::string line; std::getline(file, line);) {
    // Blank lines and those starting with '#' carry no index; stoi would throw on them.
    if (!line.empty() && line[0] != '#') from_file.push_back(std::stoi(line));
  }
  EXPECT_EQ(from_file, std::vector<int>(kDefaultPairIndices, kDefaultPairIndices + 512));
  // Pair 0 of the list, 404, is (i, j) = (28, 26) of the 903 pairs.
  EXPECT_EQ(lift.description_pairs()[0].i, 28);
  // Pairs with i below 28 number 28 * 27 / 2 = 378, so j = 26 lands on 378 + 26 = 404.
  EXPECT_EQ(lift.description_pairs()[0].j, 26);
}

// Widths around the vector steps (a remainder of 0, 1 and 15 pixels), a stride beyond the width,
// and bright pixels so that the sums carry far.
TEST(LiftDescriptorTest, IntegralImageSumsEveryPixelAboveAndLeft) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const int width : {1, 16, 17, 31, 47, 640}) {
    // Five random bytes follow each row's pixels, so a sum that ran on into the padding, or
    // stepped by width, would show up as a mismatch.
    const int height = 9, stride = width + 5;
    std::vector<uint8_t> image(static_cast<size_t>(stride) * height);
    // About three quarters of the pixels become 255. A full row of 640 then sums to well over
    // 65535, so a running sum kept in 16 bits would fail.
    for (auto& v : image) v = static_cast<uint8_t>(byte(rng) > 64 ? 255 : byte(rng));
    std::vector<int32_t> want((width + 1) * (height + 1), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Above plus left counts the area above-left twice, so it is taken off once before the
        // pixel is added. The extra zero row and column spare the first row and column a special
        // case.
        want[(y + 1) * (width + 1) + x + 1] = want[y * (width + 1) + x + 1] +
                                              want[(y + 1) * (width + 1) + x] -
                                              want[y * (width + 1) + x] + image[y * stride + x];
      }
    }
    for (const bool wide : {true, false}) {
      // Must start at zero: IntegralImage does not write row 0 or column 0, yet they are part of
      // the comparison.
      std::vector<int32_t> got((width + 1) * (height + 1), 0);
      IntegralImage(image.data(), width, height, stride, got.data(), wide);
      EXPECT_EQ(got, want) << "width " << width << " wide " << wide;
    }
  }
}

// Every box has the same mean, so all 512 comparisons are ties, and a tie must set its bit. Equal
// samples also have no gradient, which must come out as angle 0 and not as an undefined direction.
TEST(LiftDescriptorTest, UniformImageSetsEveryBit) {
  // 637 columns: the integral image's last columns are summed apart from its blocks of 16, and
  // the keypoint at x = 625 samples them.
  for (int width : {640, 637}) {
    SCOPED_TRACE(width);
    const GrayImage image = LaplacianDetector::synthetic::Uniform(width, 480, 77);
    for (bool lens : {false, true}) {
      LIFT lift(lens, lens ? PinholeCalibration(320, 240) : NoCalibration(), width, 480, width,
                true, 4, 16.0f);
      // The starting angle of 5 shows that compute really writes the field.
      std::vector<LiftKeypoint> kps = {
          {1.0f, 320, 240, 5}, {3.0f, 100.5f, 300.2f, 5}, {1.0f, 625.0f, 240.0f, 5}};
      const auto d = Describe(&lift, image, &kps);
      EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0xFF; }));
      // Bin 0; a lens keypoint's angle is that direction seen through its tangent frame.
      if (!lens) {
        for (const auto& kp : kps) EXPECT_EQ(kp.angle, 0.0f);
      }
      // The first keypoint sits on the principal point, where the tangent frame does not turn the
      // direction, so 0 is exact with the lens too.
      EXPECT_EQ(kps[0].angle, 0.0f);
    }
  }
}

TEST(LiftDescriptorTest, BrightnessOffsetChangesNothing) {
  GrayImage image = LaplacianDetector::synthetic::Texture(640, 480, 3, 8, 0.5);
  // Capping at 200 keeps the brighter copy at 240 or below. Without the cap a bright pixel would
  // wrap around in uint8_t and the offset would no longer be uniform.
  for (auto& p : image.pixels) p = static_cast<uint8_t>(std::min(200, static_cast<int>(p)));
  GrayImage brighter = image;
  for (auto& p : brighter.pixels) p = static_cast<uint8_t>(p + 40);
  std::vector<LiftKeypoint> kps = Keypoints(image, 300);
  ASSERT_GT(kps.size(), 50u);
  for (bool lens : {false, true}) {
    LIFT lift(lens, lens ? PinholeCalibration(319.5f, 239.5f) : NoCalibration(), 640, 480, 640,
              true, 4, 16.0f);
    std::vector<LiftKeypoint> a = kps, b = kps;
    // A box of n pixels gains 40 * n in its sum and so exactly 40 in its mean. Comparisons and
    // differences between samples are unchanged, hence equality and not a tolerance.
    EXPECT_EQ(Describe(&lift, image, &a), Describe(&lift, brighter, &b));
    for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].angle, b[k].angle);
  }
}

TEST(LiftDescriptorTest, BoundaryKeypointsKeepTheirPlaceAndLogTenTimes) {
  const GrayImage image = LaplacianDetector::synthetic::Texture(640, 480, 5);
  LIFT lift(false, NoCalibration(), 640, 480, 640, true, 4, 16.0f);
  std::vector<LiftKeypoint> kps;
  for (int k = 0; k < 11; ++k) kps.push_back({2.0f, 3.0f + k, 200, 0});  // pattern size 26 > x
  // An interior keypoint among the boundary ones checks that logging counts boundary keypoints and
  // not list positions. With the far one added below, the list holds 13.
  kps.insert(kps.begin() + 5, LiftKeypoint{1.0f, 320, 240, 0});
  // A keypoint so far outside that every sampling box misses the image: all boxes are empty.
  kps.push_back({20.0f, -5000.0f, -5000.0f, 0});
  const std::vector<LiftKeypoint> before = kps;
  // Has to exist before Describe runs, since it collects the messages logged during its lifetime.
  android_stand_in::ScopedLogCapture capture;
  const auto d = Describe(&lift, image, &kps);
  ASSERT_EQ(kps.size(), before.size());
  for (size_t k = 0; k < kps.size(); ++k) {
    EXPECT_EQ(kps[k].x, before[k].x);
    EXPECT_EQ(kps[k].y, before[k].y);
  }
  int first = 0, second = 0;
  for (const auto& e : capture.Entries()) {
    if (e.text.find("Boundary point should be pruned before calling descriptor module in Quarlo "
                    "pipeline.") != std::string::npos) {
      ++first;
    }
    if (e.text.find("We will either clamp the descriptors. Or if you enable "
                    "kPruneBoundaryPoint=true, we will prune the point here.") != std::string::npos) {
      ++second;
    }
  }
  EXPECT_EQ(first, 10);  // 12 boundary keypoints, only the first 10 visited log
  EXPECT_EQ(second, 10);
  // The last descriptor belongs to the keypoint outside the image. Its empty boxes all yield the
  // same value, so each comparison is a tie and sets its bit.
  EXPECT_TRUE(std::all_of(d.end() - 64, d.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Keypoints are described four at a time with the rest one by one; a list of one keypoint takes
// the one-by-one path, so describing each keypoint alone must give the same bytes and angles.
TEST(LiftDescriptorTest, FourAtATimeEqualsOneByOne) {
  const GrayImage image = LaplacianDetector::synthetic::Texture(640, 480, 8);
  std::vector<LiftKeypoint> kps = Keypoints(image, 400);
  ASSERT_GT(kps.size(), 100u);
  // On and beyond the borders and corners, at every scale up to boxes wholly outside the image.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> level(0.0f, 12.0f), x(-30.0f, 670.0f), y(-30.0f, 510.0f);
  for (float bx : {-3.0f, 0.0f, 0.4f, 16.0f, 319.5f, 639.0f, 639.7f, 660.0f}) {
    for (float by : {-3.0f, 0.0f, 0.6f, 239.5f, 479.0f, 479.9f, 500.0f}) {
      kps.push_back({level(rng), bx, by, 0.0f});
    }
  }
  for (int k = 0; k < 200; ++k) kps.push_back({level(rng), x(rng), y(rng), 0.0f});
  // Mixes detected, border and outside keypoints within the groups of four, so that lanes of one
  // group need different clamping.
  std::shuffle(kps.begin(), kps.end(), rng);
  kps.push_back({1.0f, 320, 240, 0.0f});
  kps.push_back({2.0f, 1.0f, 1.0f, 0.0f});
  kps.push_back({30.0f, 639.0f, 0.0f, 0.0f});  // not a multiple of four: the remainder path runs
  // The count depends on how many keypoints the detector found. Should it become a multiple of
  // four, this fails instead of letting the remainder path go untested.
  ASSERT_NE(kps.size() % 4, 0u);

  struct Case {
    const char* name;
    bool lens;
    std::shared_ptr<CameraCalibration> calibration;
    bool oriented;
  };
  const Case cases[] = {
      {"plain", false, NoCalibration(), true},
      {"plain, not oriented", false, NoCalibration(), false},
      {"field of view", true,
       std::make_shared<CameraCalibration>(
           std::vector<float>{300, 300, 319.5f, 239.5f, 640, 480, 0.9f}, true, true),
       true},
      // A short focal length: undistortion fails far out and those keypoints sample plainly,
      // so lens and plain keypoints share groups of four.
      {"field of view, mixed", true,
       std::make_shared<CameraCalibration>(
           std::vector<float>{120, 120, 319.5f, 239.5f, 640, 480, 1.2f}, true, true),
       true},
      {"polynomial", true,
       std::make_shared<CameraCalibration>(
           std::vector<float>{500, 500, 319.5f, 239.5f, 640, 480, -0.2f, 0.05f, 0.0f}, false, true),
       true},
      {"no distortion", true,
       std::make_shared<CameraCalibration>(
           std::vector<float>{300, 300, 319.5f, 239.5f, 640, 480, 0.0f, 0.0f, 0.0f}, false, true),
       true},
  };
  // Every width of the four-keypoint lens samplers and both of the descriptor comparisons that
  // the processor runs; all give the same bytes.
  for (const Case& c : cases) {
    // Filled by the 16-lane run, which must therefore come first in the list of widths; the 8 and
    // 4 lane runs are held to it.
    std::vector<uint8_t> widest_bytes;
    for (int lanes : {16, 8, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(lanes) + " lanes");
      testing::internal::CaptureStderr();  // the not-oriented case prints per keypoint
      LIFT lift(c.lens, c.calibration, 640, 480, 640, c.oriented, 4, 16.0f);
      lift.set_lens_sampling_lanes(lanes);
      // On for 16 and 8 lanes and off for 4, so the last run combines the narrowest sampler with
      // the portable comparisons.
      lift.set_wide_descriptor_bits(lanes > 4);
      EXPECT_EQ(lift.lens_invariant(), c.lens);
      std::vector<LiftKeypoint> all = kps;
      const auto together = Describe(&lift, image, &all);
      if (lanes == 16) {
        widest_bytes = together;
      } else {
        EXPECT_EQ(together, widest_bytes);
      }
      for (size_t k = 0; k < kps.size(); ++k) {
        std::vector<LiftKeypoint> one = {kps[k]};
        const auto alone = Describe(&lift, image, &one);
        ASSERT_TRUE(std::equal(alone.begin(), alone.end(), together.begin() + 64 * k))
            << "keypoint " << k << " at (" << kps[k].x << ", " << kps[k].y << ") level "
            << kps[k].level;
        // Compares the bits of the angles: 0.0 and -0.0 count as different, while a NaN with the
        // same bits counts as equal, which == would get the other way round.
        ASSERT_EQ(std::memcmp(&one[0].angle, &all[k].angle, sizeof(float)), 0) << "keypoint " << k;
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

// Rotates a square image by 90 degrees: out(x', y') = in(x, y) with (x', y') = (N-1-y, x).
GrayImage Rotate90(const GrayImage& in) {
  // Needs a square input, because the row y becomes the column width - 1 - y. In a 512 image the
  // top left pixel (0, 0) moves to (511, 0), the top right.
  GrayImage out(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) out.at(in.width - 1 - y, x) = in.at(x, y);
  }
  return out;
}

// Distance between two angles in radians around the circle, from 0 to pi. For 3.1 and -3.1 the
// difference 6.2 exceeds pi, becomes 6.2 - 6.283 = -0.083, and 0.083 is returned.
float AngleError(float a, float b) {
  float d = std::fmod(a - b, 2.0f * static_cast<float>(M_PI));
  if (d > M_PI) d -= 2.0f * static_cast<float>(M_PI);
  if (d < -M_PI) d += 2.0f * static_cast<float>(M_PI);
  return std::fabs(d);
}

TEST(LiftDescriptorTest, InvariantToGainAndRightAngleRotations) {
  const GrayImage image = LaplacianDetector::synthetic::Texture(kSide, kSide, 11);
  const std::vector<LiftKeypoint> kps = Keypoints(image, 400);
  ASSERT_GT(kps.size(), 100u);
  for (bool lens : {false, true}) {
    SCOPED_TRACE(lens ? "lens-invariant" : "plain");
    // The principal point lies on the rotation centre, so turning the image is the same as turning
    // the camera about its axis. Elsewhere the lens frames would differ between the twins.
    LIFT lift(lens, lens ? PinholeCalibration(kCentre, kCentre) : NoCalibration(), kSide, kSide,
              kSide, true, 4, 16.0f);
    std::vector<LiftKeypoint> ref = kps;
    const auto d_ref = Describe(&lift, image, &ref);

    for (double gain : {0.8, 1.25}) {
      GrayImage g = image;
      // Rounding can merge neighbouring grey levels, and at gain 1.25 pixels from 204 up saturate
      // at 255. Some comparisons therefore flip, and the test bounds the median distance instead
      // of asking for equal bytes.
      for (auto& p : g.pixels) p = static_cast<uint8_t>(std::min(255.0, std::round(p * gain)));
      std::vector<LiftKeypoint> twin = kps;
      const auto d = Describe(&lift, g, &twin);
      EXPECT_LE(descriptor_evaluation::MedianTwinDistance(d_ref.data(), d.data(), kps.size(), 64),
                32)
          << gain;
    }

    GrayImage rotated = image;
    std::vector<LiftKeypoint> twin = kps;
    for (int quarter = 1; quarter <= 2; ++quarter) {
      rotated = Rotate90(rotated);
      // Moves the keypoints in step with the image, which also accumulates turns: (100, 200) goes
      // to (311, 100) and then to (411, 311). The braces build the new keypoint from the old x and
      // y before the assignment, so neither is read after being overwritten.
      for (auto& kp : twin) kp = {kp.level, kSide - 1 - kp.y, kp.x, 0.0f};
      std::vector<LiftKeypoint> t = twin;
      const auto d = Describe(&lift, rotated, &t);
      EXPECT_LE(descriptor_evaluation::MedianTwinDistance(d_ref.data(), d.data(), kps.size(), 64),
                32)
          << quarter;
      // The image turned by +90 degrees per quarter (y down), so the angle moves by -90.
      std::vector<float> errors;
      for (size_t k = 0; k < kps.size(); ++k) {
        errors.push_back(AngleError(t[k].angle, ref[k].angle - quarter * static_cast<float>(M_PI) / 2));
      }
      std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
      // Three degrees is about two orientation bins of 360 / 256 = 1.41 degrees. The median lets a
      // few keypoints with ambiguous orientation miss by more.
      EXPECT_LE(errors[errors.size() / 2] * 180.0 / M_PI, 3.0) << quarter;
    }
  }
}

// Seven values go with a first flag of true, as in the field of view cases above; the polynomial
// form below passes nine values and false.
std::shared_ptr<CameraCalibration> FieldOfView(float w) {
  return std::make_shared<CameraCalibration>(
      std::vector<float>{300, 300, 319.5f, 239.5f, 640, 480, w}, true, true);
}
std::shared_ptr<CameraCalibration> Polynomial(float k1, float k2) {
  return std::make_shared<CameraCalibration>(
      std::vector<float>{500, 500, 319.5f, 239.5f, 640, 480, k1, k2, 0.0f}, false, true);
}

// Without distortion the corners skip the lens; the bytes and angles must stay those of the full
// projection, over the whole image (its corners included, where patterns leave the image).
TEST(LiftDescriptorTest, ALensWithoutDistortionGivesTheFullProjectionsBytes) {
  const GrayImage image = LaplacianDetector::synthetic::Texture(640, 480, 3);
  std::vector<LiftKeypoint> kps = Keypoints(image, 600);
  kps.push_back({1.0f, 0.0f, 0.0f, 0.0f});
  kps.push_back({7.5f, 639.0f, 479.0f, 0.0f});
  for (const auto& c : {std::pair{"field of view 0", FieldOfView(0.0f)},
                        std::pair{"polynomial 0", Polynomial(0.0f, 0.0f)}}) {
    SCOPED_TRACE(c.first);
    // If this did not hold, the first object would use the fitted quadratic and equal bytes could
    // not be expected.
    ASSERT_TRUE(c.second->DistortionFree());
    LIFT fast(true, c.second, 640, 480, 640, true, 4, 16.0f);
    LIFT exact(true, c.second, 640, 480, 640, true, 4, 16.0f);
    exact.set_exact_lens_sampling(true);
    std::vector<LiftKeypoint> a = kps, b = kps;
    EXPECT_EQ(Describe(&fast, image, &a), Describe(&exact, image, &b));
    for (size_t k = 0; k < kps.size(); ++k) {
      ASSERT_EQ(std::memcmp(&a[k].angle, &b[k].angle, sizeof(float)), 0) << "keypoint " << k;
    }
  }
  EXPECT_FALSE(FieldOfView(0.9f)->DistortionFree());
  // One nonzero coefficient is enough, even when the first is zero.
  EXPECT_FALSE(Polynomial(0.0f, 0.05f)->DistortionFree());
}

// Through a real lens the fitted quadratic moves a few boxes by a pixel: the descriptors stay
// within a few bits of the full projection's and match as well across a warp.
TEST(LiftDescriptorTest, TheFittedLensMapStaysCloseToTheFullProjection) {
  const GrayImage a = LaplacianDetector::synthetic::Texture(640, 480, 5);
  const auto H = LaplacianDetector::synthetic::SimilarityWithPerspective(640, 480, 30, 0.9, 0);
  const GrayImage b = LaplacianDetector::synthetic::Warp(a, H, 0);
  const std::vector<LiftKeypoint> ka = Keypoints(a, 500), kb = Keypoints(b, 500);
  auto points = [](const std::vector<LiftKeypoint>& kps) {
    std::vector<descriptor_evaluation::Point> p;
    for (const auto& kp : kps) p.push_back({kp.x, kp.y});
    return p;
  };
  for (const auto& c : {std::pair{"field of view 0.9", FieldOfView(0.9f)},
                        std::pair{"field of view 1.2", FieldOfView(1.2f)},
                        std::pair{"polynomial", Polynomial(-0.2f, 0.05f)}}) {
    SCOPED_TRACE(c.first);
    // Indexed by the bool exact: 0 for the fitted map, 1 for the full projection.
    double recall[2];
    for (const bool exact : {false, true}) {
      LIFT lift(true, c.second, 640, 480, 640, true, 4, 16.0f);
      lift.set_exact_lens_sampling(exact);
      std::vector<LiftKeypoint> pa = ka, pb = kb;
      const auto da = Describe(&lift, a, &pa), db = Describe(&lift, b, &pb);
      recall[exact] = descriptor_evaluation::MatchRecall(
          points(ka), da.data(), points(kb), db.data(), 64,
          descriptor_evaluation::HomographyMap(H), 2.0);
      // The bit comparison is for the fitted run only; the exact run would be measured against an
      // identical setup.
      if (exact) continue;
      LIFT reference(true, c.second, 640, 480, 640, true, 4, 16.0f);
      reference.set_exact_lens_sampling(true);
      std::vector<LiftKeypoint> pr = ka;
      const auto dr = Describe(&reference, a, &pr);
      int64_t bits = 0;
      // XOR leaves a one for each differing bit. The limit below is a mean of 12 out of 512 bits
      // per keypoint, about 2.3 percent.
      for (size_t i = 0; i < da.size(); ++i) bits += __builtin_popcount(da[i] ^ dr[i]);
      const double mean_bits = static_cast<double>(bits) / static_cast<double>(ka.size());
      EXPECT_LT(mean_bits, 12.0);
    }
    // One-sided: the fitted map may match better than the full projection, but must not lose 0.01
    // of recall or more.
    EXPECT_GT(recall[0], recall[1] - 0.01);
  }
}

// At the principal point the viewing ray is the optical axis, so the tangent plane is parallel to
// the image and projecting the pattern only scales it. The boxes must then be those of plain
// sampling; the angle takes a different route and gets a small tolerance.
TEST(LiftDescriptorTest, LensSamplingAtThePrincipalPointEqualsPlain) {
  const GrayImage image = LaplacianDetector::synthetic::Texture(640, 480, 21);
  LIFT plain(false, NoCalibration(), 640, 480, 640, true, 4, 16.0f);
  LIFT lens(true, PinholeCalibration(320.0f, 240.0f), 640, 480, 640, true, 4, 16.0f);
  ASSERT_TRUE(lens.lens_invariant());
  for (float level : {0.0f, 1.5f, 3.0f, 5.0f}) {
    std::vector<LiftKeypoint> a = {{level, 320.0f, 240.0f, 0}}, b = a;
    EXPECT_EQ(Describe(&plain, image, &a), Describe(&lens, image, &b)) << level;
    EXPECT_NEAR(a[0].angle, b[0].angle, 1e-5f);
  }
}

TEST(LiftDescriptorTest, InvalidCalibrationFallsBackToPlain) {
  // Created before the capture starts, so that only what the LIFT constructor prints is compared.
  auto calibration = NoCalibration();
  testing::internal::CaptureStderr();
  LIFT lift(true, calibration, 64, 64, 64, true, 2, 16.0f);
  EXPECT_FALSE(lift.lens_invariant());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CameraCalibration object has not been setup successfully. Always defaulting to FREAK.");
}

// The constructor ends the process, so each case runs in a child process that must exit with code
// 1 and print the message. One zero focal length is enough, here in x with 300 in y.
TEST(LiftDescriptorDeathTest, FatalConstruction) {
  auto zero_focal = std::make_shared<CameraCalibration>(
      std::vector<float>{0, 300, 32, 32, 64, 64, 0, 0, 0}, false, true);
  EXPECT_EXIT(LIFT(true, zero_focal, 64, 64, 64, true, 2, 16.0f), testing::ExitedWithCode(1),
              "focal length of camera cannot be zero.\n");
  // Lens invariance is off here, so the octave check must not depend on a usable calibration.
  EXPECT_EXIT(LIFT(false, NoCalibration(), 64, 64, 64, true, -1, 16.0f),
              testing::ExitedWithCode(1), "Octave cannot be negative.\n");
}

}  // namespace
}  // namespace cpu_lift
