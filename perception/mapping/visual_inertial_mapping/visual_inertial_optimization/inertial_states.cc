/*
 * Moves keyframe poses, speeds and biases from the map into flat arrays of doubles for the solver,
 * and writes the results back together with the camera and IMU calibration. MakeInertialState is
 * the single way in: the Add functions append its results to the buffers along with an
 * id-to-position index, while GetInertialStatesFromMap collects them by walking each trajectory.
 * CopyInertialStatesToMap is the way back and must undo the same quaternion conversion. States and
 * their index are filled and cleared together, since an index entry is a position in the vector.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"

#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/map_data/map_structure/map_utils.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

// The position is read before the push, so it names the element about to be added. States already
// present keep their positions; a keyframe given twice gets two states, and the index points to
// the later one.
void AppendStates(const std::vector<DPtr<Keyframe>>& keyframes,
                  std::vector<InertialState>* states, KeyframeIndex* index) {
  for (const DPtr<Keyframe>& kf : keyframes) {
    CHECK(kf.IsResident());
    const size_t position = states->size();
    states->push_back(MakeInertialState(kf));
    (*index)[kf.GetId()] = position;
  }
}

// Normalised, then negated as a whole when w < 0.
Eigen::Vector4d CanonicalQuaternion(const Eigen::Vector4d& q) {
  // q and -q are the same rotation, so the sign is free to choose: (0, 0, 0, -2) becomes (0, 0, 0,
  // -1) and then (0, 0, 0, 1).
  Eigen::Vector4d out = q.normalized();
  if (out(3) < 0.0) out = -out;
  return out;
}

}  // namespace

InertialState MakeInertialState(const DPtr<Keyframe>& keyframe) {
  CHECK(keyframe.IsResident());
  InertialState state;
  state.timestamp = keyframe->timestamp;
  state.id = keyframe.GetId();
  const Eigen::Vector4d& q = keyframe->G_T_I.quaternion();
  // Negating x, y and z inverts a unit quaternion: (0, 0, 0.6, 0.8) is stored as (0, 0, -0.6,
  // 0.8). CopyInertialStatesToMap relies on exactly this form.
  Eigen::Map<Eigen::Vector4d>(state.pose) << -q(0), -q(1), -q(2), q(3);
  // The position is copied as it is, although the rotation is inverted, so the seven pose values
  // are not the inverse transformation.
  Eigen::Map<Eigen::Vector3d>(state.pose + 4) = keyframe->G_T_I.translation();
  Eigen::Map<Eigen::Matrix<double, 9, 1>>(state.speed_and_bias) = keyframe->bw_v_ba;
  return state;
}

void AddInertialStates(const std::vector<DPtr<Keyframe>>& keyframes,
                       StateBuffers* state_buffers) {
  CHECK_NOTNULL(state_buffers);
  AppendStates(keyframes, &state_buffers->inertial_states,
               &state_buffers->keyframe_id_to_state_index);
}

void AddMarginalizeInertialStates(const std::vector<DPtr<Keyframe>>& keyframes,
                                  StateBuffers* state_buffers) {
  CHECK_NOTNULL(state_buffers);
  const auto& marginalize_inertial_states = state_buffers->marginalize_inertial_states;
  const auto& marginalize_keyframe_to_inertial_state =
      state_buffers->marginalize_keyframe_to_inertial_state;
  // Positions of a new epoch start at 0, so ClearMarginalizeInertialStates has to run between two
  // calls.
  CHECK(marginalize_inertial_states.empty() && marginalize_keyframe_to_inertial_state.empty())
      << "Add marginalize inertial states only when we already cleared the marginalize inertial "
         "states of the previous epoch.";
  AppendStates(keyframes, &state_buffers->marginalize_inertial_states,
               &state_buffers->marginalize_keyframe_to_inertial_state);
}

void ClearMarginalizeInertialStates(StateBuffers* state_buffers) {
  CHECK_NOTNULL(state_buffers);
  // Both go together; an index left behind would point into an empty vector and make the next add
  // fatal.
  state_buffers->marginalize_inertial_states.clear();
  state_buffers->marginalize_keyframe_to_inertial_state.clear();
}

void GetInertialStatesFromMap(const map_structure::Map& map,
                              bool follow_generalized_vi_constraints,
                              std::vector<InertialState>* inertial_states) {
  CHECK_NOTNULL(inertial_states);
  // Taken before anything is appended, so states the caller already had are counted: 3 present and
  // 6 keyframes give 9.
  const size_t expected_num_inertial_states = inertial_states->size() + map.GetNumKeyframes();
  std::vector<DPtr<Keyframe>> initial_keyframes;
  map_structure::GetInitialKeyframes(map, &initial_keyframes);
  for (const DPtr<Keyframe>& first_keyframe_of_trajectory : initial_keyframes) {
    CHECK(first_keyframe_of_trajectory.IsResident());
    DPtr<Keyframe> current_keyframe = first_keyframe_of_trajectory;
    // Ends at the keyframe whose outgoing link leads to no resident keyframe.
    while (current_keyframe.IsResident()) {
      inertial_states->push_back(MakeInertialState(current_keyframe));
      // A generalized link takes precedence over the IMU link of the same keyframe when following
      // is requested.
      if (follow_generalized_vi_constraints && current_keyframe->generalized_vi_constraint) {
        CHECK(current_keyframe->generalized_vi_constraint->end_keyframe .IsResident());
        current_keyframe = current_keyframe->generalized_vi_constraint->end_keyframe;
      } else {
        current_keyframe = current_keyframe->imu_constraint.end_keyframe;
      }
    }
  }
  // Catches keyframes the walk missed or met twice, for instance those jumped over by a
  // generalized link.
  CHECK_EQ(inertial_states->size(), expected_num_inertial_states);
}

void CopyInertialStatesToMap(const std::vector<InertialState>& inertial_states,
                             const KeyframeIndex& /*index*/, map_structure::Map* map) {
  CHECK_NOTNULL(map);
  for (const InertialState& inertial_state : inertial_states) {
    // The keyframe may have been removed since the state was made; such a state is dropped
    // silently.
    if (!map->HasKeyframe(inertial_state.id)) continue;
    const DPtr<Keyframe> start_keyframe_dptr = map->GetKeyframe(inertial_state.id);
    CHECK(start_keyframe_dptr.IsResident());
    Keyframe& start_keyframe = *start_keyframe_dptr;
    CHECK_EQ(start_keyframe.timestamp, inertial_state.timestamp);
    const Eigen::Map<const Eigen::Vector4d> q(inertial_state.pose);
    // Conjugating again restores the map's direction, and normalising removes drift in length. A
    // pose quaternion (0, 0, 0.6, -0.8) turns into (0, 0, -0.6, -0.8) and ends as (0, 0, 0.6,
    // 0.8).
    start_keyframe.G_T_I = geometry_toolbox::TypedTransformation<double>(
        CanonicalQuaternion(Eigen::Vector4d(-q(0), -q(1), -q(2), q(3))),
        Eigen::Map<const Eigen::Vector3d>(inertial_state.pose + 4));
    start_keyframe.bw_v_ba = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(
        inertial_state.speed_and_bias);
  }
}

