/*
 * Checks the index sampling, the stopping rules and the scoring of the RANSAC loop, first one at a
 * time and then through whole Estimate runs. The scoring cases pair a generator that returns a
 * scripted list with an evaluator that looks costs up in it, so the winner and its inliers can be
 * worked out by hand. The line cases fit real coordinates with planted outliers. Datums and
 * LineData own their numbers and hold pointers into them, so they must stay alive while an
 * estimate reads them. The last test expects precondition failures to end the process.
 */
#include "perception/image_processing/ransac_algorithms/generic_ransac/generic_ransac.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "gtest/gtest.h"

namespace ransac {
namespace {

TEST(SampleIndices, SeedZeroDrawsAKnownSequenceAndRedrawsRepeats) {
  uint32_t seed = 0;
  std::vector<int> indices(3, -1);
  SampleIndices(100, 3, &seed, &indices);
  // The third raw draw is 38 again and is drawn once more.
  EXPECT_EQ(indices, (std::vector<int>{38, 19, 37}));
  // The seed is input and output: the call advances it, so the next call with the same variable
  // goes on to other draws.
  EXPECT_NE(seed, 0u);
}

TEST(SampleIndices, DistinctAndBelowTheFifteenBitLimit) {
  uint32_t seed = 7;
  std::vector<int> indices(4);
  for (int n = 0; n < 2000; ++n) {
    // The seed carries over between rounds, so the rounds test different samples. N is 100000
    // here, yet no index may pass 32767: the range of a raw draw, not N, sets the limit.
    SampleIndices(100000, 4, &seed, &indices);
    EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), 4u);
    for (int i : indices) EXPECT_LE(i, 32767);
  }
  // N = s: every sample is a permutation of all indices.
  for (int n = 0; n < 50; ++n) {
    // With three slots filled only one value is still free, so this holds only if repeats are
    // redrawn until that value turns up.
    SampleIndices(4, 4, &seed, &indices);
    EXPECT_EQ(std::set<int>(indices.begin(), indices.end()), (std::set<int>{0, 1, 2, 3}));
  }
}

TEST(IterationCriteria, AdaptiveAndFixed) {
  RansacAdaptiveIterationCriterion adaptive(600, 3, 100, 0.99);
  EXPECT_NEAR(adaptive.min_inlier_ratio, 0.197, 1e-3);
  // Pairs of inlier count and expected bound. For 19 of 100, w = 0.19 lies below 0.197 and the cap
  // of 600 applies. For 20, log(0.01) / log(1 - 0.008) = 573.3 rounds up to 574; for 50, 34.5
  // rounds up to 35. A count above num_data still gives 0.
  const int cases[][2] = {{0, 600}, {19, 600}, {20, 574}, {50, 35}, {100, 0}, {150, 0}};
  for (const auto& c : cases) EXPECT_EQ(adaptive.NumRequiredIterations(c[0]), c[1]) << c[0];
  // Without inliers only the cap can end the loop, so 599 goes on and 600 stops.
  EXPECT_FALSE(adaptive.IsFinished(599, 0));
  EXPECT_TRUE(adaptive.IsFinished(600, 0));
  // With 50 inliers the bound is 35, and reaching it exactly is enough to stop.
  EXPECT_FALSE(adaptive.IsFinished(34, 50));
  EXPECT_TRUE(adaptive.IsFinished(35, 50));

  RansacFixedIterationCriterion fixed(50);
  EXPECT_EQ(fixed.NumRequiredIterations(0), 50);
  EXPECT_EQ(fixed.NumRequiredIterations(1000), 50);
  EXPECT_FALSE(fixed.IsFinished(49, 1000));
  EXPECT_TRUE(fixed.IsFinished(50, 0));
}

