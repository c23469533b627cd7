#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_MULTI_MAP_TEST_WORLD_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_MULTI_MAP_TEST_WORLD_H_

// Several maps of one synthetic world for tests of the multi-map optimisation: each map covers a
// stretch of the one trajectory and sees the same world points; map k > 0 is expressed in a frame
// turned about gravity and moved by a known amount. Cross-map keypoint constraints come from the
// world's truth (a keypoint of one map observing the landmark of the same world point in another
// map), a chosen share of them pointing at a wrong landmark.
//
//   MultiMapTestWorld world = BuildMultiMapTestWorld({});
//   const auto& ll_T_1 = world.ll_T_map[1];        // map 1 into map 0's frame, the truth

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/generic/random_generator.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/common_landmarks.h"

namespace visual_inertial_optimization {
namespace multi_map_testing {

using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// R(yaw) about z and a translation.
Transformation YawPose(double yaw, const Eigen::Vector3d& translation);

// Tests whose robust estimators draw from a fixed seed.
class FixedSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_random_generator_seed = 1;
  }
  void TearDown() override { FLAGS_random_generator_use_random_seed = true; }
};

// Within 0.2 degrees and 2 cm.
inline void ExpectNear(const Transformation& actual, const Transformation& expected,
                       const std::string& what) {
  double p_error = 0.0, theta_error = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(actual, expected, &p_error, &theta_error);
  EXPECT_LT(theta_error, 0.2 * kDegree) << what;
  EXPECT_LT(p_error, 0.02) << what;
}

struct MultiMapTestWorldOptions {
  int num_maps = 2;
  int keyframes_per_map = 8;
  double keyframe_interval = 0.3;
  // Map k starts at first_time + k * map_time_offset along the trajectory.
  double first_time = 1.0;
  double map_time_offset = 0.6;
  int num_points = 600;
  // The constraints of every wrong_every-th source landmark point at one wrong landmark (0: none);
  // 5 gives 20 %.
  int wrong_every = 5;
};

struct MultiMapTestWorld {
  std::vector<map_structure::map_testing::SyntheticMap> maps;
  // mapk_T_world, the identity for map 0.
  std::vector<Transformation, Eigen::aligned_allocator<Transformation>> map_T_world;
  // mapk into map 0's frame.
  std::vector<Transformation, Eigen::aligned_allocator<Transformation>> ll_T_map;
  TarnelMap tarnels;
  // Map k's keypoints (k >= 1) observing the landmarks of every earlier map.
  KeypointConstraints constraints;
  // Per constraint: whether it points at the landmark of its keypoint's world point.
  std::vector<bool> constraint_is_correct;

  const generic::UniqueId& MapId(int k) const { return maps[k].map->GetId(); }
};

MultiMapTestWorld BuildMultiMapTestWorld(const MultiMapTestWorldOptions& options);

// Every landmark of the map gets sigma^2 I as its covariance.
void SetLandmarkCovariances(double sigma, map_structure::Map* map);

// The constraints of `world` from map `source` to map `target` that point at the landmark of the
// same world point.
KeypointConstraints CorrectConstraints(const MultiMapTestWorld& world, int source, int target);

}  // namespace multi_map_testing
}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_MULTI_MAP_TEST_WORLD_H_
