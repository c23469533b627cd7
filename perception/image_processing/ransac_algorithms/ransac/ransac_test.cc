/*
 * Tests the sampler, the shared RANSAC loop, the translation refinement and both pipelines on
 * synthetic scenes whose rotation, translation and outliers are known. The fixture fixes the
 * generator seed before each test, and scenes use their own seeded engines, so iteration counts
 * and inlier sets can be repeated. Several tests build their data with ForwardScene and compare
 * the estimate with its true pose. Where outputs must stay untouched or be reset, they are filled
 * with recognisable values first, and the generator state is compared to show whether anything was
 * drawn.
 */
#include "perception/image_processing/ransac_algorithms/ransac/ransac.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace ransac {
namespace {

using Pose = Eigen::Matrix<double, 3, 4>;
using ransac_testing::TwoViewScene;

class RelativePoseRansacTest : public ::testing::Test {
 protected:
  // Runs before the test body, so generators constructed there come after the flags are set. The
  // flags are shared by the whole process, which is why TearDown turns random seeding on again.
  void SetUp() override {
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_random_generator_seed = 17;
  }
  void TearDown() override { FLAGS_random_generator_use_random_seed = true; }
};

TEST_F(RelativePoseRansacTest, SampleWithoutReplacement) {
  generic::RandomGenerator random;
  // The leftover 99 shows that the list is cleared, since it would otherwise appear in the set
  // below. Drawing 7 of 7 forces every value to occur.
  std::vector<int> sample = {99};
  for (int i = 0; i < 100; ++i) {
    SampleWithoutReplacement(&random, 7, 7, &sample);
    EXPECT_EQ(std::set<int>(sample.begin(), sample.end()), (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
  }
  // A death test runs the statement in a child process, so the abort does not end this test and
  // the variables here stay as they are.
  EXPECT_DEATH(SampleWithoutReplacement(&random, 2, 3, &sample),
               "Invalid operation: trying to sample 3 items in a sample pool with size 2");
  EXPECT_DEATH(SampleWithoutReplacement(&random, 2, 1, nullptr),
               "'sampled_indices' Must be non NULL");
}

// Forward motion with a small rotation; `outlier_every` > 0 replaces the second-frame point of
// every such track by a random one; noise is per coordinate in both frames.
struct NoisyScene {
  TwoViewScene scene;
  std::vector<bool> is_outlier;
};

// Outliers are the first tracks, not random ones: with n = 200 and a fraction of 0.3, tracks 0 to
// 59 are replaced and 140 genuine ones remain. An outlier keeps its first-frame point and gets a
// random second-frame point, and noise is added to both kinds.
NoisyScene ForwardScene(int seed, int n, double noise, double outlier_fraction) {
  std::mt19937 rng(seed);
  NoisyScene s;
  s.scene.R = ransac_testing::RandomRotation(&rng, 5.0 * M_PI / 180.0);
  // Points move by R x + t, so a negative z in t brings them closer. The vector is slightly longer
  // than 1, so only its direction can be compared with an estimate.
  s.scene.t = Eigen::Vector3d(0.1, -0.05, -1.0);  // the camera moves forward
  ransac_testing::RandomPointsInFrontOfBoth(&rng, n, &s.scene);
  std::normal_distribution<double> gaussian(0.0, noise);
  std::uniform_real_distribution<double> image(-0.7, 0.7);
  s.is_outlier.assign(n, false);
  for (int k = 0; k < n; ++k) {
    if (k < outlier_fraction * n) {
      s.scene.x2.col(k) << image(rng), image(rng);
      s.is_outlier[k] = true;
    }
    s.scene.x1.col(k) += Eigen::Vector2d(gaussian(rng), gaussian(rng));
    s.scene.x2.col(k) += Eigen::Vector2d(gaussian(rng), gaussian(rng));
  }
  return s;
}

// Ranges from 0 to 180, so a translation with the wrong sign shows up as about 180 degrees and
// fails. Rounding can push the dot product of parallel vectors just above 1, where acos would
// return NaN, hence the min. The smallest nonzero result is about 8.5e-7 degrees, close to the
// 1e-6 bounds used below.
double AngleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::min(1.0, a.normalized().dot(b.normalized()))) * 180.0 / M_PI;
}

// Once the known rotation is taken out, only rounding is left of the flow. That is far below both
// flow limits, so the points vote still and none votes moving.
TEST_F(RelativePoseRansacTest, PureRotationIsDegenerate) {
  std::mt19937 rng(2);
  TwoViewScene scene;
  scene.R = ransac_testing::RandomRotation(&rng, 0.2);
  scene.t.setZero();
  ransac_testing::RandomPointsInFrontOfBoth(&rng, 50, &scene);
  generic::RandomGenerator random;
  RansacAdaptiveIterationCriterion criterion(50, 2, 50, 0.99);
  Pose P = Pose::Constant(3.0);
  // Filled beforehand so that the emptiness check shows the list was really cleared.
  std::vector<int> inliers = {1, 2};
  bool degenerate = false;
  int iterations = -1;
  EXPECT_TRUE(TwoPointRansacWithKnownRotation(&random, scene.x1, scene.x2,
                                              std::vector<unsigned char>(50, 1), scene.R, 2,
                                              criterion, &P, 1e-5, &inliers, &degenerate,
                                              &iterations));
  EXPECT_TRUE(degenerate);
  EXPECT_TRUE(inliers.empty());
  EXPECT_EQ(P, Pose::Constant(3.0));  // no successful refinement, nothing written
}

// A device at rest whose images do not change: what is left of the gyroscope's rotation (a bias
// of 0.5 to 2.5 mrad/s over a tenth of a second) moves every point the same, tiny way, and some
// translation direction fits nearly all of it. Still it is no translation.
TEST_F(RelativePoseRansacTest, AtRestALeftoverRotationIsDegenerate) {
  std::mt19937 rng(3);
  TwoViewScene scene;
  scene.R.setIdentity();
  scene.t.setZero();
  ransac_testing::RandomPointsInFrontOfBoth(&rng, 200, &scene);
  // Near the image centre a rotation by 2.5e-4 about an axis across the view gives a squared flow
  // of about 6.25e-8, which is under the 1e-7 limit for a usable direction. Points farther out can
  // move somewhat more, but stay well below the 7e-6 needed to vote moving.
  for (const double leftover : {5e-5, 1.5e-4, 2.5e-4}) {
    SCOPED_TRACE(leftover);
    for (const Eigen::Vector3d& axis :
         {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.3, -1, 0.2), Eigen::Vector3d(0, 0, 1)}) {
      // The images are identical, so the rotation passed in is the only source of corrected flow.
      // About the z axis the flow grows with distance from the centre, unlike the other two axes,
      // where it is nearly uniform.
      const Eigen::Matrix3d R = Eigen::AngleAxisd(leftover, axis.normalized()).toRotationMatrix();
      generic::RandomGenerator random;
      RansacAdaptiveIterationCriterion criterion(50, 2, 200, 0.99);
      Pose P = Pose::Zero();
      std::vector<int> inliers;
      bool degenerate = false;
      int iterations = 0;
      EXPECT_TRUE(TwoPointRansacWithKnownRotation(&random, scene.x1, scene.x2,
                                                  std::vector<unsigned char>(200, 1), R, 2,
                                                  criterion, &P, 1e-5, &inliers, &degenerate,
                                                  &iterations));
      EXPECT_TRUE(degenerate);
    }
  }
}

