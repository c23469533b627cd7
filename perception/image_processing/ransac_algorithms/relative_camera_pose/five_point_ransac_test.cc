/*
 * Runs the five-point RANSAC on synthetic two-view scenes, converted by FromScene into the flat
 * datums the loop reads. The tests cover too few matches, samples that yield no hypothesis, a
 * degenerate matrix and a scene with outliers.
 */
#include "perception/image_processing/ransac_algorithms/relative_camera_pose/five_point_ransac.h"

#include <random>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace relative_camera_pose {
namespace {

// The pointers refer into the buffer of values, so values must not grow once they are taken, and a
// copy would still point into the source's buffer.
struct Matches {
  std::vector<double> values;
  std::vector<const double*> pointers;
  ransac::GenericRansacData Data() const {
    return ransac::GenericRansacData(pointers, std::vector<int>(pointers.size(), 4));
  }
};

// Datum k: the second view's point first, so that x2^T E x1 = 0 with the scene's E.
Matches FromScene(const ransac_testing::TwoViewScene& scene) {
  Matches m;
  for (int k = 0; k < scene.x1.cols(); ++k) {
    m.values.insert(m.values.end(), {scene.x2(0, k), scene.x2(1, k), scene.x1(0, k), scene.x1(1, k)});
  }
  // Done in a second pass because the inserts above may reallocate and leave earlier pointers
  // dangling.
  for (size_t i = 0; i < m.values.size(); i += 4) m.pointers.push_back(m.values.data() + i);
  return m;
}

TEST(FivePointRansacTest, FewerThanSixMatchesFailWithoutSampling) {
  std::mt19937 rng(41);
  const Matches m = FromScene(ransac_testing::RandomTwoViewScene(&rng, 5));
  FivePointRansac ransac = MakeFivePointRansac(1e-6);
  ransac::RansacFixedIterationCriterion criterion(10);
  ransac::RansacResult result;
  EXPECT_FALSE(ransac.Estimate(0, m.Data(), criterion, &result, 1e-6));
  EXPECT_EQ(result.num_iterations, 0);
}

TEST(FivePointRansacTest, CandidatesFailingTheSixthMatchAddNoHypothesisButCountAnIteration) {
  std::mt19937 rng(43);
  Matches m = FromScene(ransac_testing::RandomTwoViewScene(&rng, 6));
  // Every sample of six datums is all six: spoil each match's partner so that no five-point
  // candidate of any five explains the sixth.
  for (int k = 0; k < 6; ++k) m.values[4 * k] += 0.05 * (k + 1);
  // Match 0 is now off by 0.35 in total, the others by 0.10 to 0.30. Editing in place keeps the
  // pointers valid.
  m.values[0] += 0.3;
  FivePointRansac ransac = MakeFivePointRansac(1e-12);
  ransac::RansacFixedIterationCriterion criterion(1);
  ransac::RansacResult result;
  EXPECT_FALSE(ransac.Estimate(0, m.Data(), criterion, &result, 1e-12));
  EXPECT_EQ(result.num_iterations, 1);
  EXPECT_TRUE(result.best_hypothesis_.empty());
}

TEST(FivePointRansacTest, DegenerateEssentialMatrixScoresOne) {
  // E x1 and E^T x2 vanish in their first two components.
  Eigen::Matrix3d E = Eigen::Matrix3d::Zero();
  E(2, 2) = 1.0;
  const std::vector<double> hypothesis(E.data(), E.data() + 9);
  const double datum[4] = {0.1, 0.2, 0.3, 0.4};
  // Here x2^T E x1 is 1 while the Sampson denominator is 0, so the quotient is undefined; the cost
  // is pinned to 1.0 instead.
  EXPECT_EQ(SampsonDistanceEvaluator().Cost(datum, hypothesis), 1.0);
}

TEST(FivePointRansacTest, ThirtyPercentOutliersAreSeparated) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 200);
  std::set<int> truth;
  for (int k = 0; k < 200; ++k) {
    if (k % 10 < 3) {
      // Replaces the second view's point in 60 of the 200 matches, leaving 140 true ones.
      scene.x2.col(k) = Eigen::Vector2d(unit(rng), unit(rng));
    } else {
      truth.insert(k);
    }
  }
  const Matches m = FromScene(scene);
  const double threshold = 1e-8;
  FivePointRansac ransac = MakeFivePointRansac(threshold);
  // A sample of six is clean with probability 0.7^6, about 0.12.
  ransac::RansacAdaptiveIterationCriterion criterion(1000, 6, 200, 0.99);
  ransac::RansacResult result;
  ASSERT_TRUE(ransac.Estimate(12345, m.Data(), criterion, &result, threshold));
  ASSERT_EQ(result.best_hypothesis_.size(), 9u);
  int correct = 0;
  for (int i : result.inliers) correct += truth.count(i);
  // A random point can land near its epipolar line by chance, so 5% slack is allowed, both for
  // false inliers and for missed true matches (at least 133 of 140).
  EXPECT_GE(correct, 0.95 * result.inliers.size());
  EXPECT_GE(correct, 0.95 * truth.size());
}

}  // namespace
}  // namespace relative_camera_pose
