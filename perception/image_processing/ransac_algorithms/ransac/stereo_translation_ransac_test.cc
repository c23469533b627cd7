/*
 * Checks the solver, the inlier test and the full loop against a known synthetic motion. The
 * fixture fixes the stereo extrinsic, R_ and t_, and Feature projects points through them exactly,
 * so a correct solve recovers t_ up to rounding. Individual tests then spoil observations, points
 * or flags to reach each rejection path.
 */
#include "perception/image_processing/ransac_algorithms/ransac/stereo_translation_ransac.h"

#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"

namespace ransac {
namespace {

class StereoTranslationRansacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed makes the sampled pairs repeat from run to run. These flags are process-wide,
    // so they must be set before a test creates its generator.
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_random_generator_seed = 5;
    Eigen::Matrix<double, 3, 4> C0_T_C1;
    // Columns 0 to 2 hold the rotation and column 3 the position of camera 1 in camera 0. Both
    // differ from identity, so an error in either camera 1 term would shift the results.
    C0_T_C1.leftCols<3>() =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
    C0_T_C1.col(3) = Eigen::Vector3d(0.12, 0.01, -0.005);
    extrinsic_ = geometry_toolbox::TypedTransformation<double>(C0_T_C1);
    R_ = Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    t_ = Eigen::Vector3d(0.2, -0.1, 0.3);
  }
  // Turns the switch back on for tests that run later; the seed value stays at 5.
  void TearDown() override { FLAGS_random_generator_use_random_seed = true; }

  // A valid feature at `point`, observed exactly by the cameras asked for.
  StereoFeature Feature(const Eigen::Vector3d& point, bool camera_0, bool camera_1) const {
    StereoFeature f;
    f.is_valid = true;
    f.point = point;
    const Eigen::Vector3d x0 = R_ * point + t_;
    const Eigen::Vector3d x1 = extrinsic_.R().transpose() * (x0 - extrinsic_.translation());
    f.observed[0] = camera_0;
    f.observed[1] = camera_1;
    // Both projections are filled in whatever the arguments; the observed flags alone decide which
    // are used.
    f.observation[0] = x0.head<2>() / x0.z();
    f.observation[1] = x1.head<2>() / x1.z();
    return f;
  }

  geometry_toolbox::TypedTransformation<double> extrinsic_;
  Eigen::Matrix3d R_;
  Eigen::Vector3d t_;
};

TEST_F(StereoTranslationRansacTest, RowsFromTheObservingCameras) {
  Eigen::Vector3d t;
  // One camera each: 2 + 2 rows.
  const std::vector<StereoFeature> two = {Feature({0.5, 0.2, 4}, true, false),
                                          Feature({-0.7, 0.4, 6}, false, true)};
  // Four equations for three unknowns, free of noise, so the least-squares answer is exact up to
  // rounding.
  ASSERT_TRUE(SolveStereoTranslation(extrinsic_, two, R_, &t));
  EXPECT_LT((t - t_).norm(), 1e-12);
  // A single observed point: 2 rows, no translation; a point seen by both: 4 rows.
  t.setConstant(9.0);
  EXPECT_FALSE(SolveStereoTranslation(extrinsic_, {Feature({0.5, 0.2, 4}, true, false)}, R_, &t));
  // A failed solve must not write its output.
  EXPECT_EQ(t, Eigen::Vector3d::Constant(9.0));
  // The baseline of about 0.12 gives the two rays different directions, which makes the system
  // solvable from one point.
  EXPECT_TRUE(SolveStereoTranslation(extrinsic_, {Feature({0.5, 0.2, 4}, true, true)}, R_, &t));
  // Invalid features give no rows.
  std::vector<StereoFeature> invalid = two;
  invalid[1].is_valid = false;
  EXPECT_FALSE(SolveStereoTranslation(extrinsic_, invalid, R_, &t));
}

TEST_F(StereoTranslationRansacTest, InlierTest) {
  const StereoFeature exact = Feature({0.5, 0.2, 4}, true, true);
  EXPECT_TRUE(IsStereoInlier(extrinsic_, exact, R_, t_, 1e-9));
  StereoFeature off = exact;
  // Only camera 1 is disturbed, so the rejection below shows that one disagreeing camera is
  // enough. The error of 2e-3 lies between the two thresholds tried.
  off.observation[1].x() += 2e-3;
  EXPECT_FALSE(IsStereoInlier(extrinsic_, off, R_, t_, 1e-3));
  EXPECT_TRUE(IsStereoInlier(extrinsic_, off, R_, t_, 3e-3));
  // Seen by neither camera: supports any translation.
  StereoFeature unseen = off;
  // The copied camera 1 observation is still wrong, but it is not looked at once its flag is
  // cleared.
  unseen.observed[0] = unseen.observed[1] = false;
  EXPECT_TRUE(IsStereoInlier(extrinsic_, unseen, R_, Eigen::Vector3d(5, 5, 5), 1e-9));
  // A predicted depth of (almost) zero in camera 0 never supports, whatever the observation.
  StereoFeature flat = Feature({0.5, 0.2, 4}, true, false);
  // Shifts t along z so that the predicted depth becomes 5e-10, below the 1e-9 limit.
  const Eigen::Vector3d t_flat = t_ - Eigen::Vector3d(0, 0, (R_ * flat.point + t_).z() - 5e-10);
  // The observation matches the prediction and the threshold is huge, so only the depth check can
  // reject this feature.
  flat.observation[0] = (R_ * flat.point + t_flat).head<2>() / 5e-10;
  EXPECT_FALSE(IsStereoInlier(extrinsic_, flat, R_, t_flat, 1e300));
}

