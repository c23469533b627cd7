/*
 * Runs the three-point pose solver on random scenes with a known pose, on degenerate inputs, and
 * on scenes with one map point mirrored behind the camera. Solve feeds three chosen columns of a
 * scene to the solver, and the tests turn the returned 12-number lists into 3x4 matrices before
 * checking depths or comparing poses. The generators have fixed seeds, so a failing draw can be
 * repeated.
 */
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/p3p_kneip.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/pose_hypothesis.h"
#include "perception/image_processing/ransac_algorithms/testing/absolute_pose_scene.h"

namespace minimal_pose_solvers {
namespace {

using Pose = Eigen::Matrix<double, 3, 4>;

// The indices a, b, c set the order in which the solver sees the correspondences, so a test can
// permute them without rebuilding the scene.
int Solve(const Eigen::Matrix2Xd& x, const Eigen::Matrix3Xd& X, std::vector<std::vector<double>>* out,
          int a = 0, int b = 1, int c = 2) {
  P3PKneip solver;
  const Eigen::Vector2d x1 = x.col(a), x2 = x.col(b), x3 = x.col(c);
  const Eigen::Vector3d X1 = X.col(a), X2 = X.col(b), X3 = X.col(c);
  return solver.ComputePoses(&x1, &x2, &x3, &X1, &X2, &X3, out);
}

TEST(P3PKneipTest, RecoversTruthOnNoiseFreeScenes) {
  std::mt19937 rng(7);
  const int kDraws = 2000;
  int found = 0;
  for (int draw = 0; draw < kDraws; ++draw) {
    const ransac_testing::AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 3);
    std::vector<std::vector<double>> poses, swapped;
    const int n = Solve(scene.x, scene.G_points, &poses);
    ASSERT_EQ(n, static_cast<int>(poses.size()));
    ASSERT_LE(n, 4);
    bool has_truth = false;
    for (const std::vector<double>& p : poses) {
      const Pose T = HypothesisToPose(p);
      // Three points can fit several poses, so it is enough that one of those returned is the true
      // one.
      if (ransac_testing::PoseDifference(T, scene.C_T_G()) < 1e-6) has_truth = true;
      for (int k = 0; k < 3; ++k) {
        EXPECT_GT((T.leftCols<3>() * scene.G_points.col(k) + T.col(3)).z(), 0.0);
      }
    }
    found += has_truth;

    // Exchanging the first two correspondences gives the same set of poses.
    ASSERT_EQ(Solve(scene.x, scene.G_points, &swapped, 1, 0, 2), n);
    // The counts are already equal, so a partner for each pose of the first list is enough; the
    // order may differ.
    for (const std::vector<double>& p : poses) {
      const bool matched = std::any_of(swapped.begin(), swapped.end(), [&](const auto& q) {
        return ransac_testing::PoseDifference(HypothesisToPose(p), HypothesisToPose(q)) < 1e-9;
      });
      EXPECT_TRUE(matched);
    }
  }
  // At least 1980 of the 2000 draws must contain the truth to within 1e-6.
  EXPECT_GE(found, 0.99 * kDraws);
}

TEST(P3PKneipTest, DegenerateInputsGiveNoPose) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Eigen::Matrix2Xd x;
    Eigen::Matrix3Xd X;
  };
  std::mt19937 rng(3);
  const ransac_testing::AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 3);
  std::vector<Case> cases;
  {
    Case c{"collinear map points", scene.x, scene.G_points};
    c.X.col(2) = c.X.col(0) + 2.5 * (c.X.col(1) - c.X.col(0));
    cases.push_back(c);
  }
  {
    Case c{"two equal map points", scene.x, scene.G_points};
    c.X.col(1) = c.X.col(0);
    cases.push_back(c);
  }
  {
    // The matrix is filled row by row, giving (0, 0.25), (0.5, 0.25) and (0.25, 0.25): the third
    // bearing is the mean of the first two.
    Case c{"x3 on the line through x1 and x2", scene.x, scene.G_points};
    // On the row y = 0.25 the third bearing lies exactly in the plane of the first two.
    c.x << 0.0, 0.5, 0.25, 0.25, 0.25, 0.25;
    cases.push_back(c);
  }
  for (int i = 0; i < 3; ++i) {
    Case c{"NaN in an image point", scene.x, scene.G_points};
    // Over i = 0, 1, 2 this hits entries (0, 0), (1, 1) and (0, 2), so each point is spoiled once.
    c.x(i % 2, i) = nan;
    cases.push_back(c);
    Case d{"NaN in a map point", scene.x, scene.G_points};
    d.X(i, i) = nan;
    cases.push_back(d);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with three dummy poses shows that the list is cleared even when nothing is found.
    std::vector<std::vector<double>> poses(3, std::vector<double>(12, 1.0));
    EXPECT_EQ(Solve(c.x, c.X, &poses), 0);
    EXPECT_TRUE(poses.empty());
  }
}

TEST(P3PKneipTest, NeverReturnsAPosePuttingAPointBehindTheCamera) {
  std::mt19937 rng(11);
  for (int draw = 0; draw < 200; ++draw) {
    ransac_testing::AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 3);
    // Move point 2 behind the camera along its own ray: its image is unchanged (the mirrored
    // ray through the centre projects to the same point), so no consistent pose exists in front.
    const Eigen::Vector3d C_p = scene.R * scene.G_points.col(2) + scene.t;
    // Solves R X + t = -C_p for X. A camera point (1, 2, 4) becomes (-1, -2, -4), and both project
    // to (0.25, 0.5).
    scene.G_points.col(2) = scene.R.transpose() * (-C_p - scene.t);
    std::vector<std::vector<double>> poses;
    Solve(scene.x, scene.G_points, &poses);
    for (const std::vector<double>& p : poses) {
      const Pose T = HypothesisToPose(p);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GT((T.leftCols<3>() * scene.G_points.col(k) + T.col(3)).z(), 0.0);
      }
      // The depth check reads only the third row, so a NaN elsewhere in the pose would pass it.
      EXPECT_TRUE(T.allFinite());
    }
  }
}

}  // namespace
}  // namespace minimal_pose_solvers
