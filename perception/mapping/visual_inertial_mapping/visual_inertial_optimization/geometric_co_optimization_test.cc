/*
 * Tests the geometric refinement from its algebra up to whole runs. The lower tests build a
 * CommonLandmarks by hand and compare the matrices, weights and iterative solution with a directly
 * summed cost, a closed formula or the pairwise solver. The upper ones take a synthetic multi-map
 * world, run RunTarnelGeometricCoOptimization on it and read the resulting graph edges and
 * captured log messages. In both, map index 0 is the base and stays fixed, so the yaw and
 * translation of map index k sit at k - 1.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/geometric_co_optimization.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/generic/random_generator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/pairwise_map_alignment.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/multi_map_test_world.h"

namespace visual_inertial_optimization {
namespace {

using multi_map_testing::MultiMapTestWorld;
using multi_map_testing::Transformation;

using multi_map_testing::kDegree;
using multi_map_testing::kPi;
using multi_map_testing::ExpectNear;

using GeometricCoOptimizationTest = multi_map_testing::FixedSeedTest;

// Landmark covariances are switched on here, so a run fills them in for maps that lack them. The
// three-map test relies on its maps having them already, and the last test on one map not having
// them.
MultiMapOptions Options() {
  MultiMapOptions options;
  options.check_for_duplicated_pairs = true;
  options.ransac_distance_threshold = 0.3;
  options.huber_parameter = 1.0;
  options.compute_landmark_covariances = true;
  return options;
}

MapLandmarkConfig LandmarkConfig() {
  MapLandmarkConfig config;
  config.min_landmark_observations = 5;
  return config;
}

Eigen::Matrix3d RandomSpd(std::mt19937* random) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Eigen::Matrix3d a;
  for (int i = 0; i < 9; ++i) a(i) = uniform(*random);
  return a * a.transpose() + 0.5 * Eigen::Matrix3d::Identity();
}

// n maps; every pair shares `per_pair` random points with random weights.
CommonLandmarks RandomCommon(size_t n, size_t per_pair, std::mt19937* random) {
  std::vector<generic::UniqueId> ids;
  for (size_t k = 0; k < n; ++k) ids.emplace_back(0x90, k + 1);
  CommonLandmarks common(ids);
  std::uniform_real_distribution<double> uniform(-5.0, 5.0);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      for (size_t e = 0; e < per_pair; ++e) {
        // The two points of a pair are drawn independently, so no transformation fits them and the
        // residuals are large. That suits an identity that has to hold for arbitrary points. The
        // returned index is valid in the lists of both directions.
        const size_t k = common.AddCommonLandmark(
            ids[a], generic::UniqueId(0xa0, e), Eigen::Vector3d(uniform(*random), uniform(*random),
                                                                uniform(*random)),
            Eigen::Matrix3d::Identity(), ids[b], generic::UniqueId(0xb0, e),
            Eigen::Vector3d(uniform(*random), uniform(*random), uniform(*random)),
            Eigen::Matrix3d::Identity());
        // Both directions get the same matrix, as UpdateWeights would leave them. With differing
        // copies, the result would depend on which direction a builder reads.
        const Eigen::Matrix3d W = RandomSpd(random);
        common.Landmarks(a, b)[k].weight = W;
        common.Landmarks(b, a)[k].weight = W;
      }
    }
  }
  return common;
}

// Checks that eliminating the translations loses nothing: for random yaws, u^T W u + v^T u may
// differ from the directly summed cost only by a constant. Four maps give m = 3, hence 9 entries
// in u and v and a 9 x 9 W. The sum runs over 6 pairs with 6 points each, 36 terms.
TEST_F(GeometricCoOptimizationTest, EliminatedCostIsHalfTheWeightedResidualSum) {
  std::mt19937 random(23);
  const CommonLandmarks common = RandomCommon(4, 6, &random);
  Eigen::MatrixXd T;
  Eigen::VectorXd t;
  ASSERT_TRUE(SolveTranslationModel(BuildA(common), BuildB(common), BuildA1k(common), &T, &t));
  Eigen::VectorXd v(9);
  BuildV(common, T, t, &v);
  Eigen::MatrixXd W(9, 9);
  BuildW(common, T, &W);
  std::uniform_real_distribution<double> yaw(-kPi, kPi);
  // The first trial replaces the NaN. Were it ever left in place, the comparison below would fail
  // rather than pass by accident.
  double constant = std::numeric_limits<double>::quiet_NaN();
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<double> yaws = {yaw(random), yaw(random), yaw(random)};
    const Eigen::VectorXd u = ComputeU(yaws);
    // These are the best translations for the drawn yaws. The identity holds for them only; with
    // other translations the direct sum would be larger by an amount that changes with the trial.
    const Eigen::VectorXd translations = ComputeTranslations(T, t, yaws);
    auto transform = [&](size_t x, const Eigen::Vector3d& p) -> Eigen::Vector3d {
      // The base map is the identity. Map index 2, for example, reads yaws[1] and translation
      // entries 3 to 5.
      if (x == 0) return p;
      return YawRotation(yaws[x - 1]) * p + translations.segment<3>(3 * (x - 1));
    };
    double half_sum = 0.0;
    for (size_t a = 0; a < 4; ++a) {
      for (size_t b = a + 1; b < 4; ++b) {
        for (size_t e = 0; e < common.Landmarks(a, b).size(); ++e) {
          const Eigen::Vector3d r = transform(b, common.Landmarks(b, a)[e].position) -
                                    transform(a, common.Landmarks(a, b)[e].position);
          // Each unordered pair is visited once, since b starts at a + 1. Visiting both directions
          // would double the sum and break the match with the factor of one half.
          half_sum += 0.5 * r.dot(common.Landmarks(a, b)[e].weight * r);
        }
      }
    }
    // W and v leave out the terms that do not depend on the yaws, so the two costs need not be
    // equal. It is the same offset in each trial that shows their dependence on the yaws agrees.
    const double difference = u.dot(W * u) + v.dot(u) - half_sum;
    if (trial == 0) {
      constant = difference;
    } else {
      EXPECT_NEAR(difference, constant, 1e-9 * (1.0 + std::abs(constant))) << trial;
    }
  }
}

// Compares the weights with scale * S^-1 built by hand. The first case has a residual five times
// its huber parameter and still expects scale 1: below a millimetre the residual is not
// down-weighted, whatever the parameter.
TEST_F(GeometricCoOptimizationTest, WeightsFollowCovariancesAndTheVerticalResidual) {
  struct Case {
    std::string name;
    double vertical;  // residual along z, metres
    double huber;
    double scale;
  };
  // The ratio huber / vertical of the last case, 1 / 4. The expected scale is 2 * 0.0625 *
  // (sqrt(1.0625) - 1), about 0.00385.
  const double quarter = 0.25;
  const Case cases[] = {
      {"below a millimetre", 0.0005, 0.0001, 1.0},
      {"below the huber parameter", 0.5, 1.0, 1.0},
      {"four times the huber parameter", 4.0, 1.0,
       2.0 * quarter * quarter * (std::sqrt(17.0 / 16.0) - 1.0)},
  };
  for (const Case& c : cases) {
    const generic::UniqueId a(0xc0, 1), b(0xc1, 2);
    CommonLandmarks common({a, b});
    // The covariances are anisotropic so that a missing rotation shows. sigma_b has its variance
    // along y, which the 90 degree turn moves to x, giving S = diag(5, 1, 1) plus 1e-4 I.
    // Unrotated it would be diag(4, 2, 1).
    Eigen::Matrix3d sigma_a = Eigen::Matrix3d::Identity(), sigma_b = Eigen::Matrix3d::Zero();
    sigma_a(0, 0) = 4.0;
    sigma_b(1, 1) = 1.0;
    common.AddCommonLandmark(a, generic::UniqueId(0xd0, 1), Eigen::Vector3d(1, 2, 3), sigma_a, b,
                             generic::UniqueId(0xd1, 1), Eigen::Vector3d(1, 2, 3 + c.vertical),
                             sigma_b);
    // Map 1 turned by 90 degrees: its covariance turns with it, the vertical stays.
    const double yaw = kPi / 2;
    // Chosen so that the turned and shifted map 1 brings (1, 2, 3) back onto itself. Yaw leaves z
    // alone, so the residual is exactly (0, 0, vertical).
    const Eigen::Vector3d t = Eigen::Vector3d(1, 2, 3) - YawRotation(yaw) * Eigen::Vector3d(1, 2, 3);
    UpdateWeights(&common, {yaw}, {t}, c.huber);
    Eigen::Matrix3d S = sigma_a + YawRotation(yaw) * sigma_b * YawRotation(yaw).transpose() +
                        1e-4 * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d expected = c.scale * S.inverse();
    EXPECT_TRUE(common.Landmarks(0, 1)[0].weight.isApprox(expected, 1e-12)) << c.name;
    // Exact equality on purpose: both directions have to hold the same matrix, not two separately
    // rounded ones.
    EXPECT_EQ(common.Landmarks(1, 0)[0].weight, common.Landmarks(0, 1)[0].weight) << c.name;
    EXPECT_NEAR(HuberWeightScale(c.vertical, c.huber), c.scale, 1e-15) << c.name;
  }
  EXPECT_NEAR(HuberWeightScale(4.0, 1.0), 0.0038, 1e-4);
}

TEST_F(GeometricCoOptimizationTest, TwoMapsWithEqualWeightsMatchThePairwiseRefinement) {
  std::mt19937 random(29);
  std::uniform_real_distribution<double> uniform(-5.0, 5.0);
  std::normal_distribution<double> noise(0.0, 0.01);
  const generic::UniqueId a(0xe0, 1), b(0xe1, 2);
  CommonLandmarks common({a, b});
  const double truth_yaw = 1.1;
  const Eigen::Vector3d truth_t(0.5, -1.5, 0.2);
  for (int e = 0; e < 60; ++e) {
    const Eigen::Vector3d q(uniform(random), uniform(random), uniform(random));
    const Eigen::Vector3d p = YawRotation(truth_yaw) * q + truth_t +
                              Eigen::Vector3d(noise(random), noise(random), noise(random));
    common.AddCommonLandmark(a, generic::UniqueId(0xf0, e), p, Eigen::Matrix3d::Identity(), b,
                             generic::UniqueId(0xf1, e), q, Eigen::Matrix3d::Identity());
  }
  Eigen::Vector3d ls_position;
  double ls_yaw = 0.0;
  ASSERT_TRUE(TwoPointPlusGravityLS(common.Landmarks(0, 1), common.Landmarks(1, 0),
                                    Eigen::Vector3d::Zero(), &ls_position, &ls_yaw, 1.0));
  // Started off the truth, and with yaws that are not wrapped: 2 pi further.
  std::vector<double> yaws = {truth_yaw + 2 * kPi + 0.1};
  Vector3dList positions = {truth_t + Eigen::Vector3d(0.3, 0.3, 0.0)};
  ASSERT_TRUE(ComputeIterativeSolution(Options(), &common, &yaws, &positions));
  // The full turn has to survive: the steps are added to the starting yaw and the result is not
  // wrapped. The reference is the pairwise estimate, not the truth, because the noise moves both
  // solutions alike.
  EXPECT_NEAR(yaws[0], ls_yaw + 2 * kPi, 1e-5);
  EXPECT_LT((positions[0] - ls_position).norm(), 1e-5);
  for (const CommonLandmark& e : common.Landmarks(0, 1)) {
    EXPECT_TRUE(e.weight.isApprox(common.Landmarks(0, 1)[0].weight, 1e-15));
  }
}

TEST_F(GeometricCoOptimizationTest, SingularSystemsFail) {
  std::mt19937 random(31);
  // Map index 2 shares nothing: its block of A is zero.
  const std::vector<generic::UniqueId> ids = {generic::UniqueId(0x91, 1),
                                              generic::UniqueId(0x91, 2),
                                              generic::UniqueId(0x91, 3)};
  CommonLandmarks common(ids);
  // Maps 0 and 1 share four points, so the block of map 1 is well determined and the failure comes
  // from map 2 alone.
  for (int e = 0; e < 4; ++e) {
    common.AddCommonLandmark(ids[0], generic::UniqueId(0x92, e), Eigen::Vector3d(e, 1, 0),
                             Eigen::Matrix3d::Identity(), ids[1], generic::UniqueId(0x93, e),
                             Eigen::Vector3d(1, e, 0), Eigen::Matrix3d::Identity());
  }
  std::vector<double> yaws = {0.0, 0.0};
  Vector3dList positions(2, Eigen::Vector3d::Zero());
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(ComputeIterativeSolution(Options(), &common, &yaws, &positions));
  EXPECT_TRUE(capture.Contains(6, "The A matrix is not invertible."));

  // W' singular: every point on the vertical axis, where yaw is unobservable.
  Eigen::VectorXd angles = Eigen::VectorXd::Ones(1);
  EXPECT_FALSE(ComputeYawUpdate(Eigen::MatrixXd::Zero(3, 3), Eigen::VectorXd::Zero(3),
                                ComputeU({0.3}), &angles));
  EXPECT_TRUE(capture.Contains(6, "W_prime matrix is not positive semi-definite."));
  EXPECT_EQ(angles, Eigen::VectorXd::Zero(1));
}

// Adds N(0, sigma^2) to every landmark position of the map.
void AddLandmarkNoise(double sigma, std::mt19937* random, map_structure::Map* map) {
  std::normal_distribution<double> noise(0.0, sigma);
  for (const auto& landmark : map->point_landmarks()) {
    // Moves the points in place, in the map that the world and the graph share. The observations
    // are left alone.
    landmark->G_point += Eigen::Vector3d(noise(*random), noise(*random), noise(*random));
  }
}

TEST_F(GeometricCoOptimizationTest, ThreeNoisyMapsComeOutWithTheirTransformations) {
  multi_map_testing::MultiMapTestWorldOptions world_options;
  world_options.num_maps = 3;
  MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld(world_options);
  std::mt19937 random(37);
  map_structure::TarnelGraph graph;
  // Every map gets covariances matching its noise before the run, so none has to be computed
  // although the option is on. The graph nodes are given only their maps; the edges read further
  // down come from the run.
  for (int k = 0; k < 3; ++k) {
    AddLandmarkNoise(0.01, &random, world.maps[k].map.get());
    multi_map_testing::SetLandmarkCovariances(0.01, world.maps[k].map.get());
    graph[world.MapId(k)].tarnel = world.maps[k].map;
  }
  android_stand_in::ScopedLogCapture capture;
  ASSERT_TRUE(RunTarnelGeometricCoOptimization(
      world.MapId(0), world.tarnels, world.constraints, {world.MapId(1), world.MapId(2)},
      LandmarkConfig(), Options(), WlsOptions(), {}, &graph));
  EXPECT_FALSE(capture.Contains(4, "does not have landmark covariances computed"));
  const auto& base = graph.at(world.MapId(0)).neighbors;
  // Both maps hang directly on the base, each edge holding the transformation into the base frame.
  ASSERT_EQ(base.size(), 2u);
  ExpectNear(base.at(world.MapId(1)), world.ll_T_map[1], "map 1");
  ExpectNear(base.at(world.MapId(2)), world.ll_T_map[2], "map 2");
  // An edge is stored in both directions, and the reverse one has to be the inverse of the forward
  // one.
  EXPECT_TRUE(graph.at(world.MapId(2))
                  .neighbors.at(world.MapId(0))
                  .T()
                  .isApprox(base.at(world.MapId(2)).Inverse().T(), 1e-12));
}

TEST_F(GeometricCoOptimizationTest, MapsWithoutCovariancesAreFoundByTheirFirstUsableLandmark) {
  MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  const MapLandmarkConfig config = LandmarkConfig();
  multi_map_testing::SetLandmarkCovariances(0.01, world.maps[0].map.get());
  // Map 1: only its first usable landmark has one.
  for (const auto& landmark : world.maps[1].map->point_landmarks()) {
    // Unusable landmarks do not count in the search for missing covariances, so setting one of
    // those would not change its answer.
    if (!IsLandmarkUsable(landmark, config)) continue;
    landmark->covariance = Eigen::Matrix3d::Identity();
    break;
  }
  EXPECT_TRUE(FindMapsWithoutLandmarkCovariances(world.tarnels, config).empty());
  // Map 1 wholly without: found, and the map is named before its covariances are computed.
  for (const auto& landmark : world.maps[1].map->point_landmarks()) {
    // A NaN in entry (0, 0) is enough to mark a covariance as missing. It also undoes the one set
    // above.
    landmark->covariance(0, 0) = std::numeric_limits<double>::quiet_NaN();
  }
  EXPECT_EQ(FindMapsWithoutLandmarkCovariances(world.tarnels, config),
            std::vector<generic::UniqueId>{world.MapId(1)});
  map_structure::TarnelGraph graph;
  graph[world.MapId(0)].tarnel = world.maps[0].map;
  graph[world.MapId(1)].tarnel = world.maps[1].map;
  android_stand_in::ScopedLogCapture capture;
  // Here the problem of map 1 is formulated to get its covariances, so the WLS options take part
  // in the outcome.
  EXPECT_TRUE(RunTarnelGeometricCoOptimization(world.MapId(0), world.tarnels, world.constraints,
                                               {world.MapId(1)}, config, Options(),
                                               CreateWlsOptionsFromFlags(), {}, &graph));
  EXPECT_TRUE(capture.Contains(4, "The map " + world.MapId(1).ToString() +
                                      " does not have landmark covariances computed. Will "
                                      "compute here."));
  EXPECT_FALSE(capture.Contains(4, "The map " + world.MapId(0).ToString()));
  // Map 1 got its covariances, small and positive for well observed points.
  size_t num_with = 0;
  for (const auto& landmark : world.maps[1].map->point_landmarks()) {
    if (!IsLandmarkUsable(landmark, config)) continue;
    ASSERT_FALSE(std::isnan(landmark->covariance(0, 0)));
    // The trace is the sum of the three variances, so it does not depend on the orientation of the
    // frame.
    EXPECT_GT(landmark->covariance.trace(), 0.0);
    ++num_with;
  }
  // Keeps the loop above from passing with few or no usable landmarks.
  EXPECT_GT(num_with, 50u);
  // The covariances were stored in the map itself, so a second search finds nothing left to do.
  EXPECT_TRUE(FindMapsWithoutLandmarkCovariances(world.tarnels, config).empty());
}

}  // namespace
}  // namespace visual_inertial_optimization