// Datum j is the single number j; a hypothesis is its id followed by one cost per datum, so a
// test scripts every cost directly. The generator hands out the same list for every sample.
struct ScriptedGenerator {
  static constexpr int kMinimalSampleSize = 1;
  int GetNumRequiredMeasurementsPerDatum() const { return 1; }
  void Generate(const std::vector<const double*>& sample,
                std::vector<std::vector<double>>* hypotheses) {
    *hypotheses = script;
  }
  // Set through hypothesis_generator() before Estimate runs. Each inner list needs a cost for
  // every datum, since ScriptedEvaluator uses the datum's value as an index.
  std::vector<std::vector<double>> script;
};

struct ScriptedEvaluator {
  int GetNumRequiredMeasurementsPerDatum() const { return 1; }
  double Cost(const double* datum, const std::vector<double>& h) const {
    // The offset of 1 skips the id: for {5, 0.6, 0.6}, datum 1 reads h[2].
    return h[1 + static_cast<int>(*datum)];
  }
};

// Supplies n one-number datums whose values equal their own indices, which is what lets
// ScriptedEvaluator find the scripted cost.
struct Datums {
  // The vector gets its full size before the loop, so the addresses taken below are not
  // invalidated by growth.
  explicit Datums(int n) : values(n) {
    for (int j = 0; j < n; ++j) {
      values[j] = j;
      pointers.push_back(&values[j]);
      counts.push_back(1);
    }
  }
  std::vector<double> values;
  std::vector<const double*> pointers;
  std::vector<int> counts;
};

TEST(GenericRansac, ScoringTiesThresholdAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> script;  // {id, cost of datum 0, cost of datum 1}
    double expected_id;
    std::vector<int> expected_inliers;
  };
  // Threshold 1. A cost equal to it is an outlier adding exactly 1: {0, 1} ties with {0.5, 0.5}
  // in both orders, and loses to {0.49, 0.5}.
  const Case truncated_cases[] = {
      {"tie, first kept", {{1, 0, 1}, {2, 0.5, 0.5}}, 1, {0}},
      {"tie, other order", {{2, 0.5, 0.5}, {1, 0, 1}}, 2, {0, 1}},
      {"strictly lower wins", {{1, 0, 1}, {3, 0.49, 0.5}}, 3, {0, 1}},
      {"NaN is an outlier", {{4, nan, 0.1}}, 4, {1}},
      {"NaN counts as the threshold", {{4, nan, 0.1}, {5, 0.6, 0.6}}, 4, {1}},
  };
  Datums datums(2);
  GenericRansacData data(datums.pointers, datums.counts);
  // Every iteration sees the same script, so three of them also check that an equal score in a
  // later iteration does not replace the hypothesis kept first.
  RansacFixedIterationCriterion criterion(3);
  // Worked sums at threshold 1: {1, 0, 1} and {2, 0.5, 0.5} both score 1, while {3, 0.49, 0.5}
  // scores 0.99. A NaN adds 1, so {4, nan, 0.1} scores 1.1 and beats {5, 0.6, 0.6} at 1.2.
  for (const Case& c : truncated_cases) {
    GenericRansac<ScriptedGenerator, ScriptedEvaluator, TruncatedCostScore> estimator;
    estimator.hypothesis_generator().script = c.script;
    RansacResult result;
    EXPECT_TRUE(estimator.Estimate(0, data, criterion, &result, 1.0)) << c.name;
    // This has to be an ASSERT, because the next check reads element 0.
    ASSERT_FALSE(result.best_hypothesis_.empty()) << c.name;
    EXPECT_EQ(result.best_hypothesis_[0], c.expected_id) << c.name;
    EXPECT_EQ(result.inliers, c.expected_inliers) << c.name;
    EXPECT_EQ(result.num_iterations, 3) << c.name;
  }

  const Case count_cases[] = {
      {"tie, first kept", {{1, 0.9, 5}, {2, 5, 0.1}}, 1, {0}},
      {"more inliers win", {{1, 0.9, 5}, {2, 0.5, 0.5}}, 2, {0, 1}},
      {"threshold and NaN are outliers", {{1, 1, nan}, {2, 0.99, 1}}, 2, {0}},
  };
  // Here only the number of costs strictly below 1 matters: {1, 0.9, 5} and {2, 5, 0.1} tie with
  // one inlier each, and {1, 1, nan} has none.
  for (const Case& c : count_cases) {
    GenericRansac<ScriptedGenerator, ScriptedEvaluator, InlierCountScore> estimator;
    estimator.hypothesis_generator().script = c.script;
    RansacResult result;
    estimator.Estimate(0, data, criterion, &result, 1.0);
    ASSERT_FALSE(result.best_hypothesis_.empty()) << c.name;
    EXPECT_EQ(result.best_hypothesis_[0], c.expected_id) << c.name;
    EXPECT_EQ(result.inliers, c.expected_inliers) << c.name;
  }
}

