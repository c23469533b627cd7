// End to end on the synthetic world: a formulated map, solved from perturbed states, returns to
// the truth.

#include <algorithm>
#include <random>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"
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

double AngleDegrees(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return 2.0 * std::acos(std::min(1.0, std::abs(a.dot(b)))) * 180.0 / M_PI;
}

Eigen::Vector3d RandomVector(std::mt19937* random, double norm) {
  std::normal_distribution<double> normal;
  Eigen::Vector3d v(normal(*random), normal(*random), normal(*random));
  return v.normalized() * norm;
}

// Poses 5 cm and 2 deg, velocities 5 cm/s, biases +20 %, landmarks 10 cm; a first pose keeps
// its position and yaw (its rotation moves on its own manifold only).
void Perturb(LandmarkParam landmark_param, map_structure::Map* map) {
  std::mt19937 random(11);
  for (const auto& [id, keyframe] : map->keyframes()) {
    const bool first = !keyframe->incoming_imu_constraint.IsResident();
    const Eigen::Vector4d& G_q_I = keyframe->G_T_I.quaternion();
    Eigen::Vector4d I_q_G(-G_q_I(0), -G_q_I(1), -G_q_I(2), G_q_I(3)), perturbed;
    Eigen::Vector3d p = keyframe->G_T_I.translation();
    if (first) {
      const double tilt[2] = {0.02, -0.025};
      bundle_error_terms::FirstStateJPLQuaternionParameterization().Plus(I_q_G.data(), tilt,
                                                                         perturbed.data());
    } else {
      const Eigen::Vector3d axis_angle = RandomVector(&random, 2.0 * M_PI / 180.0);
      perturbed = geometry_toolbox::QuaternionMultiplication(
          geometry_toolbox::AngleAxisToQuaternion(
              Eigen::Vector4d(axis_angle.normalized()(0), axis_angle.normalized()(1),
                              axis_angle.normalized()(2), axis_angle.norm())),
          I_q_G);
      p += RandomVector(&random, 0.05);
    }
    keyframe->G_T_I = geometry_toolbox::TypedTransformation<double>(
        Eigen::Vector4d(-perturbed(0), -perturbed(1), -perturbed(2), perturbed(3)), p);
    keyframe->bw_v_ba.segment<3>(3) += RandomVector(&random, 0.05);
    keyframe->bw_v_ba.head<3>() *= 1.2;
    keyframe->bw_v_ba.tail<3>() *= 1.2;
  }
  for (const auto& landmark : map->point_landmarks()) {
    switch (landmark_param) {
      case kEuclidean:
        landmark->G_point += RandomVector(&random, 0.1);
        break;
      case k3DInverseDepth: {
        const Eigen::Vector3d& l = landmark->inverse_depth_point;
        const Eigen::Vector3d C_p =
            Eigen::Vector3d(l(0), l(1), 1.0) / l(2) + RandomVector(&random, 0.1);
        landmark->inverse_depth_point = Eigen::Vector3d(C_p(0) / C_p(2), C_p(1) / C_p(2), 1.0 / C_p(2));
        break;
      }
      case k1DInverseDepth: {
        const double depth = 1.0 / landmark->inverse_depth_point(2);
        landmark->inverse_depth_point(2) = 1.0 / (depth + (random() % 2 ? 0.1 : -0.1));
        break;
      }
    }
  }
}

class ViwlsTruthTest : public testing::TestWithParam<LandmarkParam> {};

TEST_P(ViwlsTruthTest, FormulatedMapSolvesBackToTruth) {
  const LandmarkParam landmark_param = GetParam();
  ViwlsTestMap world = BuildViwlsTestMap({});
  map_structure::Map* map = world.built.map.get();
  if (landmark_param != kEuclidean) viwls_testing::ConvertLandmarksToInverseDepth(map);
  Perturb(landmark_param, map);

  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  landmark_config.landmark_param = landmark_param;
  StateBuffers buffers;
  ViwlsProblem problem;
  FormulateViwlsProblem(wls_options, landmark_config, {}, {}, map, &buffers, &problem);
  ASSERT_EQ(buffers.inertial_states.size(), 32u);

  ceres::Solver::Options options;
  SetCeresOptionsFromFlags(&options);
  options.num_threads = 1;
  ceres::Solver::Summary summary;
  ceres::Solve(options, problem.problem.get(), &summary);
  ASSERT_TRUE(summary.termination_type == ceres::CONVERGENCE) << summary.FullReport();
  CopyInertialStatesToMap(buffers.inertial_states, buffers.keyframe_id_to_state_index, map);

  double worst_position = 0, worst_angle = 0, worst_velocity = 0;
  for (size_t k = 0; k < world.built.keyframes.size(); ++k) {
    const Keyframe& keyframe = *world.built.keyframes[k];
    const ViwlsTestMap::Truth& truth = world.truth[k];
    worst_position = std::max(worst_position, (keyframe.G_T_I.translation() - truth.G_p_I).norm());
    worst_angle = std::max(worst_angle, AngleDegrees(keyframe.G_T_I.quaternion(), truth.G_q_I));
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
