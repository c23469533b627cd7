/*
 * Turns the generic synthetic map into one with biased IMU samples and a matching truth record,
 * and offers ways to move it away from that truth. The keyframe biases and the samples receive the
 * same constants before the truth is copied, so the recorded states agree with the measurements.
 * Conversion to inverse depth reads the current poses and G_point, so it belongs before a
 * perturbation in inverse-depth parameters, which edits the converted values.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

#include "base/geometry_toolbox/quaternion.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"
#include "testing/synthetic/generator.h"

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
  // No rotation and an offset of the equatorial radius along x, which is latitude and longitude
  // zero in ECEF.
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
    // The samples get the same biases as the keyframe, so subtracting the keyframe's bias gives
    // back the values as built.
    for (auto& sample : keyframe->imu_constraint.imu_measurements) {
      sample.gyro.measurement += options.gyro_bias;
      sample.accel.measurement += options.accel_bias;
    }
    out.truth.push_back(
        {keyframe->G_T_I.quaternion(), keyframe->G_T_I.translation(), keyframe->bw_v_ba});
  }
  return out;
}

// Each landmark needs at least one observation, because the anchor is picked from them. G_point is
// read and left as it is.
void ConvertLandmarksToInverseDepth(map_structure::Map* map) {
  for (const auto& landmark : map->point_landmarks()) {
    const map_structure::ConstraintRef* base = nullptr;
    for (const auto& ref : landmark->incoming_visual_constraints) {
      // The strict comparison keeps the first listed observation when timestamps tie, as they do
      // for two cameras of one keyframe.
      if (base == nullptr || ref.GetKeyframe()->timestamp < base->GetKeyframe()->timestamp) {
        base = &ref;
      }
    }
    const auto& keyframe = base->GetKeyframe();
    const auto G_T_C = keyframe->G_T_I * keyframe->GetCamera(base->GetCameraIndex())->I_T_C;
    const Eigen::Vector3d C_p = G_T_C.Inverse() * landmark->G_point;
    landmark->base_frame_id = engine_data::KeyframeId(keyframe.GetId());
    landmark->base_camera_index = static_cast<int64_t>(base->GetCameraIndex());
    // A point at (1, 2, 4) in the anchor camera becomes (0.25, 0.5, 0.25).
    landmark->inverse_depth_point = Eigen::Vector3d(C_p(0) / C_p(2), C_p(1) / C_p(2), 1.0 / C_p(2));
    landmark->is_inverse_depth = true;
  }
}

map_structure::DPtr<map_structure::Keyframe> BareCopy(
    const map_structure::DPtr<map_structure::Keyframe>& source) {
  auto keyframe = std::make_shared<map_structure::Keyframe>();
  keyframe->timestamp = source->timestamp;
  keyframe->G_T_I = source->G_T_I;
  keyframe->bw_v_ba = source->bw_v_ba;
  // Built from the id alone, so the handle does not carry the source's IMU object along; the
  // cameras below are treated alike.
  keyframe->imu = map_structure::DPtr<imu_toolbox::LinearImuModel>(source->imu.GetId());
  keyframe->dataset_id = source->dataset_id;
  for (size_t c = 0; c < source->GetNumCameras(); ++c) {
    keyframe->AddCamera(map_structure::DPtr<map_structure::Camera>(source->GetCamera(c).GetId()),
                        source->GetGravity(c));
    const map_structure::VisualConstraints& table = source->GetVisualConstraints(c);
    // Empty landmark handles, one per keypoint, keep the table's columns the same length.
    keyframe->GetVisualConstraints(c) = map_structure::VisualConstraints(
        table.keypoints(), table.descriptors(), table.feature_ids(),
        std::vector<map_structure::DPtr<map_structure::PointLandmark>>(table.Size()), table.sigma_weights());
  }
  return map_structure::DPtr<map_structure::Keyframe>(source.GetId(), keyframe);
}

Eigen::Vector3d RandomVector(std::mt19937* random, double norm) {
  // Three independent normal draws have no preferred direction, so the normalised vector is
  // uniform over the sphere.
  std::normal_distribution<double> normal;
  Eigen::Vector3d v(normal(*random), normal(*random), normal(*random));
  return v.normalized() * norm;
}

void Perturb(LandmarkParam landmark_param, map_structure::Map* map, uint32_t seed) {
  std::mt19937 random(seed);
  for (const auto& [id, keyframe] : map->keyframes()) {
    // A keyframe without an incoming IMU constraint starts a trajectory; its tilt is fixed rather
    // than drawn.
    const bool first = !keyframe->incoming_imu_constraint.IsResident();
    const Eigen::Vector4d& G_q_I = keyframe->G_T_I.quaternion();
    // Negating the vector part inverts a unit quaternion. The perturbation acts on I_q_G, and the
    // result is inverted back when the pose is stored.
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
              Eigen::Vector4d(axis_angle.norm(), axis_angle(0), axis_angle(1), axis_angle(2))),
          I_q_G);
      p += RandomVector(&random, 0.05);
    }
    keyframe->G_T_I = geometry_toolbox::TypedTransformation<double>(
        Eigen::Vector4d(-perturbed(0), -perturbed(1), -perturbed(2), perturbed(3)), p);
    keyframe->bw_v_ba.segment<3>(3) += RandomVector(&random, 0.05);
    // Scaling leaves a zero bias at zero; 0.01 becomes 0.012.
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
        // The shift is made in metres in the anchor camera's frame, so the parameters are decoded
        // first, (0.25, 0.5, 0.25) to (1, 2, 4), and encoded again afterwards.
        const Eigen::Vector3d C_p =
            Eigen::Vector3d(l(0), l(1), 1.0) / l(2) + RandomVector(&random, 0.1);
        landmark->inverse_depth_point = Eigen::Vector3d(C_p(0) / C_p(2), C_p(1) / C_p(2), 1.0 / C_p(2));
        break;
      }
      case k1DInverseDepth: {
        const double depth = 1.0 / landmark->inverse_depth_point(2);
        // The lowest random bit picks the sign: rho 0.25 is depth 4, which becomes 4.1 or 3.9, so
        // rho 0.244 or 0.256. The ray stays as it was.
        landmark->inverse_depth_point(2) = 1.0 / (depth + (random() % 2 ? 0.1 : -0.1));
        break;
      }
    }
  }
}

}  // namespace viwls_testing
}  // namespace visual_inertial_optimization
