/*
 * Checks the integer scale space in two ways: against slow references that compute each output
 * pixel on its own, and against inputs whose result follows by hand. DirectBlur and DirectUpsample
 * are the references for the two kernels, which are called with caller-owned scratch buffers. The
 * pyramid tests follow one order of calls: allocate with the image size, build from the 8-bit
 * view, then build the difference images from the finished pyramid. The death tests match the text
 * of the failed checks, so rewording a check message breaks them.
 */
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_pyramid.h"

#include <algorithm>
#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace LaplacianDetector {
namespace {

using synthetic::GrayImage;

// Moves an index outside 0..n-1 to the nearest end, which is what replicates the border in both
// references. n must be at least 1.
int Clamp(int v, int n) { return std::min(std::max(v, 0), n - 1); }

// The 2-D binomial blur written out directly, every tap clamped to the image.
std::vector<unsigned short> DirectBlur(const std::vector<unsigned short>& s, int w, int h) {
  const int a[5] = {1, 4, 6, 4, 1};
  std::vector<unsigned short> out(s.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint64_t sum = 0;
      for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
          sum += static_cast<uint64_t>(a[j] * a[i]) * s[Clamp(y + j - 2, h) * w + Clamp(x + i - 2, w)];
        }
      }
      // The 25 weights add up to 16 * 16 = 256, so adding 128 and shifting by 8 divides with
      // rounding to nearest. Rounding happens once per pixel, after both directions are summed;
      // rounding each direction separately could give other integers.
      out[y * w + x] = static_cast<unsigned short>((sum + 128) >> 8);
    }
  }
  return out;
}

// Bilinear 2x upsampling written per output pixel: odd positions are 3:1 between source i and
// i + 1, even ones 1:3 between i - 1 and i, indices clamped.
unsigned short DirectUpsample(const Image<unsigned short>& s, int X, int Y) {
  // Fills the two source indices and their weights for target position P on one axis. P = 3 reads
  // sources 1 and 2 at 3:1, and P = 4 reads the same two at 1:3. At P = 0 both indices clamp to 0,
  // and at P = 2n both clamp to n - 1, so the edge value gets the full weight of 4.
  auto taps = [](int P, int n, int idx[2], int wt[2]) {
    if (P & 1) {
      idx[0] = Clamp((P - 1) / 2, n), idx[1] = Clamp((P + 1) / 2, n), wt[0] = 3, wt[1] = 1;
    } else {
      idx[0] = Clamp(P / 2 - 1, n), idx[1] = Clamp(P / 2, n), wt[0] = 1, wt[1] = 3;
    }
  };
  int xi[2], xw[2], yi[2], yw[2];
  taps(X, s.getWidth(), xi, xw);
  taps(Y, s.getHeight(), yi, yw);
  uint32_t sum = 0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) sum += yw[j] * xw[i] * s.row(yi[j])[xi[i]];
  }
  // The weights add up to 4 on each axis and 16 together, so 8 is the rounding half for the shift
  // by 4.
  return static_cast<unsigned short>((sum + 8) >> 4);
}

TEST(BinomialBlurTest, EqualsTheDirectBlurWithReplicatedBorders) {
  std::mt19937 rng(7);
  // The list's type is deduced from its first element, which is why only that one spells out
  // std::pair. Sides of 2 and 3 have no pixel whose five taps all fall inside, while the larger
  // sizes also run the interior loop.
  for (const auto& size : {std::pair{2, 2}, {3, 5}, {4, 4}, {5, 3}, {9, 7}, {33, 17}}) {
    const int w = size.first, h = size.second;
    std::vector<unsigned short> src(w * h);
    // An 8-bit level times 256, the same scale that the pyramid tests expect of their Gaussian
    // images.
    for (auto& v : src) v = static_cast<unsigned short>((rng() & 0xff) << 8);
    std::vector<unsigned short> dst(w * h);
    std::vector<uint32_t> scratch(w * h);
    binomial_blur(dst.data(), src.data(), w, h, w, scratch.data());
    EXPECT_EQ(dst, DirectBlur(src, w, h)) << w << "x" << h;
  }
}

