/*
 * Checks the pose solver against random scenes whose true pose is known, and its sign rule against
 * hand-written depths. The internal entry point is used where a test must choose the refinement
 * settings or read the accepted errors, and the public map-pose function where the gate, the
 * inversion and the handling of NaN matter. Each scene test seeds its own generator, so the tests
 * do not depend on one another's draws.
 */
#include "perception/image_processing/ransac_algorithms/robust_efficient_pnp/robust_efficient_pnp.h"

#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/absolute_pose_scene.h"

namespace robust_efficient_pnp {
namespace {

using ransac_testing::AbsolutePoseScene;

TEST(EfficientPnPTest, NoiseFreePointsGiveTheTruePoseWithAndWithoutRefinement) {
  std::mt19937 rng(13);
  for (int num_points : {20, 50, 200}) {
    for (int draw = 0; draw < 20; ++draw) {
      const AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, num_points, 1.0, 30.0);
      // The scene is drawn outside this loop, so both modes solve the same correspondences.
      for (bool refine : {true, false}) {
        SCOPED_TRACE(testing::Message() << num_points << " points, refine " << refine);
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        double error;
        std::vector<double> accepted;
        internal::EstimatePoseEfficientPnP(scene.G_points, scene.x, refine, 10, &R, &t, &error,
                                           &accepted);
        EXPECT_LT((R - scene.R).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LT((t - scene.t).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LT(error, 1e-6);
      }
    }
  }
}

TEST(EfficientPnPTest, RefinementNeverIncreasesTheErrorAndIsBounded) {
  std::mt19937 rng(17);
  // A standard deviation of 0.004 in normalised image coordinates, enough that the null space no
  // longer fits exactly and refinement has an error to reduce.
  std::normal_distribution<double> noise(0.0, 2.0 / 500.0);
  for (int max_iterations : {1, 3, 10}) {
    for (int draw = 0; draw < 20; ++draw) {
      AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 40, 1.0, 30.0);
      for (int k = 0; k < 40; ++k) scene.x.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
      Eigen::Matrix3d R;
      Eigen::Vector3d t;
      double refined, unrefined;
      std::vector<double> accepted;
      // The unrefined run is the baseline and also covers a null accepted_errors.
      internal::EstimatePoseEfficientPnP(scene.G_points, scene.x, false, 0, &R, &t, &unrefined,
                                         nullptr);
      internal::EstimatePoseEfficientPnP(scene.G_points, scene.x, true, max_iterations, &R, &t,
                                         &refined, &accepted);
      // The initial alignment, then at most max_iterations re-alignments.
      ASSERT_GE(accepted.size(), 1u);
      // With max_iterations = 3 the list holds at most 4 errors; fewer when a candidate is
      // rejected early.
      EXPECT_LE(accepted.size(), 1u + max_iterations);
      for (size_t i = 1; i < accepted.size(); ++i) EXPECT_LE(accepted[i], accepted[i - 1]);
      // Exact equality is right here, because the solver pushes the very value it stores in the
      // error.
      EXPECT_EQ(refined, accepted.back());
      // Both runs start from the same initial alignment, and a step is accepted only when its
      // error is not larger.
      EXPECT_LE(refined, unrefined);
    }
  }
}

TEST(EfficientPnPTest, NullVectorIsNegatedExactlyWhenAControlPointDepthIsNegative) {
  struct Case {
    double depths[4];
    bool negated;
  };
  // The 0 depth shows that the comparison is strict, and -1e-300 that it has no tolerance. One
  // negative depth among four is enough to negate the whole vector.
  const Case cases[] = {{{1, 2, 3, 4}, false}, {{0, 2, 3, 4}, false}, {{1, -2, 3, 4}, true},
                        {{-1, -2, -3, -4}, true}, {{1, 2, 3, -1e-300}, true}};
  for (const Case& c : cases) {
    Eigen::Matrix<double, 12, 4> N = Eigen::Matrix<double, 12, 4>::Random();
    // Rows 2, 5, 8 and 11 hold the depths. The other columns stay random, so picking the wrong
    // column would show up.
    for (int j = 0; j < 4; ++j) N(3 * j + 2, 3) = c.depths[j];
    const Eigen::Matrix<double, 12, 1> v = internal::InitialControlPoints(N);
    EXPECT_TRUE(v == (c.negated ? Eigen::Matrix<double, 12, 1>(-N.col(3)) : N.col(3)));
  }
}

TEST(EfficientPnPTest, MapPoseNeedsTwentyPointsAndInvertsThePose) {
  std::mt19937 rng(19);
  const AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 20, 1.0, 30.0);
  // A non-trivial starting pose, so that any write during the rejected call would be noticed.
  geometry_toolbox::TypedTransformation<double> G_T_C(Eigen::Vector4d(0.1, 0.2, 0.3, 0.9),
                                                      Eigen::Vector3d(1, 2, 3));
  const geometry_toolbox::TypedTransformation<double> untouched = G_T_C;
  // 19 points are one short of the minimum, while the full scene of 20 below just meets it.
  EXPECT_FALSE(EstimateMapPoseEfficientPnP(scene.G_points.leftCols(19), scene.x.leftCols(19),
                                           &G_T_C));
  EXPECT_TRUE(G_T_C.translation() == untouched.translation());
  EXPECT_TRUE(G_T_C.quaternion() == untouched.quaternion());

  ASSERT_TRUE(EstimateMapPoseEfficientPnP(scene.G_points, scene.x, &G_T_C));
  // Built through the same constructor and Inverse() as the result, which keeps the quaternions
  // comparable although q and -q are the same rotation.
  const geometry_toolbox::TypedTransformation<double> expected =
      geometry_toolbox::TypedTransformation<double>(scene.C_T_G()).Inverse();
  EXPECT_LT((G_T_C.translation() - expected.translation()).norm(), 1e-6);
  EXPECT_LT((G_T_C.quaternion() - expected.quaternion()).norm(), 1e-6);
}

TEST(EfficientPnPTest, NaNInputGivesNoAbort) {
  std::mt19937 rng(23);
  AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 25, 1.0, 30.0);
  // 25 points pass the count gate, so the NaN reaches the solver: it is the v of point 4 and
  // enters row 9 of M.
  scene.x(1, 4) = std::numeric_limits<double>::quiet_NaN();
  geometry_toolbox::TypedTransformation<double> G_T_C;
  EXPECT_FALSE(EstimateMapPoseEfficientPnP(scene.G_points, scene.x, &G_T_C));
  EXPECT_TRUE(G_T_C.translation().allFinite());
  EXPECT_TRUE(G_T_C.quaternion().allFinite());
}

}  // namespace
}  // namespace robust_efficient_pnp
