/*
 * Exercises the five-point solver on synthetic two-view scenes and on a degenerate sample. Scenes
 * are flattened to four numbers per correspondence and passed as pointers into that array, which
 * must outlive the call. Results are compared up to scale and sign, because the epipolar equation
 * does not fix either.
 */
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_hartley.h"

#include <algorithm>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace minimal_pose_solvers {
namespace {

// Correspondences stored second view first, so that x2^T E x1 = 0.
std::vector<double> Correspondences(const ransac_testing::TwoViewScene& scene) {
  std::vector<double> data;
  for (int k = 0; k < scene.x1.cols(); ++k) {
    data.insert(data.end(), {scene.x2(0, k), scene.x2(1, k), scene.x1(0, k), scene.x1(1, k)});
  }
  return data;
}

std::vector<const double*> Pointers(const std::vector<double>& data) {
  std::vector<const double*> pointers;
  for (size_t i = 0; i < data.size(); i += 4) pointers.push_back(data.data() + i);
  return pointers;
}

// Takes copies because both matrices are normalised in place. For a = -2b the normalised matrices
// are opposite, so a + b vanishes and the distance is 0.
double DistanceUpToScale(Eigen::Matrix3d a, Eigen::Matrix3d b) {
  a.normalize();
  b.normalize();
  return std::min((a - b).norm(), (a + b).norm());
}

TEST(FivePointHartleyTest, NoiseFreeSamplesGiveTheTrueEssentialMatrix) {
  std::mt19937 rng(31);
  FivePointHartley solver;
  const int kDraws = 500;
  int found = 0;
  std::vector<Eigen::Matrix3d> essential_matrices;
  for (int draw = 0; draw < kDraws; ++draw) {
    const ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 5);
    const std::vector<double> data = Correspondences(scene);
    const int n = solver.ComputeEssentialMatrices(Pointers(data), &essential_matrices);
    ASSERT_EQ(n, static_cast<int>(essential_matrices.size()));
    // A polynomial of degree ten has at most ten real roots, and each gives one matrix.
    ASSERT_LE(n, 10);
    bool has_truth = false;
    for (const Eigen::Matrix3d& E : essential_matrices) {
      // The other candidates also fit the five points but belong to different motions, so they are
      // skipped and not counted as errors.
      if (DistanceUpToScale(E, scene.Essential()) > 1e-6) continue;
      has_truth = true;
      for (int k = 0; k < 5; ++k) {
        const Eigen::Vector3d x1(scene.x1(0, k), scene.x1(1, k), 1.0);
        const Eigen::Vector3d x2(scene.x2(0, k), scene.x2(1, k), 1.0);
        // Normalising E gives the tolerance the same meaning for every draw, as the solver's own
        // scale varies.
        EXPECT_NEAR(x2.dot(E.normalized() * x1), 0.0, 1e-9);
      }
    }
    found += has_truth;
  }
  // A root whose neighbours crowd it closer than the chain can resolve is lost now and then.
  EXPECT_GE(found, 0.97 * kDraws);
}

TEST(FivePointHartleyTest, ListHoldsOnlyThisCallsMatrices) {
  std::mt19937 rng(37);
  FivePointHartley solver;
  const ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 5);
  const std::vector<double> data = Correspondences(scene);
  // Twelve entries are more than one call can return, so anything left over would show in the
  // size.
  std::vector<Eigen::Matrix3d> essential_matrices(12, Eigen::Matrix3d::Identity());
  const int first = solver.ComputeEssentialMatrices(Pointers(data), &essential_matrices);
  ASSERT_GT(first, 0);
  EXPECT_EQ(first, static_cast<int>(essential_matrices.size()));
  // The repeated call on the same solver must not be affected by its member storage from the
  // first.
  EXPECT_EQ(solver.ComputeEssentialMatrices(Pointers(data), &essential_matrices), first);
  EXPECT_EQ(first, static_cast<int>(essential_matrices.size()));
}

TEST(FivePointHartleyTest, NoRealRootWithinRangeGivesAnEmptyList) {
  // All five correspondences identical: the reduced system vanishes or turns non-finite, and no
  // root comes back.
  const std::vector<double> data = {0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2,
                                    0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2};
  FivePointHartley solver;
  std::vector<Eigen::Matrix3d> essential_matrices(3, Eigen::Matrix3d::Identity());
  // Equal rows cancel exactly in the first elimination step, so the next pivot is 0 and 0 / 0
  // gives NaN. The three preset matrices must be cleared even so.
  EXPECT_EQ(solver.ComputeEssentialMatrices(Pointers(data), &essential_matrices), 0);
  EXPECT_TRUE(essential_matrices.empty());
}

}  // namespace
}  // namespace minimal_pose_solvers
