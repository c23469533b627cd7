/*
 * Checks that the vectorised kernels return exactly the integers of scalar reference code, at each
 * instruction-set level the running CPU supports. The filter kernels are compared with the
 * functions in rows:: on random and saturated rows of many widths. The extrema kernel is compared
 * with PassesContrast and ExtremumType applied one column at a time. Two smaller tests cover what
 * that relies on: ContrastMinimum turning a float threshold into an integer bound, and a supported
 * level always being available. Random generators have fixed seeds, so a failure repeats from run
 * to run on the same standard library.
 */
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_kernels.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_rows.h"

namespace LaplacianDetector {
namespace {

// The name goes into the failure trace, since the enum value alone would print as a bare number.
struct LevelCase {
  const char* name;
  KernelLevel level;
};

// Every level against the scalar rows, over widths that cover each vector width's remainders,
// the short rows of the last octaves, and values up to the scale's maximum (65280) where the
// sums are largest.
TEST(ScaleSpaceKernelsTest, EveryLevelGivesTheScalarRowsIntegers) {
  const LevelCase levels[] = {{"AVX-512", KernelLevel::kAvx512},
                              {"AVX2", KernelLevel::kAvx2},
                              {"SSE4.1", KernelLevel::kSse41},
                              {"baseline", KernelLevel::kBaseline}};
  std::mt19937 rng(11);
  int levels_run = 0;
  for (const LevelCase& l : levels) {
    // ScaleSpaceKernelsFor requires a level the CPU can run, so unsupported ones are skipped
    // before any kernel is fetched.
    if (!KernelLevelSupported(l.level)) continue;
    ++levels_run;
    SCOPED_TRACE(l.name);
    const ScaleSpaceKernels& k = ScaleSpaceKernelsFor(l.level);
    for (int w = 1; w <= 150; ++w) {
      SCOPED_TRACE(w);
      for (const bool saturated : {false, true}) {
        // The saturated round narrows the range to 255..255, so all bytes take the value that
        // makes the sums largest.
        std::uniform_int_distribution<int> pixel(saturated ? 255 : 0, 255);
        std::uniform_int_distribution<int> level(0, 65280);
        std::vector<uint8_t> bytes(2 * w);
        for (auto& b : bytes) b = static_cast<uint8_t>(pixel(rng));
        std::vector<uint16_t> g[5];
        std::vector<uint32_t> g32[5];
        for (auto& row : g) {
          // Rows are twice as long as w because downsample below makes w outputs from 2 * w
          // inputs; the other kernels read the first w entries.
          row.resize(2 * w);
          // Any value of the scale, not only whole grey levels: blurred rows have low bytes too.
          for (auto& v : row) v = static_cast<uint16_t>(saturated ? 65280 : level(rng));
        }
        for (int n = 0; n < 5; ++n) {
          g32[n].resize(w);
          // A rounding term of 0 and a shift of 0 keep the plain sums, at most 16 * 65280 =
          // 1044480. These are the 32-bit rows that vertical_binomial_round takes.
          rows::HorizontalBinomial(g[n].data(), w, g32[n].data(), 0u, 0);
        }
        const uint16_t* r16[5] = {g[0].data(), g[1].data(), g[2].data(), g[3].data(),
                                  g[4].data()};
        const uint32_t* r32[5] = {g32[0].data(), g32[1].data(), g32[2].data(), g32[3].data(),
                                  g32[4].data()};

        // The kernels should fill w entries, or dst_w for the upsampling ones. Here the tail past
        // w starts at zero in both vectors and whole vectors are compared, so a stray non-zero
        // write beyond w also fails.
        std::vector<uint32_t> want32(2 * w + 1), got32(2 * w + 1);
        std::vector<uint16_t> want16(w), got16(w), want_b(w), got_b(w);
        std::vector<int16_t> want_d(w), got_d(w);

        rows::VerticalBinomial(r16, w, want32.data(), 0u, 0);
        k.vertical_binomial(r16, w, got32.data());
        EXPECT_EQ(got32, want32) << "vertical_binomial";
        // The input is the scalar vertical result rather than the kernel's, so an error in one
        // kernel does not spread to the next check. want16 is then reused for binomial_round,
        // which must match the two passes done separately.
        rows::HorizontalBinomial(want32.data(), w, want16.data(), 128u, 8);
        k.horizontal_binomial_round(want32.data(), w, got16.data());
        EXPECT_EQ(got16, want16) << "horizontal_binomial_round";
        std::vector<uint32_t> scratch(w);
        k.binomial_round(r16, w, scratch.data(), got16.data());
        EXPECT_EQ(got16, want16) << "binomial_round";
        rows::HorizontalBinomial(g[0].data(), w, want32.data(), 0u, 0);
        k.horizontal_binomial(g[0].data(), w, got32.data());
        EXPECT_EQ(got32, want32) << "horizontal_binomial";
        rows::VerticalBinomial(r32, w, want16.data(), 128u, 8);
        k.vertical_binomial_round(r32, w, got16.data());
        EXPECT_EQ(got16, want16) << "vertical_binomial_round";
        // Two rows drawn from 0..65280 can differ by more than int16_t holds, so the kernel has to
        // agree with the scalar row on those values too.
        rows::DifferenceRow(g[1].data(), g[2].data(), w, want_d.data());
        k.difference(g[1].data(), g[2].data(), w, got_d.data());
        EXPECT_EQ(got_d, want_d) << "difference";
        for (int x = 0; x < w; ++x) want16[x] = static_cast<uint16_t>(bytes[x] << 8);
        k.widen(bytes.data(), w, got16.data());
        EXPECT_EQ(got16, want16) << "widen";
        {
          std::vector<uint8_t> b[5];
          std::vector<uint16_t> widened[5];
          const uint8_t* rb[5];
          const uint16_t* rw[5];
          for (int n = 0; n < 5; ++n) {
            b[n].resize(w);
            widened[n].resize(w);
            for (int x = 0; x < w; ++x) {
              b[n][x] = static_cast<uint8_t>(pixel(rng));
              widened[n][x] = static_cast<uint16_t>(b[n][x] << 8);
            }
            rb[n] = b[n].data();
            rw[n] = widened[n].data();
          }
          // The reference takes the long way through widened rows. With all bytes 255 the vertical
          // sum is 16 * 65280 = 1044480, the horizontal one 16711680, and (16711680 + 128) >> 8 =
          // 65280. The byte kernel reaches the same number without widening: 16 * 16 * 255 =
          // 65280.
          rows::VerticalBinomial(rw, w, want32.data(), 0u, 0);
          rows::HorizontalBinomial(want32.data(), w, want16.data(), 128u, 8);
          std::vector<uint16_t> scratch(w);
          k.binomial_bytes(rb, w, scratch.data(), got16.data());
          EXPECT_EQ(got16, want16) << "binomial_bytes";
        }
        rows::DownsampleRow(g[3].data(), g[4].data(), w, want16.data());
        k.downsample(g[3].data(), g[4].data(), w, got16.data());
        EXPECT_EQ(got16, want16) << "downsample";
        // Upsampling needs at least two source columns, the same limit upsample_2x enforces.
        if (w >= 2) {
          // Both widths halve to w, since (2 * w + 1) >> 1 is w, so an upsampled row may have
          // either length.
          for (const int dst_w : {2 * w, 2 * w + 1}) {
            std::vector<uint32_t> t_prev(dst_w), t_cur(dst_w), got_t(dst_w);
            std::vector<uint16_t> want_odd(dst_w), want_even(dst_w), got_odd(dst_w),
                got_even(dst_w);
            rows::UpsampleRowHorizontal(g[0].data(), w, dst_w, t_prev.data());
            rows::UpsampleRowHorizontal(g[1].data(), w, dst_w, t_cur.data());
            // Both rows given to the vertical step come from the scalar code, which keeps its
            // check independent of this one.
            k.upsample_horizontal(g[1].data(), w, dst_w, got_t.data());
            EXPECT_EQ(got_t, t_cur) << "upsample_horizontal " << dst_w;
            rows::UpsampleRowsVertical(t_prev.data(), t_cur.data(), dst_w, want_odd.data(),
                                       want_even.data());
            k.upsample_vertical(t_prev.data(), t_cur.data(), dst_w, got_odd.data(),
                                got_even.data());
            EXPECT_EQ(got_odd, want_odd) << "upsample_vertical odd " << dst_w;
            EXPECT_EQ(got_even, want_even) << "upsample_vertical even " << dst_w;
            // Either output may be absent.
            k.upsample_vertical(t_prev.data(), t_cur.data(), dst_w, nullptr, got_even.data());
            // upsample_2x relies on this: it passes no odd row at the top of the image and no even
            // row at the bottom of one with even height.
            k.upsample_vertical(t_prev.data(), t_cur.data(), dst_w, got_odd.data(), nullptr);
          }
        }
        // Leaves the whole test at the first failing width, which keeps one broken kernel from
        // flooding the log.
        if (HasFailure()) return;
      }
    }
  }
  // At least two levels must have run, so a machine that supports the baseline alone fails here.
  EXPECT_GT(levels_run, 1);
}

// Small value ranges make ties with neighbours common (a tie is never an extremum); wide ones
// reach the ends of the 16-bit range, where |-32768| must not wrap.
TEST(ScaleSpaceKernelsTest, ExtremaAgreeWithTheNeighbourTestAndTheContrastTest) {
  std::mt19937 rng(5);
  for (const KernelLevel level :
       {KernelLevel::kAvx512, KernelLevel::kAvx2, KernelLevel::kSse41, KernelLevel::kBaseline}) {
    if (!KernelLevelSupported(level)) continue;
    const ScaleSpaceKernels& k = ScaleSpaceKernelsFor(level);
    // Rows narrower than one block of each width, and a last block that overlaps the one before.
    for (const int w : {77, 19, 10}) {
      // Values span -range..range - 1: 3 gives -3..2, and 32768 gives the full 16-bit range.
      for (const int range : {3, 600, 32768}) {
        for (const float threshold : {0.0f, 1.7f, 0.9f, 200.0f}) {
          SCOPED_TRACE(testing::Message() << static_cast<int>(level) << " width " << w << " range "
                                          << range << " threshold " << threshold);
          // Three rows leave row 1 as the one row with neighbours above and below.
          const int h = 3;
          std::uniform_int_distribution<int> value(-range, range - 1);
          std::vector<short> planes[3];
          for (auto& p : planes) {
            p.resize(w * h);
            for (auto& v : p) v = static_cast<short>(value(rng));
          }
          // Strong extrema so that the contrast test is reached, some on the first and last
          // columns of 16- and 32-column blocks (which read their neighbours across the block's
          // edge), one beside another that outranks it in the same level.
          for (const int x : {8, 16, 32, 33, 48, 64, 65}) {
            // Index w + x is column x of the middle row in the middle plane. The bound keeps the
            // last column out, as it is never a candidate. Columns 32 and 33, and 64 and 65, hold
            // equal values, so neither of a pair can be a maximum.
            if (x < w - 1) planes[1][w + x] = 32767;
          }
          for (const int x : {5, 20, 31, 47, 63, 72}) {
            if (x < w - 1) planes[1][w + x] = -32768;
          }
          // Column 16 holds 32767, so this strong value passes many contrast tests and still must
          // not be reported as a maximum.
          if (17 < w - 1) planes[1][w + 17] = 32766;
          const DogPlane lap0(planes[0].data(), w, h, h), lap1(planes[1].data(), w, h, h),
              lap2(planes[2].data(), w, h, h);
          const short* rows[9];
          // Fills the order extrema expects: n / 3 picks the plane and n % 3 the row, so n = 4 is
          // plane 1, row 1, the row being tested.
          for (int n = 0; n < 9; ++n) rows[n] = planes[n / 3].data() + (n % 3) * w;
          // 0xff is none of the verdicts, so an entry the kernel failed to write, or one it should
          // have left alone, shows up.
          std::vector<uint8_t> flags(w, 0xff);
          // The kernel reads one column either side of the range, so 1..w - 2 is the widest range
          // that stays inside the rows.
          const int x0 = 1, x1 = w - 1;
          const bool found = k.extrema(rows, x0, x1, ContrastMinimum(threshold), flags.data());
          bool any = false;
          for (int x = x0; x < x1; ++x) {
            // The reference tests contrast first and then the neighbours; the sign of ExtremumType
            // separates maxima from minima.
            const int type = PassesContrast(lap1.row(1)[x], threshold)
                                 ? ExtremumType(lap0, lap1, lap2, x, 1)
                                 : 0;
            const uint8_t want = type > 0 ? kExtremumMaximum : type < 0 ? kExtremumMinimum : 0;
            ASSERT_EQ(flags[x], want) << "x " << x;
            any |= want != 0;
          }
          EXPECT_EQ(found, any);
          // Columns outside [x0, x1) must keep their fill value, which catches a last block that
          // writes too far.
          EXPECT_EQ(flags[0], 0xff);
          EXPECT_EQ(flags[w - 1], 0xff);
        }
      }
    }
  }
}

TEST(ScaleSpaceKernelsTest, ContrastMinimumSplitsTheContrastTest) {
  for (const float threshold : {0.0f, 0.9f, 1.7f, 1.8f, 2.3f, 127.99f, 128.0f, 1000.0f}) {
    const int m = ContrastMinimum(threshold);
    for (int c = -32768; c <= 32767; ++c) {
      // The magnitude is taken in int, where -(-32768) is 32768 without overflow. If no value
      // passes, m is 32769 and the right side is false for the whole range, as it should be.
      ASSERT_EQ(PassesContrast(static_cast<float>(c), threshold), (c < 0 ? -c : c) >= m)
          << "threshold " << threshold << " c " << c;
    }
  }
}

TEST(ScaleSpaceKernelsTest, TheBestLevelIsOneTheCpuRuns) {
  EXPECT_TRUE(KernelLevelSupported(BestKernelLevel()));
  // The baseline must be supported everywhere, because it is what BestKernelLevel falls back on.
  EXPECT_TRUE(KernelLevelSupported(KernelLevel::kBaseline));
}

}  // namespace
}  // namespace LaplacianDetector
