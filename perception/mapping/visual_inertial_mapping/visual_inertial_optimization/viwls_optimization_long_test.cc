// Long runs of whole optimisations: the 10 s map with and without noise, and the consistency of
// exact landmark covariances over many noise draws.

#include <cmath>
#include <string>
#include <memory>
#include <random>

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::PointLandmark;
using viwls_testing::BuildPipelineWorld;
using viwls_testing::PipelineWorld;
using viwls_testing::PipelineWorldOptions;
using viwls_testing::StateErrors;


// A hundred keyframes 0.1 s apart span 99 intervals, 9.9 s. Fields not set here keep their
// defaults, min_observations among them, and OptimizeBatch relies on that.
PipelineWorldOptions TenSecondMap() {
  PipelineWorldOptions options;
  options.keyframes = 100;
  options.keyframe_interval = 0.1;
  options.points = 4000;
  return options;
}

// The batch driver's protocol through the map optimiser.
bool OptimizeBatch(const WlsOptions& wls_options, PipelineWorld* world, StateBuffers* buffers) {
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  // The threshold comes from default world options, not from the world passed in. It matches
  // because both callers start from TenSecondMap, which leaves min_observations alone; a world
  // with another value would be optimised under the wrong threshold.
  config.min_landmark_observations = PipelineWorldOptions().min_observations;
  MapOptimizer optimizer(wls_options, config, CreateDebugOptionsFromFlags());
  LandmarkAssociator associator(viwls_testing::Unowned(world->map()), 10.0);
  // Must precede Optimize, so that landmarks with too few observations are already invalid when
  // the problem is formulated.
  optimizer.InvalidateUnderobservedLandmarks(world->map(), nullptr);
  return optimizer.Optimize(viwls_testing::PlainCeresConfig(), {}, {}, {}, true, {}, &associator,
                            world->map(), buffers);
}

TEST(ViwlsOptimizationLongTest, NoiseFreeTenSecondMapReturnsToTruth) {
  PipelineWorld world = BuildPipelineWorld(TenSecondMap());
  size_t valid = 0;
  // Adds each flag as 0 or 1. The bound below keeps the test from passing on a map with hardly any
  // landmarks left.
  for (const auto& landmark : world.map()->point_landmarks()) valid += landmark->is_valid;
  EXPECT_GT(valid, 800u);
  StateBuffers buffers;
  ASSERT_TRUE(OptimizeBatch(CreateWlsOptionsFromFlags(), &world, &buffers));
  const StateErrors errors = viwls_testing::MeasureStateErrors(world.world);
  EXPECT_LT(errors.MaxPosition(), 1e-3);
  EXPECT_LT(errors.MaxAngle(), 0.01);
  EXPECT_LT(errors.MaxVelocity(), 1e-3);
}

TEST(ViwlsOptimizationLongTest, NoisyTenSecondMapIsConsistent) {
  PipelineWorldOptions options = TenSecondMap();
  options.imu_noise = true;
  options.pixel_sigma = 1.0;
  PipelineWorld world = BuildPipelineWorld(options);
  // Measured now because the optimisation overwrites the states in the map; the comparisons at the
  // end need the errors from before it.
  const StateErrors start = viwls_testing::MeasureStateErrors(world.world);
  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  // The ratio below reads the cost as half a plain sum of squares. Huber would shrink the large
  // terms and pull the ratio down.
  wls_options.use_huber_loss_visual_cost_term = false;
  StateBuffers buffers;
  ASSERT_TRUE(OptimizeBatch(wls_options, &world, &buffers));

  // The solved problem again: 2 cost / (residuals - tangent parameters) is about 1.
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  config.min_landmark_observations = options.min_observations;
  StateBuffers check_buffers;
  ViwlsProblem problem;
  // Formulates from the optimised map into fresh buffers and does not solve, so Evaluate gives the
  // cost at the states that were written back.
  FormulateViwlsProblem(wls_options, config, {}, {}, world.map(), &check_buffers, &problem);
  double cost = 0.0;
  ASSERT_TRUE(problem.problem->Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr,
                                        nullptr, nullptr));
  std::vector<double*> blocks;
  problem.problem->GetParameterBlocks(&blocks);
  int parameters = 0;
  for (double* block : blocks) {
    // Constant blocks absorb no residual, so they take no degrees of freedom. The tangent size
    // counts the directions a block can move in: a unit quaternion on its manifold has four
    // numbers but counts as three.
    if (!problem.problem->IsParameterBlockConstant(block)) {
      parameters += problem.problem->ParameterBlockTangentSize(block);
    }
  }
  // Ceres reports half the sum of squares, hence the factor 2. For example, cost 5000 with 12000
  // residuals and 2000 free parameters gives 10000 / 10000 = 1.
  const double ratio = 2.0 * cost / (problem.problem->NumResiduals() - parameters);
  RecordProperty("normalized_cost", std::to_string(ratio));
  EXPECT_GT(ratio, 0.85);
  EXPECT_LT(ratio, 1.15);

  const StateErrors end = viwls_testing::MeasureStateErrors(world.world);
  // Starts at 1, so the first keyframe's position and velocity are not compared; its angle is
  // checked after the loop. The strict less-than would fail for an error that the solve leaves
  // unchanged.
  for (size_t k = 1; k < start.position.size(); ++k) {
    EXPECT_LT(end.position[k], start.position[k]) << k;
    EXPECT_LT(end.angle[k], start.angle[k]) << k;
    EXPECT_LT(end.velocity[k], start.velocity[k]) << k;
  }
  EXPECT_LT(end.angle[0], start.angle[0]);
}