TEST(Upsample2xTest, EqualsBilinearWeightsForEvenAndOddTargets) {
  std::mt19937 rng(3);
  for (const auto& size : {std::pair{2, 2}, {3, 2}, {5, 4}}) {
    Image<unsigned short> src;
    src.allocate(size.first, size.second, 1);
    for (int y = 0; y < src.getHeight(); ++y) {
      for (int x = 0; x < src.getWidth(); ++x) src.row(y)[x] = rng() & 0xffff;
    }
    // The target may be exactly twice the source or one pixel more per axis, as happens when the
    // finer octave has an odd size.
    for (int extra : {0, 1}) {
      Image<unsigned short> dst;
      dst.allocate(2 * size.first + extra, 2 * size.second + extra, 1);
      std::vector<uint32_t> scratch(dst.getWidth() * src.getHeight());
      upsample_2x(&dst, src, scratch.data());
      for (int y = 0; y < dst.getHeight(); ++y) {
        for (int x = 0; x < dst.getWidth(); ++x) {
          // ASSERT rather than EXPECT stops at the first wrong pixel instead of reporting every
          // one.
          ASSERT_EQ(dst.row(y)[x], DirectUpsample(src, x, y)) << x << "," << y << " extra " << extra;
        }
      }
    }
  }
}

TEST(ScaleSpacePyramidTest, UniformInputGivesFlatGaussiansAndZeroDogs) {
  for (int p : {0, 1, 137, 255}) {
    // 37x29 halves to 18x14 and then 9x7. Going back up therefore needs the extra column and row
    // at the first step and none at the second, so both cases are covered.
    const GrayImage input = synthetic::Uniform(37, 29, static_cast<uint8_t>(p));
    ShortBinomialGaussianScaleSpacePyramid pyramid(3, 3);
    ShortLaplacianPyramid dogs(3, 3);
    pyramid.allocate(37, 29);
    const Image<unsigned char> view = input.view();
    pyramid.build(view);
    dogs.build(&pyramid);
    // Generic because the Gaussian images hold unsigned values and the differences signed ones;
    // comparing as int suits both.
    auto all_equal = [](const auto& im, int value) {
      for (int y = 0; y < im.getHeight(); ++y) {
        for (int x = 0; x < im.getWidth(); ++x) {
          if (im.row(y)[x] != value) return false;
        }
      }
      return true;
    };
    for (int o = 0; o < 3; ++o) {
      for (int s = 0; s < 3; ++s) EXPECT_TRUE(all_equal(pyramid.get(o, s), 256 * p)) << o << s;
      EXPECT_TRUE(all_equal(dogs.get_dog(2 * o), 0));
      EXPECT_TRUE(all_equal(dogs.get_dog(2 * o + 1), 0));
      // An upsampled image pairs an octave with the next coarser one, so three octaves give only
      // two sets.
      if (o < 2) {
        EXPECT_TRUE(all_equal(pyramid.get_up1(o), 256 * p));
        EXPECT_TRUE(all_equal(pyramid.get_up2(o), 256 * p));
        EXPECT_TRUE(all_equal(dogs.get_cross_a(o), 0));
        EXPECT_TRUE(all_equal(dogs.get_cross_b(o), 0));
      }
    }
  }
}

// A single bright pixel on black makes the first Gaussian image a copy of the kernel scaled by the
// pixel. With p = 200 the centre is 200 * 36 = 7200 and each corner of the 5x5 window is 200. At
// column 2 the window just fits, and replicated border taps read only zeros.
TEST(ScaleSpacePyramidTest, SinglePixelGivesTheBinomialKernel) {
  const int a[5] = {1, 4, 6, 4, 1};
  const int p = 200, cx = 2, cy = 5;  // two pixels from the left border
  GrayImage input = synthetic::Uniform(12, 10, 0);
  input.at(cx, cy) = p;
  ShortBinomialGaussianScaleSpacePyramid pyramid(2, 3);
  pyramid.allocate(12, 10);
  pyramid.build(input.view());
  const Image<unsigned short>& g0 = pyramid.get(0, 0);
  for (int j = -2; j <= 2; ++j) {
    for (int i = -2; i <= 2; ++i) {
      EXPECT_EQ(g0.row(cy + j)[cx + i], (256 * p * a[i + 2] * a[j + 2] + 128) >> 8) << i << "," << j;
    }
  }
  // Three pixels away is one past the kernel's reach, so a wider filter would show up here.
  EXPECT_EQ(g0.row(cy)[cx + 3], 0);
  EXPECT_EQ(g0.row(cy + 3)[cx], 0);
}

