#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_TESTING_MAP_TESTING_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_TESTING_MAP_TESTING_H_

// Test support for code working on maps: an invariant checker and a map of the synthetic world.
//
//   map_testing::SyntheticMap built = map_testing::BuildSyntheticMap({});
//   std::string error;
//   EXPECT_TRUE(map_testing::CheckMapConsistency(*built.map, &error)) << error;

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/map_data/map_structure/map.h"

namespace map_structure {
namespace map_testing {

// True when the map keeps its invariants: handles resident with key = id, keyframe cameras and
// IMUs the map's own, observations recorded both ways, IMU and generalized VI links both ways,
// and no landmark without observations unless it comes from a summary map. Otherwise false with
// the first violation in `error`.
bool CheckMapConsistency(const Map& map, std::string* error);

struct SyntheticMapOptions {
  // Keyframes at first_time + k * keyframe_interval (seconds along the synthetic trajectory).
  double first_time = 1.0;
  double keyframe_interval = 0.5;
  int num_keyframes = 5;
  int num_points = 1000;
  uint32_t seed = 7;
  // The world points lie on a shell around the trajectory at this time; negative: the middle of
  // the stretch. Maps built with the same seed and time share their world points (a keypoint's
  // feature id is its world point's index).
  double points_center_time = -1.0;
  double imu_rate_hz = 200.0;
  // Specific force of the samples: gravity along -z of the world, m/s^2.
  double gravity = 9.81;
  // Field-of-view models ("calibu_fu_fv_u0_v0_w", w = 0.9) instead of pinholes.
  bool field_of_view_cameras = false;
  // With n > 0, no IMU link between keyframes n k - 1 and n k: trajectories of n keyframes.
  int keyframes_per_trajectory = 0;
  // The frame the map is expressed in, relative to the synthetic world: map_T_world.
  geometry_toolbox::TypedTransformation<double> map_T_world;
};

struct SyntheticMap {
  std::shared_ptr<Map> map;
  // In time order.
  std::vector<DPtr<Keyframe>> keyframes;
  std::vector<DPtr<Camera>> cameras;
  DPtr<imu_toolbox::LinearImuModel> imu;
};

// Ground-truth keyframes with two pinhole cameras (non-identity I_T_C) chained by the
// trajectory's exact IMU samples (each constraint covers both its end times), world points with
// their projections as observations (weights 1.0; only points seen twice or more become
// landmarks). Ids are drawn with a fixed seed.
SyntheticMap BuildSyntheticMap(const SyntheticMapOptions& options);

// The two cameras' extrinsics used by the builder.
geometry_toolbox::TypedTransformation<double> SyntheticI_T_C(int camera_index);

}  // namespace map_testing
}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_TESTING_MAP_TESTING_H_
