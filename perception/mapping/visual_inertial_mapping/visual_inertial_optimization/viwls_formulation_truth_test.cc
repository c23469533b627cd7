// End to end on the synthetic world: a formulated map, solved from perturbed states, returns to
// the truth.

#include <algorithm>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;
using viwls_testing::BuildViwlsTestMap;
using viwls_testing::ViwlsTestMap;

// The dot product of two unit quaternions is the cosine of half the angle between them: 0.5 gives
// 2 * 60 = 120 degrees. The absolute value treats q and -q as the same rotation, and the clamp
// keeps a product rounded above 1 from making acos return NaN.
double AngleDegrees(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return 2.0 * std::acos(std::min(1.0, std::abs(a.dot(b)))) * 180.0 / M_PI;
}

class ViwlsTruthTest : public testing::TestWithParam<LandmarkParam> {};

TEST_P(ViwlsTruthTest, FormulatedMapSolvesBackToTruth) {
  const LandmarkParam landmark_param = GetParam();
  ViwlsTestMap world = BuildViwlsTestMap({});
  map_structure::Map* map = world.built.map.get();
  // Converts before perturbing, because Perturb is told the parameterization and has to find the
  // landmarks already in that form.
  if (landmark_param != kEuclidean) viwls_testing::ConvertLandmarksToInverseDepth(map);
  viwls_testing::Perturb(landmark_param, map);

  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  landmark_config.landmark_param = landmark_param;
  StateBuffers buffers;
  ViwlsProblem problem;
  FormulateViwlsProblem(wls_options, landmark_config, {}, {}, map, &buffers, &problem);
  ASSERT_EQ(buffers.inertial_states.size(), 32u);

  ceres::Solver::Options options;
  SetCeresOptionsFromFlags(&options);
  // Overrides the thread flag so that the run does not depend on it.
  options.num_threads = 1;
  ceres::Solver::Summary summary;
  ceres::Solve(options, problem.problem.get(), &summary);
  // Stricter than SolveViwlsProblem: stopping at the iteration cap or by a callback fails the
  // test.
  ASSERT_TRUE(summary.termination_type == ceres::CONVERGENCE) << summary.FullReport();
  // The solver changes the buffers, not the keyframes. Without this copy the loop below would
  // compare the perturbed states with the truth.
  CopyInertialStatesToMap(buffers.inertial_states, buffers.keyframe_id_to_state_index, map);

  double worst_position = 0, worst_angle = 0, worst_velocity = 0;
  for (size_t k = 0; k < world.built.keyframes.size(); ++k) {
    const Keyframe& keyframe = *world.built.keyframes[k];
    const ViwlsTestMap::Truth& truth = world.truth[k];
    worst_position = std::max(worst_position, (keyframe.G_T_I.translation() - truth.G_p_I).norm());
    worst_angle = std::max(worst_angle, AngleDegrees(keyframe.G_T_I.quaternion(), truth.G_q_I));
    // Compares elements 3 to 5 of the state vector only; the other elements are not checked.
    worst_velocity = std::max(
        worst_velocity, (keyframe.bw_v_ba.segment<3>(3) - truth.bw_v_ba.segment<3>(3)).norm());
  }
  EXPECT_LT(worst_position, 1e-3);
  EXPECT_LT(worst_angle, 0.01);
  EXPECT_LT(worst_velocity, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(LandmarkParams, ViwlsTruthTest,
                         testing::Values(kEuclidean, k3DInverseDepth, k1DInverseDepth));

}  // namespace
}  // namespace visual_inertial_optimization