TEST_F(RelativePoseRansacTest, ForwardTranslationWithOutliersAndNoise) {
  const double sigma = 0.5 / 500.0;
  const NoisyScene s = ForwardScene(4, 200, sigma, 0.3);
  generic::RandomGenerator random;
  RansacAdaptiveIterationCriterion criterion(50, 2, 200, 0.99);
  Pose P = Pose::Zero();
  std::vector<int> inliers;
  // Starts as true, so the check below shows that the function resets it.
  bool degenerate = true;
  int iterations = 0;
  ASSERT_TRUE(TwoPointRansacWithKnownRotation(&random, s.scene.x1, s.scene.x2,
                                              std::vector<unsigned char>(200, 1), s.scene.R, 2,
                                              criterion, &P, 25.0 * sigma * sigma, &inliers,
                                              &degenerate, &iterations));
  EXPECT_FALSE(degenerate);
  // Exact equality is right here, because the refinement copies R into the pose instead of
  // estimating it.
  EXPECT_EQ(P.leftCols<3>(), s.scene.R);
  EXPECT_NEAR(P.col(3).norm(), 1.0, 1e-12);
  EXPECT_LT(AngleDegrees(P.col(3), s.scene.t), 2.0);  // also the sign of the true t
  // The first bound limits how many outliers slip in, the second how many genuine tracks are lost:
  // 0.95 of the 140 unreplaced ones, so at least 133 must be found.
  int true_positives = 0;
  for (int k : inliers) true_positives += s.is_outlier[k] ? 0 : 1;
  EXPECT_GE(true_positives, 0.95 * inliers.size());
  EXPECT_GE(true_positives, 0.95 * 140);
  EXPECT_TRUE(std::is_sorted(inliers.begin(), inliers.end()));
}

