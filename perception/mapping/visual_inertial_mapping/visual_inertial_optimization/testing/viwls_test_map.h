#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_VIWLS_TEST_MAP_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_VIWLS_TEST_MAP_H_

// Maps of the synthetic world for tests of the VIWLS problem: field-of-view cameras (the visual
// terms' models), IMU samples made with the runtime's default gravity and carrying constant
// biases, and the map placed on the equator so that its formulation uses that same g.
//
//   ViwlsTestMap world = BuildViwlsTestMap({});
//   ConvertLandmarksToInverseDepth(world.built.map.get());

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {
namespace viwls_testing {

struct ViwlsTestMapOptions {
  int num_trajectories = 2;
  int keyframes_per_trajectory = 16;  // 1.5 s at 0.1 s
  double keyframe_interval = 0.1;
  int num_points = 400;
  Eigen::Vector3d gyro_bias = Eigen::Vector3d(0.01, -0.02, 0.015);
  Eigen::Vector3d accel_bias = Eigen::Vector3d(0.05, -0.03, 0.08);
  // Landmarks with fewer observations are marked invalid: their depth is barely observable, and
  // from perturbed poses it can run off to infinity, where it stays.
  size_t min_valid_observations = 10;
  // Noise of the map's IMU model: gyroscope and accelerometer white noise and bias walk. Zeros
  // leave the model without noise values (the formulation then uses its defaults).
  Eigen::Vector4d imu_noise_sigmas = Eigen::Vector4d(1e-2, 1e-5, 1e-1, 1e-4);
};

struct ViwlsTestMap {
  map_structure::map_testing::SyntheticMap built;
  // Truth of every keyframe, by id: G_T_I and bw_v_ba as built.
  struct Truth {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector4d G_q_I;
    Eigen::Vector3d G_p_I;
    Eigen::Matrix<double, 9, 1> bw_v_ba;
  };
  std::vector<Truth, Eigen::aligned_allocator<Truth>> truth;  // in built.keyframes order
};

ViwlsTestMap BuildViwlsTestMap(const ViwlsTestMapOptions& options);

// Every landmark anchored in the camera of its earliest observation: base_frame_id,
// base_camera_index, inverse_depth_point = [x / z, y / z, 1 / z] there, is_inverse_depth.
void ConvertLandmarksToInverseDepth(map_structure::Map* map);

// Poses 5 cm and 2 deg, velocities 5 cm/s, biases +20 %, landmarks 10 cm (in the parameters of
// `landmark_param`); a first pose keeps its position and yaw (its rotation moves on its own
// manifold only). Deterministic for a seed.
void Perturb(LandmarkParam landmark_param, map_structure::Map* map, uint32_t seed = 11);

// A keyframe of `source` without landmarks or links, for another map (same id).
map_structure::DPtr<map_structure::Keyframe> BareCopy(
    const map_structure::DPtr<map_structure::Keyframe>& source);

// A random direction scaled to `norm`.
Eigen::Vector3d RandomVector(std::mt19937* random, double norm);

}  // namespace viwls_testing
}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_VIWLS_TEST_MAP_H_
