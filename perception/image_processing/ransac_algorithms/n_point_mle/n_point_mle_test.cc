/*
 * Checks the covariance of a relative pose on random two-view scenes through its properties rather
 * than stored numbers: symmetry, positive eigenvalues, growth with the square of the noise setting
 * and independence from inlier order. Inputs that have no covariance must return false. Those
 * cases prefill the matrix with 3.0 and compare it afterwards, so a partial write would show.
 */
#include "perception/image_processing/ransac_algorithms/n_point_mle/n_point_mle.h"

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace ransac {
namespace {

using Covariance = Eigen::Matrix<double, 5, 5>;

Eigen::Matrix<double, 3, 4> Pose(const ransac_testing::TwoViewScene& scene) {
  Eigen::Matrix<double, 3, 4> P;
  P << scene.R, scene.t;
  return P;
}

// A correspondence brings four image coordinates and costs three unknowns for its own point, which
// leaves one constraint. Five of them leave exactly the five that the pose needs, while four could
// give an information matrix of rank four at most.
TEST(RelativePoseCovarianceTest, FivePointsGiveASymmetricPositiveDefiniteCovariance) {
  std::mt19937 rng(51);
  const ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 5);
  Covariance covariance;
  ASSERT_TRUE(ComputeRelativePoseCovariance(scene.x1, scene.x2, {0, 1, 2, 3, 4}, Pose(scene),
                                            &covariance));
  // The eigenvalue solver reads only the lower triangle, so symmetry needs its own check. The
  // tolerance is relative because the covariance has no fixed scale.
  EXPECT_LT((covariance - covariance.transpose()).norm(), 1e-9 * covariance.norm());
  EXPECT_GT(Eigen::SelfAdjointEigenSolver<Covariance>(covariance).eigenvalues().minCoeff(), 0.0);

  Covariance untouched = Covariance::Constant(3.0);
  EXPECT_FALSE(ComputeRelativePoseCovariance(scene.x1, scene.x2, {0, 1, 2, 3}, Pose(scene),
                                             &untouched));
  EXPECT_TRUE(untouched == Covariance::Constant(3.0));
}

TEST(RelativePoseCovarianceTest, ScalesWithSigmaSquaredAndIgnoresInlierOrder) {
  std::mt19937 rng(53);
  const ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 30);
  std::vector<int> inliers(30);
  for (int k = 0; k < 30; ++k) inliers[k] = k;
  Covariance base, doubled, shuffled;
  ASSERT_TRUE(ComputeRelativePoseCovariance(scene.x1, scene.x2, inliers, Pose(scene), &base));
  std::shuffle(inliers.begin(), inliers.end(), rng);
  ASSERT_TRUE(ComputeRelativePoseCovariance(scene.x1, scene.x2, inliers, Pose(scene), &shuffled));
  EXPECT_LT((shuffled - base).norm(), 1e-9 * base.norm());

  const double sigma = FLAGS_n_point_pixel_sigma;
  FLAGS_n_point_pixel_sigma = 2.0 * sigma;
  ASSERT_TRUE(ComputeRelativePoseCovariance(scene.x1, scene.x2, inliers, Pose(scene), &doubled));
  FLAGS_n_point_pixel_sigma = sigma;
  // Covariance goes with sigma squared, so twice the sigma gives 4 times the matrix. Both sides
  // use the same shuffled order, which leaves sigma as the only difference.
  EXPECT_LT((doubled - 4.0 * shuffled).norm(), 1e-9 * doubled.norm());
}

TEST(RelativePoseCovarianceTest, SingularInformationIsReportedNotReturned) {
  std::mt19937 rng(57);
  ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 10);
  struct Case {
    const char* name;
    Eigen::Vector3d t;
  };
  // A zero translation leaves the direction undefined and every point at infinity.
  for (const Case& c : {Case{"zero translation", Eigen::Vector3d::Zero()}}) {
    SCOPED_TRACE(c.name);
    scene.t = c.t;
    ransac_testing::Project(&scene);
    Covariance untouched = Covariance::Constant(3.0);
    EXPECT_FALSE(ComputeRelativePoseCovariance(scene.x1, scene.x2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                               Pose(scene), &untouched));
    EXPECT_TRUE(untouched == Covariance::Constant(3.0));
  }
}

}  // namespace
}  // namespace ransac
