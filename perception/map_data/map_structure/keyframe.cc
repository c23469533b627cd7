/*
 * Implements the deep copy of a keyframe and the indexed access to its per-camera entries.
 * AddCamera appends an entry and returns its position, which the getters and SetCamera then take
 * as index. Entries are never removed or reordered here, so an index stays valid for the
 * keyframe's lifetime, while references from the getters can dangle after another AddCamera, since
 * the vector may reallocate.
 */
#include "perception/map_data/map_structure/keyframe.h"

#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

namespace map_structure {

Keyframe::Keyframe() = default;
Keyframe::~Keyframe() = default;

Keyframe::Keyframe(const Keyframe& other)
    : timestamp(other.timestamp),
      G_T_I(other.G_T_I),
      bw_v_ba(other.bw_v_ba),
      covariance(other.covariance),
      imu(other.imu),
      dataset_id(other.dataset_id),
      trajectory_id(other.trajectory_id),
      imu_constraint(other.imu_constraint),
      incoming_generalized_vi_constraint(other.incoming_generalized_vi_constraint),
      incoming_imu_constraint(other.incoming_imu_constraint),
      draw_imu_constraint(other.draw_imu_constraint),
      cameras_and_constraints_(other.cameras_and_constraints_) {
  // A unique_ptr cannot be copied, so the pointee is cloned; a keyframe without this constraint
  // yields a copy without one.
  if (other.generalized_vi_constraint) {
    generalized_vi_constraint =
        std::make_unique<GeneralizedVIConstraint>(*other.generalized_vi_constraint);
  }
  if (other.photometric_data) {
    photometric_data = std::make_unique<PhotometricData>(*other.photometric_data);
  }
  // Copying the shared_ptr would compile too, but both keyframes would then use one integrator
  // object.
  if (other.rs_interpolator) {
    rs_interpolator =
        std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
            *other.rs_interpolator);
  }
}

size_t Keyframe::AddCamera(const DPtr<Camera>& camera, const Eigen::Vector3d& C_gravity) {
  auto camera_and_constraint_it = cameras_and_constraints_.begin();
  for (; camera_and_constraint_it != cameras_and_constraints_.end(); ++camera_and_constraint_it) {
    if (camera_and_constraint_it->camera.GetId() == camera.GetId()) break;
  }
  // Cameras are compared by id, so a second handle with the same id is fatal even if it points to
  // another object.
  CHECK(camera_and_constraint_it == cameras_and_constraints_.end()) << ": Redundant camera.";
  CameraAndConstraints entry;
  entry.camera = camera;
  entry.C_gravity = C_gravity;
  cameras_and_constraints_.push_back(std::move(entry));
  return cameras_and_constraints_.size() - 1;
}

const DPtr<Camera>& Keyframe::GetCamera(size_t index) const {
  // With two cameras, indices 0 and 1 pass and 2 is fatal.
  CHECK_GT(cameras_and_constraints_.size(), index) << "Requesting a non-existing camera.";
  return cameras_and_constraints_[index].camera;
}

// Swaps the handle alone; gravity and observations of the entry stay, which lets the map re-point
// a keyframe to its own camera object.
void Keyframe::SetCamera(const DPtr<Camera>& camera, size_t index) {
  CHECK_GT(cameras_and_constraints_.size(), index) << "Requesting a non-existing camera.";
  cameras_and_constraints_[index].camera = camera;
}

const Eigen::Vector3d& Keyframe::GetGravity(size_t index) const {
  CHECK_GT(cameras_and_constraints_.size(), index)
      << "Requesting gravity vector for a non-existing camera.";
  return cameras_and_constraints_[index].C_gravity;
}

const VisualConstraints& Keyframe::GetVisualConstraints(size_t index) const {
  CHECK_GT(cameras_and_constraints_.size(), index)
      << "Requesting visual constraint for a non-existing camera.";
  return cameras_and_constraints_[index].visual_constraints;
}

VisualConstraints& Keyframe::GetVisualConstraints(size_t index) {
  CHECK_GT(cameras_and_constraints_.size(), index)
      << "Requesting visual constraint for a non-existing camera.";
  return cameras_and_constraints_[index].visual_constraints;
}

}  // namespace map_structure