TEST(ScaleSpacePyramidTest, OddSizeOctavesAndUpsampledImagesWithTheExtraColumnAndRow) {
  const GrayImage input = synthetic::Texture(641, 481, 11);
  ShortBinomialGaussianScaleSpacePyramid pyramid(4, 3);
  ShortLaplacianPyramid dogs(4, 3);
  pyramid.allocate(641, 481);
  pyramid.build(input.view());
  dogs.build(&pyramid);
  // Each side is halved rounding down: 641 gives 320 and 481 gives 240, which leaves one column
  // and one row over when upsampling.
  const int sizes[4][2] = {{641, 481}, {320, 240}, {160, 120}, {80, 60}};
  for (int o = 0; o < 4; ++o) {
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(pyramid.get(o, s).getWidth(), sizes[o][0]);
      EXPECT_EQ(pyramid.get(o, s).getHeight(), sizes[o][1]);
    }
    EXPECT_EQ(dogs.get_dog(2 * o).getWidth(), sizes[o][0]);
  }
  EXPECT_EQ(pyramid.get_fine_width(), 641);
  for (const Image<unsigned short>* up : {&pyramid.get_up1(0), &pyramid.get_up2(0)}) {
    ASSERT_EQ(up->getWidth(), 641);
    ASSERT_EQ(up->getHeight(), 481);
  }
  // The extra column and row repeat the edge of the coarser image (4 s / 4 at the border).
  const Image<unsigned short>& g1 = pyramid.get(1, 1);
  const Image<unsigned short>& up1 = pyramid.get_up1(0);
  EXPECT_EQ(up1.row(0)[640], g1.row(0)[319]);
  EXPECT_EQ(up1.row(480)[0], g1.row(239)[0]);
  EXPECT_EQ(up1.row(480)[640], g1.row(239)[319]);
  // Row 479 already takes its full weight from source row 239, because its second source row
  // clamps to it, so the extra row 480 must equal it.
  EXPECT_EQ(up1.row(480)[639], up1.row(479)[639]);
  // The cross difference is the upsampled scale 1 of the coarser octave minus scale 2 of the finer
  // one, stored as a signed 16-bit value.
  EXPECT_EQ(dogs.get_cross_a(0).row(480)[640],
            static_cast<short>(up1.row(480)[640] - pyramid.get(0, 2).row(480)[640]));
}

using ScaleSpacePyramidDeathTest = ::testing::Test;

// Tries a count on each side of 3. The statement runs in a child process, so the fatal check does
// not end the test program.
TEST(ScaleSpacePyramidDeathTest, OnlyThreeScalesPerOctave) {
  for (int s : {2, 4}) {
    EXPECT_DEATH(ShortBinomialGaussianScaleSpacePyramid(4, s),
                 "Check failed: num_scales_per_octave == 3 num_scales_per_octave should be 3 "
                 "for HalfOctaveBinomial pyramid.");
  }
}

// The target is exactly twice the source and the scratch is ample, so the single source column is
// what trips the check.
TEST(ScaleSpacePyramidDeathTest, UpsamplingNeedsTwoColumns) {
  Image<unsigned short> src, dst;
  src.allocate(1, 4, 1);
  dst.allocate(2, 8, 1);
  std::vector<uint32_t> scratch(64);
  EXPECT_DEATH(upsample_2x(&dst, src, scratch.data()), "Check failed: width >= 2 ");
}

// Width 6 goes 3, 1, 0 over the four octaves while height 64 only falls to 8, so the width check
// is the one that fires.
TEST(ScaleSpacePyramidDeathTest, AnOctaveOfZeroWidth) {
  ShortBinomialGaussianScaleSpacePyramid pyramid(4, 3);
  EXPECT_DEATH(pyramid.allocate(6, 64), "Check failed: width != 0 Image width became zero.");
}

}  // namespace
}  // namespace LaplacianDetector
