/*
 * Checks the alignment of gravity-aligned maps from the bottom up: the two-pair solver, the RANSAC
 * search, the least-squares refinement, outlier removal and the chained initial transformations.
 * Most inputs are synthetic pairs generated from a known yaw and translation, so that estimates
 * are compared with the truth rather than with stored results. Degenerate inputs, mainly points on
 * one vertical line, cover the failure paths, where return values, log messages and untouched
 * outputs matter. Yaws are compared modulo a full turn, since a correct estimate may differ from
 * the truth by 2 pi.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/pairwise_map_alignment.h"

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/generic/random_generator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/multi_map_test_world.h"

namespace visual_inertial_optimization {
namespace {

using multi_map_testing::MultiMapTestWorld;

using multi_map_testing::kPi;

using PairwiseAlignmentTest = multi_map_testing::FixedSeedTest;

// Sets nothing but the position, which is enough for the tests that call the solvers directly;
// tests that go through CommonLandmarks supply ids and covariance-sized matrices themselves.
CommonLandmark At(const Eigen::Vector3d& position) {
  CommonLandmark landmark;
  landmark.position = position;
  return landmark;
}

// n points of map 2 and their images R(yaw) q + t in map 1, each with Gaussian noise `sigma`.
std::pair<CommonLandmarkVector, CommonLandmarkVector> Pairs(size_t n, double yaw,
                                                            const Eigen::Vector3d& t,
                                                            double sigma, std::mt19937* random) {
  std::uniform_real_distribution<double> uniform(-5.0, 5.0);
  std::normal_distribution<double> noise(0.0, sigma);
  CommonLandmarkVector in_map1, in_map2;
  for (size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d q(uniform(*random), uniform(*random), uniform(*random));
    Eigen::Vector3d p = YawRotation(yaw) * q + t;
    // With sigma 0 no noise is drawn at all, so p is the exact image of q up to rounding, which
    // the 1e-12 tolerances below depend on.
    if (sigma > 0) p += Eigen::Vector3d(noise(*random), noise(*random), noise(*random));
    in_map1.push_back(At(p));
    in_map2.push_back(At(q));
  }
  return {in_map1, in_map2};
}

// The remainder brings the difference into [-pi, pi] before the absolute value is taken. For a =
// 3.1 and b = -3.1 the plain difference is 6.2, but the result is about 0.083, the short way
// round.
double AngleDifference(double a, double b) { return std::abs(std::remainder(a - b, 2 * kPi)); }

TEST_F(PairwiseAlignmentTest, TwoPointsPlusGravityIsExactOnNoiseFreePairs) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> yaw(-kPi, kPi);
  std::uniform_real_distribution<double> offset(-20.0, 20.0);
  for (int trial = 0; trial < 200; ++trial) {
    const double truth_yaw = yaw(random);
    const Eigen::Vector3d truth_t(offset(random), offset(random), offset(random));
    const auto [in_map1, in_map2] = Pairs(2, truth_yaw, truth_t, 0.0, &random);
    Eigen::Vector3d position;
    double estimated_yaw = 0.0;
    ASSERT_TRUE(ComputeTwoPointPlusGravity(in_map1, in_map2, &position, &estimated_yaw));
    EXPECT_LT(AngleDifference(estimated_yaw, truth_yaw), 1e-12);
    // The tolerance grows with the offset because rounding does: for the largest offset, about
    // 34.6 long, it is roughly 3.6e-11.
    EXPECT_LT((position - truth_t).norm(), 1e-12 * (1.0 + truth_t.norm()));
  }
}

TEST_F(PairwiseAlignmentTest, RansacCases) {
  const double truth_yaw = 0.4;
  const Eigen::Vector3d truth_t(1.0, -2.0, 0.5);
  std::mt19937 random(5);
  // Ten pairs, the last one wrong.
  auto [nine_of_ten1, nine_of_ten2] = Pairs(10, truth_yaw, truth_t, 0.0, &random);
  // Moves the map-1 point by 3.0, far beyond the threshold of 0.1, so the true transformation has
  // exactly the pairs 0 to 8 as inliers. Nine of ten is also the 90 % share at which the search
  // may stop.
  nine_of_ten1[9].position += Eigen::Vector3d(3.0, 0.0, 0.0);
  // Map-2 points on one vertical line: every sample is degenerate.
  CommonLandmarkVector vertical1, vertical2;
  // The map-2 points differ in height only, so they fix no yaw. The map-1 points do spread out
  // horizontally, which shows that degeneracy is decided on the map-2 side.
  for (int k = 0; k < 6; ++k) {
    vertical1.push_back(At(Eigen::Vector3d(k, 2.0 * k, k)));
    vertical2.push_back(At(Eigen::Vector3d(1.0, 2.0, k)));
  }
  struct Case {
    std::string name;
    CommonLandmarkVector in_map1, in_map2;
    bool result;
    size_t num_inliers;
  };
  const Case cases[] = {
      {"nine of ten agree", nine_of_ten1, nine_of_ten2, true, 9},
      {"every sample degenerate", vertical1, vertical2, false, 0},
      {"too few pairs", {At(Eigen::Vector3d::Zero())}, {At(Eigen::Vector3d::Zero())}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<size_t> inliers;
    // The -9 values are markers: the failing cases compare against them to show that position and
    // yaw were not written.
    Eigen::Vector3d position(-9, -9, -9);
    double yaw = -9.0;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(TwoPointPlusGravityRansac(c.in_map1, c.in_map2, 1000, &inliers, &position, &yaw,
                                        0.1),
              c.result)
        << c.name;
    EXPECT_EQ(inliers.size(), c.num_inliers) << c.name;
    if (c.result) {
      EXPECT_NEAR(yaw, truth_yaw, 1e-12) << c.name;
      EXPECT_LT((position - truth_t).norm(), 1e-12) << c.name;
      // Nine inliers in ascending order that end at 8 can only be 0 to 8, so the shifted pair 9 is
      // left out.
      EXPECT_EQ(inliers.back(), 8u) << c.name;
    } else {
      // Outputs untouched.
      EXPECT_EQ(position, Eigen::Vector3d(-9, -9, -9)) << c.name;
      EXPECT_EQ(yaw, -9.0) << c.name;
    }
    // The message belongs to the case with a single pair. The degenerate case has six pairs and
    // has to fail without it.
    EXPECT_EQ(capture.Contains(6, "The number of common landmarks should be at least 2."),
              c.in_map1.size() < 2)
        << c.name;
  }
  // A degenerate minimal sample.
  Eigen::Vector3d position;
  double yaw = 0.0;
  EXPECT_FALSE(ComputeTwoPointPlusGravity({vertical1[0], vertical1[1]},
                                          {vertical2[0], vertical2[1]}, &position, &yaw));
}

TEST_F(PairwiseAlignmentTest, LeastSquaresRefinesFromAFarStart) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> yaw(-kPi, kPi);
  for (int trial = 0; trial < 10; ++trial) {
    const double truth_yaw = yaw(random);
    const Eigen::Vector3d truth_t(2.0, -1.0, 0.3);
    const auto [in_map1, in_map2] = Pairs(100, truth_yaw, truth_t, 0.01, &random);
    // The start is 10 degrees off in yaw and exactly 1 away in position, as 0.36 + 0.36 + 0.28 =
    // 1. When the true yaw is close to pi, the start lies beyond pi, which gives the wrapping
    // check below something to do.
    const double start_yaw = truth_yaw + 10.0 * kPi / 180.0;
    const Eigen::Vector3d start_t = truth_t + Eigen::Vector3d(0.6, -0.6, 0.529150262212918);
    Eigen::Vector3d position;
    double estimated_yaw = 0.0;
    int num_steps = -1;
    ASSERT_TRUE(TwoPointPlusGravityLS(in_map1, in_map2, start_t, &position, &estimated_yaw,
                                      start_yaw, &num_steps));
    // No early stop once converged.
    EXPECT_EQ(num_steps, 20);
    // Averaging 100 pairs with noise 0.01 leaves an error of about 0.001 per axis (0.01 / 10), so
    // both bounds leave a wide margin while still being far tighter than the start.
    EXPECT_LT(AngleDifference(estimated_yaw, truth_yaw), 0.2 * kPi / 180.0);
    EXPECT_LT((position - truth_t).norm(), 0.02);
    // Wrapped into [-pi, pi].
    EXPECT_LE(std::abs(estimated_yaw), kPi);
  }
  // All points on one vertical line: singular.
  CommonLandmarkVector line1, line2;
  // Points on the z axis do not move under a yaw, so the yaw has no effect on the residuals and
  // the normal equations lose rank. The call must fail although the start is already a perfect
  // fit.
  for (int k = 0; k < 4; ++k) {
    line1.push_back(At(Eigen::Vector3d(0, 0, k)));
    line2.push_back(At(Eigen::Vector3d(0, 0, k)));
  }
  Eigen::Vector3d position;
  double estimated_yaw = 0.0;
  // Starts at -1 so that the expected 0 proves the count is written on failure too, before a step
  // was applied.
  int num_steps = -1;
  EXPECT_FALSE(TwoPointPlusGravityLS(line1, line2, Eigen::Vector3d::Zero(), &position,
                                     &estimated_yaw, 0.0, &num_steps));
  EXPECT_EQ(num_steps, 0);
}

// Landmark id pairs (map 0, map 1) of the lists between map indices 0 and 1.
std::set<std::pair<generic::UniqueId, generic::UniqueId>> PairsOf(const CommonLandmarks& common) {
  std::set<std::pair<generic::UniqueId, generic::UniqueId>> out;
  // The lists (0, 1) and (1, 0) run in parallel: entry k of both describes the same match, so one
  // index serves for the two ids.
  for (size_t k = 0; k < common.Landmarks(0, 1).size(); ++k) {
    out.emplace(common.Landmarks(0, 1)[k].landmark_id, common.Landmarks(1, 0)[k].landmark_id);
  }
  return out;
}

// Runs the steps in the order they depend on each other: duplicates are found first and handed to
// ConstructFij, outliers are removed, the transformations are computed, and only then can the
// duplicates be judged against those transformations and added back.
TEST_F(PairwiseAlignmentTest, OutlierRemovalKeepsEveryCorrectPairOfUsableLandmarks) {
  MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  MapLandmarkConfig config;
  config.min_landmark_observations = 5;
  MultiMapOptions options;
  options.ransac_distance_threshold = 0.3;
  // Correct matches of two landmarks also matched elsewhere: duplicates.
  const KeypointConstraints correct = multi_map_testing::CorrectConstraints(world, 1, 0);
  // Gives the source landmark of entry k the target of the mirrored entry. With 200 matches, entry
  // 0 takes the target of 199 and entry 100 that of 99, so true matches become ambiguous together
  // with the added wrong ones.
  for (size_t k : {size_t{0}, correct.size() / 2}) {
    multi_map_merging::KeypointConstraint duplicate = correct[k];
    duplicate.target_landmark_id = correct[correct.size() - 1 - k].target_landmark_id;
    world.constraints.push_back(duplicate);
    world.constraint_is_correct.push_back(false);
  }
  IdToId landmark_to_map;
  const LandmarkIdPairSet duplicates =
      FindDuplicates(world.constraints, world.tarnels, config, &landmark_to_map);
  EXPECT_GE(duplicates.size(), 4u);
  std::vector<generic::UniqueId> index_to_map;
  IdToIndex map_to_index;
  CommonLandmarks common = ConstructFij(world.MapId(0), world.tarnels, world.constraints,
                                        duplicates, config, &index_to_map, &map_to_index);
  const size_t before = common.Landmarks(0, 1).size();
  RemoveOutliersFromFij(&common, options.ransac_distance_threshold);
  EXPECT_LT(common.Landmarks(0, 1).size(), before);
  std::vector<double> yaws;
  Vector3dList positions;
  ASSERT_TRUE(ComputeInitialTransformations(common, options, &yaws, &positions));
  AddConsistentDuplicatesToFij(duplicates, world.tarnels, map_to_index, landmark_to_map, yaws,
                               positions, &common);

  const multi_map_testing::Transformation& ll_T_1 = world.ll_T_map[1];
  // Precision: no pair that is left, re-added duplicates included, may be farther than 0.3 from
  // the true transformation. The loop after it checks the opposite, that no correct pair was lost.
  for (size_t k = 0; k < common.Landmarks(0, 1).size(); ++k) {
    EXPECT_LT((ll_T_1 * common.Landmarks(1, 0)[k].position - common.Landmarks(0, 1)[k].position)
                  .norm(),
              0.3);
  }
  const auto kept = PairsOf(common);
  size_t num_correct = 0;
  for (const auto& c : multi_map_testing::CorrectConstraints(world, 1, 0)) {
    const auto source = GetSourceLandmark(world.tarnels, c);
    const auto target = world.maps[0].map->GetPointLandmark(c.target_landmark_id);
    // A match with an unusable landmark on either side is not expected in the lists, so it must
    // not count as lost.
    if (!IsLandmarkUsable(source, config) || !IsLandmarkUsable(target, config)) continue;
    ++num_correct;
    // The target lies in map 0 and the source in map 1, hence target first, as in PairsOf.
    EXPECT_EQ(kept.count({target.GetId(), source.GetId()}), 1u);
  }
  // Guards against passing with an empty loop, should most matches be filtered as unusable.
  EXPECT_GT(num_correct, 100u);
  EXPECT_NEAR(yaws[0], -0.7, 1e-9);
  EXPECT_LT((positions[0] - ll_T_1.translation()).norm(), 1e-9);
}

TEST_F(PairwiseAlignmentTest, FailedRansacWarnsAndLeavesTheLists) {
  const generic::UniqueId a(0x40, 1), b(0x41, 2);
  CommonLandmarks common({a, b});
  // The points of the second map, b, share one vertical line, so every RANSAC sample is
  // degenerate. Both lists must then keep all five entries.
  for (int k = 0; k < 5; ++k) {
    common.AddCommonLandmark(a, generic::UniqueId(0x50, k), Eigen::Vector3d(k, -k, 0.5 * k),
                             Eigen::Matrix3d::Identity(), b, generic::UniqueId(0x60, k),
                             Eigen::Vector3d(1.0, 2.0, k), Eigen::Matrix3d::Identity());
  }
  android_stand_in::ScopedLogCapture capture;
  RemoveOutliersFromFij(&common, 0.3);
  EXPECT_TRUE(capture.Contains(5, "2pt+1 RANSAC failed between maps " + a.ToString() + " and " +
                                      b.ToString()));
  EXPECT_EQ(common.Landmarks(0, 1).size(), 5u);
  EXPECT_EQ(common.Landmarks(1, 0).size(), 5u);
}

// Maps linked by `links` (map indices, number of shared noise-free points), map k turned by
// yaws[k] and moved by (k, -k, 0.1 k) relative to map 0.
CommonLandmarks Linked(size_t num_maps, const std::vector<std::pair<size_t, size_t>>& links,
                       const std::vector<size_t>& counts, const std::vector<double>& yaws) {
  std::vector<generic::UniqueId> ids;
  for (size_t k = 0; k < num_maps; ++k) ids.emplace_back(0x70, k + 1);
  CommonLandmarks common(ids);
  std::mt19937 random(17);
  std::uniform_real_distribution<double> uniform(-5.0, 5.0);
  int landmark = 0;
  for (size_t l = 0; l < links.size(); ++l) {
    const auto [i, j] = links[l];
    for (size_t k = 0; k < counts[l]; ++k) {
      const Eigen::Vector3d in_base(uniform(random), uniform(random), uniform(random));
      // The explicit return type forces the product to be evaluated. With a deduced type the
      // lambda could return an Eigen expression that refers to the local t after it is gone. As t
      // is zero for map 0, yaws[0] must be 0 for map 0 to be the base frame.
      auto to_map = [&](size_t m) -> Eigen::Vector3d {
        // base = R(yaw_m) p_m + t_m
        const Eigen::Vector3d t(m, -double(m), 0.1 * m);
        return YawRotation(-yaws[m]) * (in_base - t);
      };
      const generic::UniqueId in_i(0x80, landmark), in_j(0x80, landmark + 1);
      // Two fresh ids per shared point keep every landmark in a single pair, even across links:
      // the first point uses 0 and 1, the next 2 and 3.
      landmark += 2;
      common.AddCommonLandmark(ids[i], in_i, to_map(i), Eigen::Matrix3d::Identity(), ids[j], in_j,
                               to_map(j), Eigen::Matrix3d::Identity());
    }
  }
  return common;
}

TEST_F(PairwiseAlignmentTest, InitialTransformationCases) {
  const std::string kNotConnected = "Multi mapping graph is not connected.";
  const std::string kNoParentError =
      "Multi-mapping graph does not contain enough common landmarks to guarantee a successful "
      "optimization (e.g., not all maps are connected to others).";
  struct Case {
    std::string name;
    size_t num_maps;
    std::vector<std::pair<size_t, size_t>> links;
    std::vector<size_t> counts;
    std::vector<double> yaws;
    bool result;
    std::string error;
    std::vector<size_t> parents;
  };
  const size_t none = kNoParent;
  // In the first case map 0 reaches map 1 over 12 points rather than map 2 over 3, then map 2
  // joins through map 1 with 20, giving the parents {none, 0, 1}. In the third, map 0 shares
  // nothing at all; in the fourth it has a partner but maps 2 and 3 stay out of reach, which is
  // reported with a different message.
  const Case cases[] = {
      {"chain through the map with more points", 3, {{0, 1}, {0, 2}, {1, 2}}, {12, 3, 20},
       {0.0, 2.5, -2.9}, true, "", {none, 0, 1}},
      {"yaws chained past pi are wrapped", 3, {{0, 1}, {1, 2}}, {8, 8}, {0.0, 3.0, -3.0},
       true, "", {none, 0, 1}},
      {"maps 1 and 2 only share with each other", 3, {{1, 2}}, {10}, {0.0, 0.5, 1.0}, false,
       kNotConnected, {}},
      {"two separate groups", 4, {{0, 1}, {2, 3}}, {6, 6}, {0.0, 0.1, 0.2, 0.3}, false,
       kNoParentError, {}},
  };
  MultiMapOptions options;
  options.ransac_distance_threshold = 0.3;
  for (const Case& c : cases) {
    const CommonLandmarks common = Linked(c.num_maps, c.links, c.counts, c.yaws);
    std::vector<double> yaws;
    Vector3dList positions;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(ComputeInitialTransformations(common, options, &yaws, &positions), c.result)
        << c.name;
    if (!c.result) {
      EXPECT_TRUE(capture.Contains(6, c.error)) << c.name;
      continue;
    }
    MapGraph graph(c.num_maps, c.num_maps);
    for (size_t i = 0; i < c.num_maps; ++i) {
      for (size_t j = 0; j < c.num_maps; ++j) {
        // The cast comes before the minus because size() is unsigned and negating it would wrap
        // around.
        graph(i, j) = -static_cast<int32_t>(common.Landmarks(i, j).size());
      }
    }
    EXPECT_EQ(FindMinimumSpanningTree(graph), c.parents) << c.name;
    for (size_t k = 1; k < c.num_maps; ++k) {
      // In the second case map 2 is turned by -6 relative to map 1, the same as 0.283. Chained
      // onto 3.0 this gives 3.283, beyond pi, and has to come back as -3.0.
      EXPECT_LT(AngleDifference(yaws[k - 1], c.yaws[k]), 1e-9) << c.name;
      EXPECT_LE(std::abs(yaws[k - 1]), kPi) << c.name;
      EXPECT_LT((positions[k - 1] - Eigen::Vector3d(k, -double(k), 0.1 * k)).norm(), 1e-9)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace visual_inertial_optimization