TEST_F(RelativePoseRansacTest, FivePointRansacFindsTheMotion) {
  const double sigma = 0.5 / 500.0;
  const NoisyScene s = ForwardScene(8, 200, sigma, 0.3);
  generic::RandomGenerator random;
  RansacAdaptiveIterationCriterion criterion(200, 5, 200, 0.99);
  Pose P;
  std::vector<int> inliers;
  int iterations = 0;
  // The true rotation is passed but not read by the five-point model, so the rotation check below
  // tests a real estimate. The 20 is the least number of valid points, not of inliers.
  ASSERT_TRUE(FivePointRansac(&random, s.scene.x1, s.scene.x2, std::vector<unsigned char>(200, 1),
                              s.scene.R, 20, criterion, 16.0 * sigma * sigma, &P, &inliers,
                              &iterations));
  int true_positives = 0;
  for (int k : inliers) true_positives += s.is_outlier[k] ? 0 : 1;
  EXPECT_GE(true_positives, 0.95 * inliers.size());
  EXPECT_GE(true_positives, 0.95 * 140);
  // This t comes straight from one noisy five-point sample with no refit after it, and the bound
  // is wider than the 2 degrees of the two-point test.
  EXPECT_LT(AngleDegrees(P.col(3), s.scene.t), 5.0);
  // The product is the rotation left between estimate and truth. It would be the identity for a
  // perfect result, and 0.01 rad is about 0.57 degrees.
  EXPECT_LT(Eigen::AngleAxisd(P.leftCols<3>().transpose() * s.scene.R).angle(), 0.01);
}

TEST_F(RelativePoseRansacTest, IterationCountsAndModels) {
  const NoisyScene s = ForwardScene(5, 30, 0.0, 0.0);
  const std::vector<unsigned char> valid(30, 1);
  std::vector<two_point_ransac::RotationCorrectedFlowInfo> flow;
  two_point_ransac::ComputeRotationCorrectedFlowInfos(s.scene.x1, s.scene.x2, valid, s.scene.R,
                                                      &flow);
  // Both checks are on, so a point has to pass the epipolar and the direction test. With no noise
  // and no outliers, all 30 must.
  const RelativePoseRansacOptions options = {1e-5, true, {1e-18, false, 0.9698}, true};
  Pose P;
  std::vector<int> inliers;
  int iterations = -1;

  generic::RandomGenerator random;
  EXPECT_TRUE(EstimateRelativePoseRansac(&random, s.scene.x1, s.scene.x2, flow, valid, 0,
                                         s.scene.R, 2, RansacFixedIterationCriterion(50), options,
                                         &P, &inliers, &iterations));
  // 50 passes are run, and the reported count is one less.
  EXPECT_EQ(iterations, 49);
  EXPECT_EQ(inliers.size(), 30u);

  // A fixed criterion of 0 still runs one iteration: the generator moves as far as with 1.
  generic::RandomGenerator a, b;
  *b.engine() = *a.engine();
  const std::minstd_rand start = *a.engine();
  EstimateRelativePoseRansac(&a, s.scene.x1, s.scene.x2, flow, valid, 1, s.scene.R, 5,
                             RansacFixedIterationCriterion(0), options, &P, &inliers, &iterations);
  EXPECT_EQ(iterations, 0);
  EstimateRelativePoseRansac(&b, s.scene.x1, s.scene.x2, flow, valid, 1, s.scene.R, 5,
                             RansacFixedIterationCriterion(1), options, &P, &inliers, &iterations);
  EXPECT_EQ(iterations, 0);
  EXPECT_EQ(*a.engine(), *b.engine());
  // Without this, the equality above would also hold if neither call had drawn anything.
  EXPECT_NE(*a.engine(), start);

  // Model 2: false, no draw, outputs untouched.
  const std::minstd_rand before = *a.engine();
  // Values that no run would produce, so that any write to an output is noticed.
  P = Pose::Constant(5.0);
  inliers = {7};
  iterations = -3;
  EXPECT_FALSE(EstimateRelativePoseRansac(&a, s.scene.x1, s.scene.x2, flow, valid, 2, s.scene.R,
                                          2, RansacFixedIterationCriterion(10), options, &P,
                                          &inliers, &iterations));
  EXPECT_EQ(*a.engine(), before);
  EXPECT_EQ(P, Pose::Constant(5.0));
  EXPECT_EQ(inliers, std::vector<int>{7});
  EXPECT_EQ(iterations, -3);

  // Too few valid points.
  std::vector<unsigned char> few(30, 0);
  // Two valid points are fewer than the five required, so the call returns before sampling. The
  // state saved before the previous call still applies, as that one drew nothing either.
  few[3] = few[9] = 1;
  EXPECT_FALSE(EstimateRelativePoseRansac(&a, s.scene.x1, s.scene.x2, flow, few, 1, s.scene.R, 5,
                                          RansacFixedIterationCriterion(10), options, &P,
                                          &inliers, &iterations));
  EXPECT_EQ(*a.engine(), before);
}