// y = a x + b through two datums (x, y); the cost is the squared vertical residual.
struct LineGenerator {
  static constexpr int kMinimalSampleSize = 2;
  int GetNumRequiredMeasurementsPerDatum() const { return 2; }
  void Generate(const std::vector<const double*>& sample,
                std::vector<std::vector<double>>* hypotheses) {
    hypotheses->clear();
    const double dx = sample[1][0] - sample[0][0];
    // Two datums with the same x have no finite slope. The list was cleared above, so such a
    // sample yields no hypothesis at all.
    if (dx == 0.0) return;
    const double a = (sample[1][1] - sample[0][1]) / dx;
    hypotheses->push_back({a, sample[0][1] - a * sample[0][0]});
  }
};

struct LineEvaluator {
  int GetNumRequiredMeasurementsPerDatum() const { return 2; }
  double Cost(const double* d, const std::vector<double>& h) const {
    // Squaring means thresholds are squared distances too: 1e-6 accepts vertical residuals below
    // 1e-3.
    const double r = d[1] - (h[0] * d[0] + h[1]);
    return r * r;
  }
};

using LineRansac = GenericRansac<LineGenerator, LineEvaluator, TruncatedCostScore>;

struct LineData {
  // n datums on y = 2x - 1; every fourth one is moved far off the line.
  explicit LineData(int n) : xy(2 * n) {
    for (int j = 0; j < n; ++j) {
      xy[2 * j] = j;
      // The moved datums satisfy y = 3x + 49, for example (3, 58), so they form a rival line. It
      // gathers only a quarter of the datums and must lose to the true one.
      xy[2 * j + 1] = 2.0 * j - 1.0 + (j % 4 == 3 ? 50.0 + j : 0.0);
      pointers.push_back(&xy[2 * j]);
      // The minimum over all counts stays 2, which is what the generator and evaluator ask for;
      // both read only the first two numbers.
      counts.push_back(j % 2 == 0 ? 2 : 3);  // a datum may carry more than needed
    }
  }
  std::vector<double> xy;
  std::vector<const double*> pointers;
  std::vector<int> counts;
};

TEST(GenericRansac, FindsTheLineAndIsReproducible) {
  LineData line(40);
  GenericRansacData data(line.pointers, line.counts);
  EXPECT_EQ(data.GetMinNumMeasurementsPerDatum(), 2);
  // At 30 inliers of 40, w = 0.75 and log(0.01) / log(1 - 0.5625) = 5.6, so the bound drops from
  // 200 to 6. The last check below thus needs the line to be found within six iterations.
  RansacAdaptiveIterationCriterion criterion(200, 2, 40, 0.99);
  LineRansac estimator;
  RansacResult first, second;
  ASSERT_TRUE(estimator.Estimate(5, data, criterion, &first, 1e-6));
  // The same estimator object runs again with the same arguments, so state left over from the
  // first run would show up as a difference.
  ASSERT_TRUE(estimator.Estimate(5, data, criterion, &second, 1e-6));
  EXPECT_EQ(first.inliers.size(), 30u);
  for (int j : first.inliers) EXPECT_NE(j % 4, 3);
  EXPECT_NEAR(first.best_hypothesis_[0], 2.0, 1e-12);
  EXPECT_NEAR(first.best_hypothesis_[1], -1.0, 1e-12);
  EXPECT_EQ(first.inliers, second.inliers);
  EXPECT_EQ(first.best_hypothesis_, second.best_hypothesis_);
  EXPECT_EQ(first.num_iterations, second.num_iterations);
  // The bound shrank once 30 of 40 were inliers.
  EXPECT_LE(first.num_iterations, criterion.NumRequiredIterations(30));
}