void CopySensorCalibrationStatesToMap(const SensorCalibrationStates& states,
                                      map_structure::Map* map) {
  CHECK_NOTNULL(map);
  CHECK_NE(map->GetNumCameras(), 0u);
  for (auto camera_it = map->cameras().begin(); camera_it != map->cameras().end(); ++camera_it) {
    const DPtr<map_structure::Camera>& camera = camera_it->second;
    CHECK(camera.IsResident());
    // Each camera of the map needs a state; a missing one is fatal.
    const CameraCalibrationState& state =
        generic::GetValueOrDie(states.camera_states, camera_it->first);
    // Unlike the keyframe rotation, this one is stored in the map's direction and is not
    // conjugated.
    camera->I_T_C = geometry_toolbox::TypedTransformation<double>(
        CanonicalQuaternion(Eigen::Map<const Eigen::Vector4d>(state.I_q_C)),
        Eigen::Map<const Eigen::Vector3d>(state.I_p_C));
    camera->camera_model().SetParams(
        Eigen::Map<const Eigen::VectorXd>(state.intrinsics.data(), state.intrinsics.size()));
  }
  CHECK_EQ(map->GetNumImus(), 1u);
  auto imu_dptr_it = map->imus().begin();
  CHECK(imu_dptr_it->second.IsResident());
  imu_toolbox::LinearImuModel& imu = *imu_dptr_it->second;
  // Sixteen values in fixed order: four groups of three, then a quaternion at 12 to 15, which is
  // handed over without normalising.
  const double* v = states.inertial_intrinsics_state;
  imu.set_gyro_scale(Eigen::Vector3d(v[0], v[1], v[2]));
  imu.set_gyro_misalignment(Eigen::Vector3d(v[3], v[4], v[5]));
  imu.set_accel_scale(Eigen::Vector3d(v[6], v[7], v[8]));
  imu.set_accel_misalignment(Eigen::Vector3d(v[9], v[10], v[11]));
  imu.set_gyro_q_accel(Eigen::Vector4d(v[12], v[13], v[14], v[15]));
}

Eigen::Matrix<double, 16, 1> InertialStateVector(const InertialState& state) {
  Eigen::Matrix<double, 16, 1> vector;
  // Splits the pose around speed and biases, so pose[4] to pose[6] land at 13 to 15. The
  // quaternion keeps the solver's direction and sign.
  vector << Eigen::Map<const Eigen::Vector4d>(state.pose),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(state.speed_and_bias),
      Eigen::Map<const Eigen::Vector3d>(state.pose + 4);
  return vector;
}

}  // namespace visual_inertial_optimization