TEST_F(RelativePoseRansacTest, SmallRawFlowWithLargeCorrectedFlowSkipsTheRansacButMoves) {
  // t = (0, 0, -1): the focus of expansion is the image centre and consistent flows point
  // outwards. Two ordinary moving points, and a third whose rotated start lies 0.1 inside its
  // end while its raw image motion is sqrt(1e-5).
  const double raw = std::sqrt(1e-5);
  const double special_start = -0.3 + raw;
  // With y = 0, turning about the y axis adds theta to the angle of the ray, so the start at about
  // -0.2968 lands at -0.2. The scaling by 1.5 below then ends it at -0.3: a corrected flow of -0.1
  // but a raw motion of only about -0.0032.
  const double theta = std::atan(-0.2) - std::atan(special_start);
  const Eigen::Matrix3d R = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitY()).toRotationMatrix();
  Eigen::Matrix2Xd p1(2, 3), p2(2, 3);
  p1.col(0) << 0.1, 0.2;
  p1.col(1) << 0.3, -0.1;
  p1.col(2) << special_start, 0.0;
  for (int k = 0; k < 3; ++k) {
    const Eigen::Vector3d r = R * Eigen::Vector3d(p1(0, k), p1(1, k), 1.0);
    // The factor 1.5 is what t = (0, 0, -1) does to a point at depth 3, which ends at depth 2. All
    // three points therefore fit the same translation exactly.
    p2.col(k) = 1.5 * r.head<2>() / r.z();
  }
  ASSERT_NEAR((p2.col(2) - p1.col(2)).squaredNorm(), 1e-5, 1e-12);
  std::vector<two_point_ransac::RotationCorrectedFlowInfo> flow;
  const std::vector<unsigned char> valid(3, 1);
  two_point_ransac::ComputeRotationCorrectedFlowInfos(p1, p2, valid, R, &flow);
  // Together with the raw value above, this confirms that the third point meets both conditions
  // for being left out of the sampling: 1e-5 is under 1e-4, and 0.01 minus 1e-5 is over 0.001.
  ASSERT_NEAR(flow[2].flow_squared_norm, 0.01, 1e-9);

  generic::RandomGenerator random;
  // With the third point in the RANSAC, all three would agree and the adaptive bound would be 0
  // after the first iteration; with two of three it is 8.
  RansacAdaptiveIterationCriterion criterion(50, 2, 3, 0.99);
  Pose P;
  std::vector<int> inliers;
  bool degenerate = true;
  int iterations = 0;
  // A minimum of 3 moving consistent points: met only when the third counts as moving.
  ASSERT_TRUE(TwoPointRansacWithKnownRotation(&random, p1, p2, valid, R, 3, criterion, &P, 1e-5,
                                              &inliers, &degenerate, &iterations));
  // With two of three points agreeing, log(0.01) / log(1 - (2/3)^2) is about 7.8, so 8 passes are
  // run and 7 is reported.
  EXPECT_EQ(iterations, 7);
  EXPECT_FALSE(degenerate);
  // The third point took no part in the RANSAC, yet it is listed because the final pass goes over
  // all valid measurements.
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 2}));
  EXPECT_LT(AngleDegrees(P.col(3), Eigen::Vector3d(0, 0, -1)), 1e-6);
}

