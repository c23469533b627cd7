/*
 * Reserves and resets a problem's parameter memory and finds keyframe states by id. The two index
 * maps hold positions in the two state vectors, so a vector and its index must be filled and
 * emptied together. Lookup tries the active states before those to be marginalised.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"

#include "base/engine_data/geo_location.h"
#include "base/generic/map_util.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace visual_inertial_optimization {
namespace {
constexpr size_t kMarginalizeCapacity = 20;
}  // namespace

StateBuffers::StateBuffers(size_t inertial_state_capacity) {
  inertial_states.reserve(inertial_state_capacity);
  marginalize_inertial_states.reserve(kMarginalizeCapacity);
  for (auto* index : {&keyframe_id_to_state_index, &marginalize_keyframe_to_inertial_state}) {
    // Set before the reserves below, which derive their bucket count from it.
    index->max_load_factor(1.0f);
  }
  keyframe_id_to_state_index.reserve(inertial_state_capacity);
  marginalize_keyframe_to_inertial_state.reserve(kMarginalizeCapacity);
  sensor_calibration_states.max_load_factor(1.0f);
  ll_T_tarnel.max_load_factor(1.0f);
}

// Destroys the parameter arrays, so no problem may still point to them.
void StateBuffers::Clear() {
  inertial_states.clear();
  keyframe_id_to_state_index.clear();
  visual_residual_block_ids.clear();
  marginalize_inertial_states.clear();
  marginalize_keyframe_to_inertial_state.clear();
  sensor_calibration_states.clear();
  ll_T_tarnel.clear();
}

InertialState& StateBuffers::GetInertialState(const generic::UniqueId& keyframe_id) {
  auto it = keyframe_id_to_state_index.find(keyframe_id);
  if (it != keyframe_id_to_state_index.end()) return inertial_states[it->second];
  return marginalize_inertial_states[generic::GetValueOrDie(marginalize_keyframe_to_inertial_state,
                                                            keyframe_id)];
}

const InertialState& StateBuffers::GetInertialState(const generic::UniqueId& keyframe_id) const {
  // The cast is harmless because the other overload only looks up and never inserts.
  return const_cast<StateBuffers*>(this)->GetInertialState(keyframe_id);
}

}  // namespace visual_inertial_optimization