// 200 draws of 1 pixel keypoint noise on the small covariance map, each solved from the truth:
// the exact covariance of each draw predicts its landmark errors. The IMU carries its modelled
// noise too: scale is known from the IMU alone, and exact IMU data would make the landmarks far
// better than their covariance says.
TEST(ViwlsOptimizationLongTest, LandmarkNeesOverNoiseDraws) {
  double nees_sum = 0.0;
  int nees_count = 0;
  for (uint32_t draw = 0; draw < 200; ++draw) {
    PipelineWorldOptions options;
    options.keyframes = 8;
    options.keyframe_interval = 0.5;
    options.points = 80;
    options.min_observations = 5;
    options.perturb = false;
    options.pixel_sigma = 1.0;
    options.imu_noise = true;
    // Seeds 100 to 299 give each draw its own noise and keep a run repeatable.
    options.seed = 100 + draw;
    PipelineWorld world = BuildPipelineWorld(options);
    WlsOptions wls_options = CreateWlsOptionsFromFlags();
    // The covariance describes a plain least-squares estimate; down-weighting large residuals
    // would break its match with the errors.
    wls_options.use_huber_loss_visual_cost_term = false;
    MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
    config.min_landmark_observations = 5;
    StateBuffers buffers;
    ViwlsProblem problem;
    FormulateViwlsProblem(wls_options, config, {}, {}, world.map(), &buffers, &problem);
    CeresConfig ceres_config = viwls_testing::PlainCeresConfig();
    ceres::Solver::Summary summary;
    // Landmark positions are parameter blocks inside the map, so the solve updates G_point in
    // place and no copy back is needed before the errors are read.
    ceres::Solve(ceres_config.options, problem.problem.get(), &summary);
    ASSERT_EQ(summary.termination_type, ceres::CONVERGENCE);
    LandmarkCovarianceTable covariances;
    ASSERT_TRUE(ComputeLandmarkCovariancesExact(*world.map(), problem.problem.get(), &covariances));
    for (const auto& [id, covariance] : covariances) {
      const Eigen::Vector3d error =
          world.map()->GetPointLandmark(id)->G_point - world.true_points.at(id);
      // Squared error in units of its predicted covariance. An error of 0.02 along an axis with
      // standard deviation 0.01 adds 4.
      nees_sum += error.dot(covariance.ldlt().solve(error));
      ++nees_count;
    }
  }
  ASSERT_GT(nees_count, 1000);
  const double mean = nees_sum / nees_count;
  RecordProperty("mean_nees", std::to_string(mean));
  // For a consistent 3-D estimate the expected value is 3. Landmarks of one draw share keyframe
  // states, so their errors are correlated and the mean scatters more than independent samples
  // would.
  EXPECT_GT(mean, 2.6);
  EXPECT_LT(mean, 3.4);
}

}  // namespace
}  // namespace visual_inertial_optimization
