/*
 * Tests solved landmarks against their own observations and marks those that no longer fit as
 * invalid. For an observation, the keyframe's pose is put into the solver's form, moved to the
 * keypoint's row time if the camera has a readout time, and used to project the landmark to a
 * pixel, which is compared with the keypoint. The first observation also carries the depth test. A
 * landmark is left at its first failure, so a run lists its id at most once.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_outlier_rejection.h"

#include <cmath>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/map_util.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

DECLARE_double(VIWLS_keypoint_pixel_sigma);

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

namespace {

// The keyframe midway through the readout is the middle row.
constexpr double kRowTimeOffset = -0.5;

// The rotation takes global vectors to the IMU frame, while the position is the IMU's in the
// global frame. A point therefore maps as R(I_q_G) * (G_point - G_p_I).
struct SolverPose {
  Eigen::Vector4d I_q_G;
  Eigen::Vector3d G_p_I;
};

SolverPose KeyframeSolverPose(const Keyframe& keyframe) {
  const Eigen::Vector4d& G_q_I = keyframe.G_T_I.quaternion();
  // Quaternions are stored x, y, z, w; negating the vector part of a unit quaternion inverts the
  // rotation.
  return {Eigen::Vector4d(-G_q_I(0), -G_q_I(1), -G_q_I(2), G_q_I(3)),
          keyframe.G_T_I.translation()};
}

Eigen::Vector4d Conjugate(const Eigen::Vector4d& q) { return Eigen::Vector4d(-q(0), -q(1), -q(2), q(3)); }

}  // namespace

// Writes q1 as a 4x4 matrix that multiplies q2. Neither input has to be of unit length, but a zero
// quaternion would divide by zero.
Eigen::Vector4d NormalizedJplQuaternionProduct(const Eigen::Vector4d& q1,
                                               const Eigen::Vector4d& q2) {
  Eigen::Matrix3d skew;
  skew << 0.0, -q1(2), q1(1), q1(2), 0.0, -q1(0), -q1(1), q1(0), 0.0;
  Eigen::Matrix4d L;
  // The minus before the skew matrix is what makes this the JPL product, in which quaternions
  // compose in the same order as rotation matrices.
  L.topLeftCorner<3, 3>() = q1(3) * Eigen::Matrix3d::Identity() - skew;
  L.topRightCorner<3, 1>() = q1.head<3>();
  L.bottomLeftCorner<1, 3>() = -q1.head<3>().transpose();
  L(3, 3) = q1(3);
  Eigen::Vector4d q = L * q2;
  q /= std::sqrt(q.squaredNorm());
  // q and -q are the same rotation, so the sign is free to choose: (0, 0, 0, -2) times (0, 0, 0,
  // 3) normalises to w = -1 and is returned with w = 1.
  if (q(3) < 0.0) q = -q;
  return q;
}

void RejectLandmarkOutliers(const MapLandmarkConfig& map_landmark_config,
                            const CameraStates& camera_states,
                            const DistortionTables& distortion_tables, map_structure::Map* map,
                            std::vector<generic::UniqueId>* new_invalid_landmark_ids) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(new_invalid_landmark_ids);
  const double sigma = FLAGS_VIWLS_keypoint_pixel_sigma;
  const double min_depth = map_landmark_config.min_depth_of_pointlandmark_from_image_plane;
  const double max_depth = map_landmark_config.max_depth_of_pointlandmark_from_image_plane;

  for (const DPtr<PointLandmark>& landmark : map->point_landmarks()) {
    // Skipped landmarks keep their flag and are not listed, so the output names newly invalid ones
    // only.
    if (!landmark->is_valid ||
        landmark->incoming_visual_constraints.size() <
            map_landmark_config.min_landmark_observations) {
      continue;
    }
    // Reached only with a minimum of 0; a larger minimum has already skipped a landmark without
    // observations.
    if (landmark->incoming_visual_constraints.empty()) {
      landmark->is_valid = false;
      new_invalid_landmark_ids->push_back(landmark.GetId());
      continue;
    }
    bool first_observation = true;
    for (const map_structure::ConstraintRef& observation : landmark->incoming_visual_constraints) {
      const DPtr<Keyframe>& keyframe = observation.GetKeyframe();
      const size_t camera_index = observation.GetCameraIndex();
      const size_t constraint_index = observation.GetConstraintIndex();
      CHECK(constraint_index < keyframe->GetVisualConstraints(camera_index).Size());
      const map_structure::VisualConstraints& constraints =
          keyframe->GetVisualConstraints(camera_index);
      const Eigen::Vector2d keypoint =
          constraints.GetKeypoint(constraint_index).head<2>().cast<double>();
      const double sigma_weight = constraints.GetSigmaWeight(constraint_index);
      const DPtr<map_structure::Camera>& camera = keyframe->GetCamera(camera_index);
      const CameraCalibrationState& calibration =
          generic::GetValueOrDie(camera_states, camera.GetId());
      const Eigen::Vector4d I_q_C(calibration.I_q_C);
      const Eigen::Vector3d I_p_C(calibration.I_p_C);

      // A local copy: the row correction below does not touch the keyframe's pose.
      SolverPose pose = KeyframeSolverPose(*keyframe);
      const double readout_time = camera->camera_model().shutter_readout_time();
      const bool rolling_shutter = readout_time > 0.0;
      if (rolling_shutter) {
        const auto& integrator = keyframe->rs_interpolator;
        // A keyframe seen by a camera with a readout time must have its integrator built
        // beforehand, or the process aborts here.
        CHECK_NOTNULL(integrator.get());
        const double t = keyframe->timestamp;
        // With a 0.03 s readout and 480 rows, row 0 gives t - 0.015, row 240 gives t and row 480
        // gives t + 0.015.
        const double row_time =
            t + readout_time * (keypoint.y() / camera->image_height() + kRowTimeOffset);
        const rolling_shutter_pose_integrator::Pose at_keyframe = integrator->GetPoseAtTime(t);
        const rolling_shutter_pose_integrator::Pose at_row = integrator->GetPoseAtTime(row_time);
        // The motion from the keyframe's time to the row's, applied to the solved pose.
        const Eigen::Vector4d row_q_keyframe = NormalizedJplQuaternionProduct(
            at_row.head<4>(), Conjugate(at_keyframe.head<4>()));
        // Only the change between the two integrator poses is used, so the solved pose stays the
        // anchor.
        pose.I_q_G = NormalizedJplQuaternionProduct(row_q_keyframe, pose.I_q_G);
        pose.G_p_I += at_row.tail<3>() - at_keyframe.tail<3>();
      }

      if (first_observation) {
        first_observation = false;
        bool valid;
        if (landmark->is_inverse_depth) {
          const double rho = landmark->inverse_depth_point(2);
          // Inverse depth swaps the limits: a window of 0.5 to 50 becomes 0.02 < rho < 2. Both
          // ends are excluded.
          valid = rho > 1.0 / max_depth && rho < 1.0 / min_depth;
        } else {
          const Eigen::Vector3d I_p = geometry_toolbox::QuaternionToRotationMatrix(pose.I_q_G) *
                                      (landmark->G_point - pose.G_p_I);
          const double depth =
              (geometry_toolbox::QuaternionToRotationMatrix(I_q_C).transpose() * (I_p - I_p_C))(2);
          valid = depth > min_depth && depth < max_depth;
        }
        landmark->is_valid = valid;
        if (!valid) {
          new_invalid_landmark_ids->push_back(landmark.GetId());
          break;
        }
      }

      Eigen::Vector2d normalized;
      if (landmark->is_inverse_depth) {
        const DPtr<Keyframe> base_keyframe = map->GetKeyframe(landmark->base_frame_id);
        const size_t base_camera_index = static_cast<size_t>(landmark->base_camera_index);
        const DPtr<map_structure::Camera>& base_camera = base_keyframe->GetCamera(base_camera_index);
        const CameraCalibrationState& base_calibration =
            generic::GetValueOrDie(camera_states, base_camera.GetId());
        const SolverPose base_pose = KeyframeSolverPose(*base_keyframe);
        const Eigen::Vector3d& l = landmark->inverse_depth_point;
        // With a rolling shutter, pose has moved to the row's time and differs from base_pose even
        // within the base keyframe.
        const bool same_state = base_keyframe.GetId() == keyframe.GetId() && !rolling_shutter;
        const bool same_camera = base_camera.GetId() == camera.GetId();
        // The fourth coordinate scales the point: (0.1, 0.2, 1, 0.5) stands for (0.2, 0.4, 2) in
        // the base camera.
        normalized = landmark_toolbox::ProjectLandmarkWithJacobians(
            {pose.I_q_G, pose.G_p_I}, {I_q_C, I_p_C}, Eigen::Vector4d(l(0), l(1), 1.0, l(2)),
            {base_pose.I_q_G, base_pose.G_p_I},
            {Eigen::Vector4d(base_calibration.I_q_C), Eigen::Vector3d(base_calibration.I_p_C)},
            same_state, same_camera);
      } else {
        normalized = landmark_toolbox::ProjectGlobalLandmark({pose.I_q_G, pose.G_p_I},
                                                             {I_q_C, I_p_C}, landmark->G_point);
      }
      Eigen::Vector2d pixel;
      const auto table = distortion_tables.find(camera.GetId());
      // Tables are optional; a missing or null entry falls back to the distortion model with the
      // calibration's intrinsics.
      if (table != distortion_tables.end() && table->second != nullptr) {
        table->second->Distort(normalized, &pixel);
      } else {
        pixel = projection_toolbox::DistortNormalizedPoint(
            normalized, Eigen::Map<const Eigen::VectorXd>(
                            calibration.intrinsics.data(),
                            static_cast<Eigen::Index>(calibration.intrinsics.size())));
      }
      const double weighted_sigma = sigma_weight * sigma;
      // Squares avoid a root, and 9 is 3 squared. A sigma of 1 with weight 2 gives a limit of 6
      // px, and an error of exactly 6 px is rejected.
      if ((keypoint - pixel).squaredNorm() >= 9.0 * weighted_sigma * weighted_sigma) {
        landmark->is_valid = false;
        new_invalid_landmark_ids->push_back(landmark.GetId());
        break;
      }
    }
  }
}

}  // namespace visual_inertial_optimization