TEST_F(RelativePoseRansacTest, RefinementNeedsTwoInliers) {
  const NoisyScene s = ForwardScene(5, 10, 0.0, 0.0);
  std::vector<two_point_ransac::RotationCorrectedFlowInfo> flow;
  two_point_ransac::ComputeRotationCorrectedFlowInfos(
      s.scene.x1, s.scene.x2, std::vector<unsigned char>(10, 1), s.scene.R, &flow);
  Pose P = Pose::Zero();
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(RefineTranslationDirection(flow, s.scene.x2, {4}, Eigen::Vector3d::UnitZ(),
                                          s.scene.R, &P));
  EXPECT_TRUE(capture.Contains(5, "Exiting without computing LS fit after RANSAC, as minimum of 2 "
                                  "pts are required."));
  // The failed call must not write even the rotation part.
  EXPECT_EQ(P, Pose::Zero());
  // Exact data: the refined direction is t, with the sign of the hint.
  ASSERT_TRUE(RefineTranslationDirection(flow, s.scene.x2, {0, 1, 2, 3, 4, 5},
                                         Eigen::Vector3d(0, 0, 1), s.scene.R, &P));
  // The hint points to +z while the true t points to -z, so the refined vector is flipped and the
  // expected answer is the negated t.
  EXPECT_LT(AngleDegrees(P.col(3), -s.scene.t), 1e-6);
}

// The expected texts contain parameter names and the literal CHECK expressions, so renaming a
// parameter or rewriting a condition in ransac.cc means changing them here too.
TEST_F(RelativePoseRansacTest, FatalChecks) {
  const NoisyScene s = ForwardScene(5, 10, 0.0, 0.0);
  const std::vector<unsigned char> valid(10, 1);
  generic::RandomGenerator random;
  RansacFixedIterationCriterion criterion(5);
  Pose P;
  std::vector<int> inliers;
  bool degenerate;
  EXPECT_DEATH(TwoPointRansacWithKnownRotation(&random, s.scene.x1, s.scene.x2, valid, s.scene.R,
                                               2, criterion, nullptr, 1e-5, &inliers, &degenerate,
                                               nullptr),
               "'hypothesized_P' Must be non NULL");
  EXPECT_DEATH(TwoPointRansacWithKnownRotation(&random, s.scene.x1, s.scene.x2, valid, s.scene.R,
                                               2, criterion, &P, 1e-5, &inliers, nullptr, nullptr),
               "'degenerate_solution' Must be non NULL");
  // Nine flags against ten columns. The flag count is the reference size that both point matrices
  // are compared with.
  EXPECT_DEATH(FivePointRansac(&random, s.scene.x1, s.scene.x2, std::vector<unsigned char>(9, 1),
                               s.scene.R, 5, criterion, 1e-5, &P, &inliers, nullptr),
               "static_cast<size_t>\\(points_1.cols\\(\\)\\) == points_number");
  // An empty flow vector is accepted for the five-point model; the two-point model must refuse it,
  // because it looks records up by point index.
  EXPECT_DEATH(EstimateRelativePoseRansac(&random, s.scene.x1, s.scene.x2, {}, valid, 0,
                                          s.scene.R, 2, criterion,
                                          {1e-5, false, {1e-18, false, 0}, true}, &P, &inliers,
                                          nullptr),
               "rotation_corrected_flow_info.size\\(\\) == points_number");
}

}  // namespace
}  // namespace ransac
