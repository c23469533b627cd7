#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

#include "replay/synthetic/generator.h"

namespace visual_inertial_optimization {
namespace viwls_testing {

ViwlsTestMap BuildViwlsTestMap(const ViwlsTestMapOptions& options) {
  map_structure::map_testing::SyntheticMapOptions map_options;
  map_options.num_keyframes = options.num_trajectories * options.keyframes_per_trajectory;
  map_options.keyframes_per_trajectory = options.keyframes_per_trajectory;
  map_options.keyframe_interval = options.keyframe_interval;
  map_options.num_points = options.num_points;
  map_options.gravity = replay::DefaultGravity();
  map_options.field_of_view_cameras = true;
  ViwlsTestMap out;
  out.built = map_structure::map_testing::BuildSyntheticMap(map_options);
  map_structure::Map& map = *out.built.map;
  map.SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(6378137.0, 0.0, 0.0)));
  *out.built.imu->mutable_noise_terms() = options.imu_noise_sigmas;
  for (const auto& landmark : map.point_landmarks()) {
    landmark->is_valid =
        landmark->incoming_visual_constraints.size() >= options.min_valid_observations;
  }
  for (const auto& keyframe : out.built.keyframes) {
    keyframe->bw_v_ba.head<3>() = options.gyro_bias;
    keyframe->bw_v_ba.tail<3>() = options.accel_bias;
    for (auto& sample : keyframe->imu_constraint.imu_measurements) {
      sample.gyro.measurement += options.gyro_bias;
      sample.accel.measurement += options.accel_bias;
    }
    out.truth.push_back(
        {keyframe->G_T_I.quaternion(), keyframe->G_T_I.translation(), keyframe->bw_v_ba});
  }
  return out;
}

void ConvertLandmarksToInverseDepth(map_structure::Map* map) {
  for (const auto& landmark : map->point_landmarks()) {
    const map_structure::ConstraintRef* base = nullptr;
    for (const auto& ref : landmark->incoming_visual_constraints) {
      if (base == nullptr || ref.GetKeyframe()->timestamp < base->GetKeyframe()->timestamp) {
        base = &ref;
      }
    }
    const auto& keyframe = base->GetKeyframe();
    const auto G_T_C = keyframe->G_T_I * keyframe->GetCamera(base->GetCameraIndex())->I_T_C;
    const Eigen::Vector3d C_p = G_T_C.Inverse() * landmark->G_point;
    landmark->base_frame_id = engine_data::KeyframeId(keyframe.GetId());
    landmark->base_camera_index = static_cast<int64_t>(base->GetCameraIndex());
    landmark->inverse_depth_point = Eigen::Vector3d(C_p(0) / C_p(2), C_p(1) / C_p(2), 1.0 / C_p(2));
    landmark->is_inverse_depth = true;
  }
}

}  // namespace viwls_testing
}  // namespace visual_inertial_optimization
