/*
 * Checks the five-point solver on synthetic correspondences drawn with fixed seeds, so the same
 * library build sees the same draws each run. Scenes with known motion test that the true pose is
 * among the candidates, that results are appended, and that motions with points behind a camera
 * are dropped. Pure random correspondences test the false return. Because the solver appends to
 * its outputs, tests that loop over draws create new lists for each one.
 */
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_relative_pose.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace minimal_pose_solvers {
namespace {

using ransac_testing::RandomTwoViewScene;
using ransac_testing::TwoViewScene;

// An essential matrix is fixed only up to a nonzero factor, sign included, so both are scaled to
// unit norm and the nearer of b and -b counts: b = -2a gives 0. A zero matrix would give NaN.
double DistanceUpToScale(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const Eigen::Matrix3d an = a / a.norm(), bn = b / b.norm();
  return std::min((an - bn).norm(), (an + bn).norm());
}

TEST(FivePointRelativePose, RecoversNoiseFreeScenes) {
  std::mt19937 rng(11);
  const int kDraws = 1000;
  int recovered = 0;
  for (int draw = 0; draw < kDraws; ++draw) {
    const TwoViewScene scene = RandomTwoViewScene(&rng, 5);
    std::vector<Eigen::Matrix3d> essentials;
    PoseList poses;
    // True only says that a real root exists; whether the right pose came out is decided by
    // `found` below.
    ASSERT_TRUE(SolveFivePointRelativePose(scene.x1, scene.x2, 5, &essentials, &poses)) << draw;
    ASSERT_EQ(essentials.size(), poses.size());
    const Eigen::Vector3d t_unit = scene.t.normalized();
    bool found = false;
    for (size_t i = 0; i < poses.size(); ++i) {
      EXPECT_NEAR(poses[i].col(3).norm(), 1.0, 1e-12);
      for (int k = 0; k < 5; ++k) {
        const Eigen::Vector3d p1(scene.x1(0, k), scene.x1(1, k), 1.0);
        const Eigen::Vector3d p2(scene.x2(0, k), scene.x2(1, k), 1.0);
        // The solver leaves E unnormalised, so the tolerance scales with its norm.
        EXPECT_NEAR(p2.dot(essentials[i] * p1), 0.0, 1e-9 * essentials[i].norm()) << draw;
      }
      // E, R and t must match in the same entry, since other roots can also yield valid
      // candidates. The translation is compared with its sign, but only as a direction, because
      // its length cannot be recovered.
      found = found ||
              (DistanceUpToScale(essentials[i], scene.Essential()) < 1e-6 &&
               (poses[i].leftCols<3>() - scene.R).norm() < 1e-6 &&
               (poses[i].col(3) - t_unit).norm() < 1e-6);
    }
    if (found) ++recovered;
  }
  // Multiplying first keeps the integer arithmetic exact: 1000 * 99 / 100 = 990.
  EXPECT_GE(recovered, kDraws * 99 / 100);
}

TEST(FivePointRelativePose, AppendsAndKeepsOnlyCandidatesInFrontOfBothCameras) {
  std::mt19937 rng(3);
  const TwoViewScene scene = RandomTwoViewScene(&rng, 5);
  std::vector<Eigen::Matrix3d> essentials;
  PoseList poses;
  ASSERT_TRUE(SolveFivePointRelativePose(scene.x1, scene.x2, 5, &essentials, &poses));
  const size_t once = essentials.size();
  // With no candidates the checks below would hold trivially.
  ASSERT_GT(once, 0u);
  ASSERT_TRUE(SolveFivePointRelativePose(scene.x1, scene.x2, 5, &essentials, &poses));
  EXPECT_EQ(essentials.size(), 2 * once);
  EXPECT_EQ(poses.size(), 2 * once);
  for (size_t i = 0; i < once; ++i) EXPECT_EQ(poses[i], poses[once + i]);
}

TEST(FivePointRelativePose, PointsBehindACameraForEveryCandidate) {
  // Camera 2 sits 5 m ahead of camera 1: three points lie beyond it, two between the cameras
  // (in front of camera 1, behind camera 2). Every decomposition of the true E puts some point
  // behind a camera, so the true motion is never appended; most draws append nothing at all
  // (a spurious root can still explain all five).
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int nothing_appended = 0;
  const int kDraws = 40;
  for (int draw = 0; draw < kDraws; ++draw) {
    TwoViewScene scene;
    scene.R = ransac_testing::RandomRotation(&rng, 0.3);
    scene.t = Eigen::Vector3d(0.3 * unit(rng), 0.3 * unit(rng), -5.0);
    scene.points.resize(3, 5);
    for (int k = 0; k < 5; ++k) {
      const double depth = k < 3 ? 7.0 + 2.0 * unit(rng) : 3.0 + unit(rng);
      scene.points.col(k) = Eigen::Vector3d(0.5 * unit(rng), 0.5 * unit(rng), 1.0) * depth;
    }
    // Must follow the setting of R, t and points, from which the image coordinates derive.
    ransac_testing::Project(&scene);
    std::vector<Eigen::Matrix3d> essentials;
    PoseList poses;
    ASSERT_TRUE(SolveFivePointRelativePose(scene.x1, scene.x2, 5, &essentials, &poses));
    for (const Eigen::Matrix3d& e : essentials) {
      EXPECT_GT(DistanceUpToScale(e, scene.Essential()), 1e-3) << draw;
    }
    if (essentials.empty()) ++nothing_appended;
  }
  EXPECT_GE(nothing_appended, kDraws / 2);
}

TEST(FivePointRelativePose, NoRealRootGivesFalseAndAppendsNothing) {
  // Random correspondences that come from no scene: some of them have no real solution.
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int without_root = 0;
  for (int draw = 0; draw < 2000 && without_root < 3; ++draw) {
    Eigen::Matrix2Xd x1(2, 5), x2(2, 5);
    for (int k = 0; k < 5; ++k) {
      x1.col(k) << unit(rng), unit(rng);
      x2.col(k) << unit(rng), unit(rng);
    }
    // One placeholder in each list shows that a false return leaves the sizes at 1.
    std::vector<Eigen::Matrix3d> essentials(1, Eigen::Matrix3d::Identity());
    PoseList poses(1, Eigen::Matrix<double, 3, 4>::Zero());
    if (!SolveFivePointRelativePose(x1, x2, 5, &essentials, &poses)) {
      EXPECT_EQ(essentials.size(), 1u);
      EXPECT_EQ(poses.size(), 1u);
      ++without_root;
    }
  }
  // Fails if 2000 draws yield fewer than three cases, so the checks above cannot be skipped
  // silently.
  EXPECT_EQ(without_root, 3);
}

}  // namespace
}  // namespace minimal_pose_solvers