TEST(GenericRansac, EdgeCounts) {
  LineRansac estimator;
  RansacResult result;
  // N = s and a correct hypothesis: every index is an inlier.
  LineData two(2);
  GenericRansacData exact(two.pointers, two.counts);
  EXPECT_TRUE(estimator.Estimate(0, exact, RansacFixedIterationCriterion(1), &result, 1e-9));
  EXPECT_EQ(result.inliers, (std::vector<int>{0, 1}));
  // A fixed criterion of zero: no iteration, no hypothesis, false.
  LineData many(10);
  GenericRansacData data(many.pointers, many.counts);
  // The result still holds the fit from the call above, so the empty lists checked below show that
  // Estimate resets it even when no iteration runs.
  EXPECT_FALSE(estimator.Estimate(0, data, RansacFixedIterationCriterion(0), &result, 1e-9));
  EXPECT_EQ(result.num_iterations, 0);
  EXPECT_TRUE(result.best_hypothesis_.empty());
  EXPECT_TRUE(result.inliers.empty());
  // Fewer datums than a sample.
  LineData one(1);
  GenericRansacData too_few(one.pointers, one.counts);
  // Too few datums is an ordinary failure reported by the return value, unlike the fatal checks in
  // the next test.
  EXPECT_FALSE(estimator.Estimate(0, too_few, RansacFixedIterationCriterion(5), &result, 1e-9));
  EXPECT_EQ(result.num_iterations, 0);
}

TEST(GenericRansacDeathTest, FatalChecks) {
  LineRansac estimator;
  LineData line(4);
  std::vector<int> short_counts = {2, 1, 2, 2};
  // Construction succeeds because every count is positive. The count of 1 is rejected only in
  // Estimate, where the generator's need for 2 is known.
  GenericRansacData short_datum(line.pointers, short_counts);
  RansacFixedIterationCriterion criterion(1);
  RansacResult result;
  EXPECT_DEATH(estimator.Estimate(0, short_datum, criterion, &result, 1.0),
               "Minimal number of measurements of data \\(1\\) differs from required number for "
               "the hypothesis generator \\(2\\)");
  GenericRansacData data(line.pointers, line.counts);
  EXPECT_DEATH(estimator.Estimate(0, data, criterion, nullptr, 1.0),
               "'result' Must be non NULL");
  EXPECT_DEATH(GenericRansacData(line.pointers, {2, 2}),
               "data_points.size\\(\\) == num_measurements_per_datum.size\\(\\)");
  EXPECT_DEATH(GenericRansacData({line.pointers[0], nullptr}, {2, 2}),
               "'data_points\\[i\\]' Must be non NULL");
  EXPECT_DEATH(GenericRansacData(line.pointers, {2, 0, 2, 2}),
               "min_measurements_per_data_point_ > 0");
  uint32_t seed = 0;
  std::vector<int> two(2);
  // Three samples are requested but the output holds two; the caller must size the vector
  // beforehand.
  EXPECT_DEATH(SampleIndices(10, 3, &seed, &two),
               "static_cast<unsigned int>\\(num_samples\\) <= sample_indices->size\\(\\)");
}

}  // namespace
}  // namespace ransac
