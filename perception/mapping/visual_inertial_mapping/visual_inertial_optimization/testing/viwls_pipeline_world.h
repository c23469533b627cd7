#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_VIWLS_PIPELINE_WORLD_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_VIWLS_PIPELINE_WORLD_H_

// Worlds for tests and benchmarks of whole optimisations: one trajectory of the synthetic test
// map, optionally with "phone" IMU noise and pixel noise, its landmarks triangulated by the
// back end itself at the truth, then the keyframes and landmarks perturbed.
//
//   PipelineWorld world = BuildPipelineWorld({.keyframes = 100, .points = 1200});
//   ... optimise world.map() ...
//   StateErrors errors = MeasureStateErrors(world);

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace viwls_testing {

struct PipelineWorldOptions {
  int keyframes = 20;
  double keyframe_interval = 0.1;
  int points = 300;
  bool imu_noise = false;     // "phone" white noise and bias walk, the model's sigmas set to match
  double pixel_sigma = 0.0;   // keypoint noise, pixels
  bool perturb = true;        // keyframes and landmarks as in Perturb()
  // Landmarks with fewer observations stay invalid: over short baselines their depth is barely
  // observable and from perturbed states it runs off towards infinity, where a solve never
  // settles. Optimisations of these worlds use the same value as min_landmark_observations.
  size_t min_observations = 10;
  uint32_t seed = 3;
};

struct PipelineWorld {
  ViwlsTestMap world;
  // True G_point of every landmark, by id.
  std::unordered_map<generic::UniqueId, Eigen::Vector3d, generic::UniqueIdHash> true_points;
  map_structure::Map* map() { return world.built.map.get(); }
};

PipelineWorld BuildPipelineWorld(const PipelineWorldOptions& options);

// Per keyframe (built order): position (m), orientation (deg) and velocity (m/s) errors.
struct StateErrors {
  std::vector<double> position, angle, velocity;
  double MaxPosition() const;
  double MaxAngle() const;
  double MaxVelocity() const;
};
StateErrors MeasureStateErrors(const ViwlsTestMap& world);

// Adds shifts[i] to keypoint i of the keyframe's camera (fewer shifts: the rest stay).
void ShiftKeypoints(map_structure::Keyframe* keyframe, size_t camera_index,
                    const std::vector<Eigen::Vector2d>& shifts);

// A handle on a map owned elsewhere (for the landmark associator).
std::shared_ptr<map_structure::Map> Unowned(map_structure::Map* map);

// Levenberg-Marquardt options of the back end's flags, one thread, no callbacks.
CeresConfig PlainCeresConfig();

}  // namespace viwls_testing
}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_VIWLS_PIPELINE_WORLD_H_