TEST_F(StereoTranslationRansacTest, TooFewValidFeaturesClearsEveryFlagWithoutSampling) {
  std::vector<StereoFeature> features = {Feature({0.5, 0.2, 4}, true, true),
                                         Feature({-0.5, 0.1, 3}, true, true),
                                         Feature({0.1, -0.3, 5}, true, false),
                                         Feature({0.3, 0.3, 7}, true, true)};
  // Three valid features remain, which agrees with num_valid = 3 but falls short of the 4 inliers
  // required, so the loop is skipped.
  features[3].is_valid = false;
  generic::RandomGenerator random;
  // A copy of the engine state; any draw would make the later comparison fail.
  const std::minstd_rand before = *random.engine();
  int num_inliers = -1;
  Eigen::Vector3d t = Eigen::Vector3d::Constant(4.0);
  EXPECT_FALSE(StereoTranslationRansac(extrinsic_, R_, &random, 3, 4,
                                       RansacFixedIterationCriterion(10), &features, &num_inliers,
                                       1e-3, &t));
  EXPECT_EQ(num_inliers, 0);
  for (const StereoFeature& f : features) EXPECT_FALSE(f.is_valid);
  EXPECT_EQ(*random.engine(), before);
  EXPECT_EQ(t, Eigen::Vector3d::Constant(4.0));
}

TEST_F(StereoTranslationRansacTest, NoiseFreeInliersAmongOutliers) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<StereoFeature> features;
  std::vector<bool> outlier;
  for (int i = 0; i < 60; ++i) {
    const double depth = 4.0 + 2.0 * unit(rng);
    const Eigen::Vector3d point(unit(rng) * depth * 0.5, unit(rng) * depth * 0.5, depth);
    // The remainder of i by 3 picks the cameras: 0 gives both, 1 only camera 1, 2 only camera 0.
    StereoFeature f = Feature(point, i % 3 != 1, i % 3 != 2);
    const bool is_outlier = i % 10 < 3;
    // The point moves after its observations were computed, so the two no longer agree. The z
    // shift is a constant 0.5, which keeps every outlier well away from its true position.
    if (is_outlier) f.point += Eigen::Vector3d(0.3 * unit(rng), 0.3 * unit(rng), 0.5);
    // Feature 59 is otherwise a perfect inlier, so its flag staying false shows that invalid
    // features are never promoted.
    f.is_valid = i != 59;  // one feature could not be triangulated
    features.push_back(f);
    outlier.push_back(is_outlier);
  }
  generic::RandomGenerator random;
  // Of the 59 valid features 18 are outliers and 41 are good. A pair is clean with probability
  // 41/59 * 40/58, about 0.48, so 50 iterations leave ample room.
  RansacAdaptiveIterationCriterion criterion(50, 2, 59, 0.99);
  int num_inliers = 0;
  Eigen::Vector3d t;
  ASSERT_TRUE(StereoTranslationRansac(extrinsic_, R_, &random, 59, 4, criterion, &features,
                                      &num_inliers, 2e-3, &t));
  // Much tighter than the 2e-3 inlier threshold, because a clean pair gives t up to rounding.
  EXPECT_LT((t - t_).norm(), 1e-9);
  int expected_inliers = 0;
  for (int i = 0; i < 60; ++i) {
    const bool inlier = !outlier[i] && i != 59;
    EXPECT_EQ(features[i].is_valid, inlier) << i;
    expected_inliers += inlier ? 1 : 0;
  }
  EXPECT_EQ(num_inliers, expected_inliers);
}

// The pointer checks come before any use of the features, so an empty list and num_valid = 0 are
// enough to reach them.
TEST_F(StereoTranslationRansacTest, FatalChecks) {
  generic::RandomGenerator random;
  int n = 0;
  Eigen::Vector3d t;
  std::vector<StereoFeature> features;
  EXPECT_DEATH(StereoTranslationRansac(extrinsic_, R_, &random, 0, 4,
                                       RansacFixedIterationCriterion(1), nullptr, &n, 1e-3, &t),
               "'stereo_features_ptr' Must be non NULL");
  EXPECT_DEATH(StereoTranslationRansac(extrinsic_, R_, &random, 0, 4,
                                       RansacFixedIterationCriterion(1), &features, &n, 1e-3,
                                       nullptr),
               "'C1_t1_p_t2' Must be non NULL");
  EXPECT_DEATH(SolveStereoTranslation(extrinsic_, features, R_, nullptr),
               "'C1_t1_p_t2' Must be non NULL");
}

}  // namespace
}  // namespace ransac
