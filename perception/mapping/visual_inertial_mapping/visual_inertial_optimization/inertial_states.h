#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_INERTIAL_STATES_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_INERTIAL_STATES_H_

// Keyframe states and calibration between the map and the state buffers.
//
//   keyframe G_T_I rotation (x, y, z, w)  ->  solver I_q_G = (-x, -y, -z, w)
//   solver I_q_G                          ->  G_T_I rotation: conjugated, normalised, w >= 0
//
// The 16-vector of a state (InertialStateVector): quaternion (4), speed and biases (9),
// position (3).

#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"

namespace visual_inertial_optimization {

using KeyframeIndex = IdMap<size_t>;

InertialState MakeInertialState(const map_structure::DPtr<map_structure::Keyframe>& keyframe);

void AddInertialStates(const std::vector<map_structure::DPtr<map_structure::Keyframe>>& keyframes,
                       StateBuffers* state_buffers);
// Only when the marginalisation states are empty (fatal otherwise).
void AddMarginalizeInertialStates(
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& keyframes,
    StateBuffers* state_buffers);
void ClearMarginalizeInertialStates(StateBuffers* state_buffers);

// Appends the states of every keyframe, trajectory by trajectory, each from its initial keyframe
// along IMU links (generalized VI links where present, when asked to follow them).
void GetInertialStatesFromMap(const map_structure::Map& map,
                              bool follow_generalized_vi_constraints,
                              std::vector<InertialState>* inertial_states);

// Writes pose and speed/bias back into the keyframes still in the map; a state whose time differs
// from its keyframe's is fatal. `index` is not used.
void CopyInertialStatesToMap(const std::vector<InertialState>& inertial_states,
                             const KeyframeIndex& index, map_structure::Map* map);

// I_T_C (from I_q_C as stored, normalised, w >= 0; I_p_C) and the model parameters of every
// camera, and the five intrinsics of the map's single IMU.
void CopySensorCalibrationStatesToMap(const SensorCalibrationStates& states,
                                      map_structure::Map* map);

Eigen::Matrix<double, 16, 1> InertialStateVector(const InertialState& state);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_INERTIAL_STATES_H_
