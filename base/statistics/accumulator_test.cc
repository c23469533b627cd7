/*
 * Tests that the accumulator's lifetime figures and its windowed figures part ways as they should
 * once the window is full. Count, mean and extremes must still cover each value, while the
 * variance follows the ring alone and is compared with a direct recomputation. A friend class sets
 * the private counter, so that a large count needs no billions of additions.
 */
#include "base/statistics/accumulator.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace statistics {

class AccumulatorTestPeer {
 public:
  template <int W>
  static void SetTotalCount(Accumulator<W>* acc, int64_t count) {
    acc->total_count_ = count;
  }
};

namespace {

double ReferenceVariance(const std::vector<double>& v) {
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= v.size();
  double sum = 0.0;
  for (double x : v) sum += (x - mean) * (x - mean);
  return sum / (v.size() - 1);
}

TEST(Accumulator, MeanOverAllVarianceOverTheWindow) {
  Accumulator<10000> acc;
  // The last value overwrites the 0 in slot 0, so the mean still counts that 0 (50005000 / 10001 =
  // 5000) while the window has lost it.
  for (int i = 0; i <= 10000; ++i) acc.Add(i);  // 10001 values
  EXPECT_EQ(acc.TotalCount(), 10001);
  EXPECT_DOUBLE_EQ(acc.Mean(), 5000.0);
  // The window holds 1..10000: variance n(n+1)/12.
  EXPECT_NEAR(acc.Variance(), 10000.0 * 10001.0 / 12.0, 1e-6);
  EXPECT_EQ(acc.Min(), 0.0);
  EXPECT_EQ(acc.Max(), 10000.0);
  EXPECT_EQ(acc.MostRecent(), 10000.0);
}

TEST(Accumulator, RingKeepsTheLastValuesOverManyTurns) {
  constexpr int kWindow = 7;
  Accumulator<kWindow> acc;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-5.0, 5.0);
  std::vector<double> all;
  // 38 values: 7 fill the ring and 31 overwrite it, four full turns and three slots, so the oldest
  // value also gets checked away from slot 0.
  for (int i = 0; i < 5 * kWindow + 3; ++i) {
    all.push_back(dist(rng));
    acc.Add(all.back());
    if (all.size() < 2) continue;
    std::vector<double> window(all.size() > kWindow ? all.end() - kWindow : all.begin(),
                               all.end());
    ASSERT_EQ(acc.WindowCount(), window.size());
    ASSERT_NEAR(acc.Variance(), ReferenceVariance(window), 1e-9) << i;
  }
}

TEST(Accumulator, EdgeValues) {
  Accumulator<10000> acc;
  EXPECT_EQ(acc.Mean(), 0.0);
  EXPECT_EQ(acc.Variance(), 0.0);
  EXPECT_EQ(acc.Min(), std::numeric_limits<double>::max());
  EXPECT_EQ(acc.Max(), -std::numeric_limits<double>::max());
  acc.Add(2.5);
  EXPECT_EQ(acc.Variance(), 0.0);
  // Both x > max_ and x < min_ are false for a NaN, so the extremes keep 2.5.
  acc.Add(std::nan(""));
  EXPECT_EQ(acc.Min(), 2.5);
  EXPECT_EQ(acc.Max(), 2.5);
}

// Counting goes on past 2^31 values without wrapping.
TEST(Accumulator, CountsPastInt32) {
  Accumulator<4> acc;
  for (int i = 0; i < 6; ++i) acc.Add(1.0);
  // Only the count jumps. The sum stays 6 and ends at 6 + 18 = 24, so the mean is tiny but still
  // positive.
  AccumulatorTestPeer::SetTotalCount(&acc, std::numeric_limits<int32_t>::max() - 1);
  for (int i = 0; i < 6; ++i) acc.Add(3.0);
  EXPECT_EQ(acc.TotalCount(), int64_t{std::numeric_limits<int32_t>::max()} + 5);
  EXPECT_GT(acc.Mean(), 0.0);
  EXPECT_EQ(acc.WindowCount(), 4u);
  // Six values of 3.0 refill all four slots, so no 1.0 is left: 4 * 3 = 12, with no spread.
  EXPECT_EQ(acc.WindowSum(), 12.0);
  EXPECT_EQ(acc.Variance(), 0.0);
}

}  // namespace
}  // namespace statistics
