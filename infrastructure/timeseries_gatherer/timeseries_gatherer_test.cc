/*
 * Drives gatherers with a clock set by hand, so window edges fall on exact microseconds. The
 * aggregate is a mean, whose value shows which points a read selected.
 */
#include "infrastructure/timeseries_gatherer/timeseries_gatherer.h"

#include <chrono>
#include <cstdint>

#include "gtest/gtest.h"

namespace timeseries_gatherer {
namespace {

struct Value {
  int64_t v = -1;
};

struct MeanAggregator {
  int64_t sum = 0;
  int64_t count = 0;
  void Add(const Value& p) {
    sum += p.v;
    ++count;
  }
  int Result(Value* out) const {
    // Returns before dividing when nothing was added, which leaves `out` as the caller set it.
    if (count == 0) return 1;
    out->v = sum / count;
    return 0;
  }
};

using Gatherer = TimeseriesGatherer<std::chrono::microseconds, Value, MeanAggregator>;

class TimeseriesGathererTest : public ::testing::Test {
 protected:
  // Sets the clock first, because the gatherer stamps the point during the addition. Times should
  // not decrease, since points are kept oldest first.
  void Add(int64_t at_us, int64_t v) {
    now_us_ = at_us;
    gatherer_.AddDataPoint(Value{v});
  }
  int64_t now_us_ = 0;
  Gatherer gatherer_{60, [this] { return now_us_; }};
};

TEST_F(TimeseriesGathererTest, ReadsAggregateTheSelectedPoints) {
  Add(1'000'000, 10);
  Add(2'000'000, 20);
  Add(3'000'000, 60);
  Value out;
  EXPECT_EQ(gatherer_.GetLatest(&out), 0);
  EXPECT_EQ(out.v, 60);
  // The two newest points give (20 + 60) / 2 = 40; all three give 90 / 3 = 30.
  EXPECT_EQ(gatherer_.GetAverageOfLast(2, &out), 0);
  EXPECT_EQ(out.v, 40);
  EXPECT_EQ(gatherer_.GetAverageOfLast(3, &out), 0);
  EXPECT_EQ(out.v, 30);
  // The window includes a point stamped exactly at its start.
  now_us_ = 4'000'000;
  // The window starts at 4 s - 2 s = 2 s, so the points at 2 s and 3 s are selected.
  EXPECT_EQ(gatherer_.GetAverageWithin(2'000'000, &out), 0);
  EXPECT_EQ(out.v, 40);
}

TEST_F(TimeseriesGathererTest, NothingToAggregateLeavesTheOutputAlone) {
  Value out{7};
  EXPECT_EQ(gatherer_.GetLatest(&out), 1);
  Add(1'000'000, 10);
  Add(2'000'000, 20);
  // Two points are stored, so a request for three is refused rather than averaged over fewer.
  EXPECT_EQ(gatherer_.GetAverageOfLast(3, &out), 1);
  now_us_ = 10'000'000;
  EXPECT_EQ(gatherer_.GetAverageWithin(1'000'000, &out), 1);
  EXPECT_EQ(out.v, 7);
}

TEST_F(TimeseriesGathererTest, PointsOlderThanTheWindowExpireOnTheNextAddition) {
  Add(1'000'000, 10);
  Add(2'000'000, 20);
  // The cutoff becomes 63 s - 60 s = 3 s, so both earlier points are dropped.
  Add(63'000'000, 30);  // 61 s of silence after the second point.
  Value out;
  EXPECT_EQ(gatherer_.GetAverageOfLast(2, &out), 1);
  EXPECT_EQ(gatherer_.GetLatest(&out), 0);
  EXPECT_EQ(out.v, 30);
}

TEST(TimeseriesGathererLimitTest, KeepsOnlyTheNewestPointsUpToTheLimit) {
  int64_t now_us = 0;
  Gatherer gatherer(60, [&now_us] { return now_us; }, /*max_points=*/4);
  // Ten additions span 10 microseconds, so the limit alone removes points and 7 to 10 remain.
  for (int64_t v = 1; v <= 10; ++v) {
    now_us = v;
    gatherer.AddDataPoint(Value{v});
  }
  Value out;
  EXPECT_EQ(gatherer.GetAverageOfLast(5, &out), 1);
  ASSERT_EQ(gatherer.GetAverageOfLast(4, &out), 0);
  EXPECT_EQ(out.v, (7 + 8 + 9 + 10) / 4);
  // The window reaches back past the points given way.
  ASSERT_EQ(gatherer.GetAverageWithin(60'000'000, &out), 0);
  EXPECT_EQ(out.v, (7 + 8 + 9 + 10) / 4);
  ASSERT_EQ(gatherer.GetLatest(&out), 0);
  EXPECT_EQ(out.v, 10);
}

TEST(TimeseriesGathererDeathTest, NullPayloadIsFatal) {
  Gatherer gatherer(60);
  // Nothing was added, yet the call dies: the pointer is checked before the number of points.
  EXPECT_DEATH(gatherer.GetLatest(nullptr), "Check failed: payload ");
  EXPECT_DEATH(gatherer.GetAverageWithin(1, nullptr), "Check failed: payload ");
}

}  // namespace
}  // namespace timeseries_gatherer
