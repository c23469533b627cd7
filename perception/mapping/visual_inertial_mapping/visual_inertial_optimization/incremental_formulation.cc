/*
 * Grows a visual-inertial least-squares problem in steps: keyframe states with their error terms,
 * then landmarks, then fresh visual terms for landmarks whose observations changed. The landmark
 * functions share two tables keyed by landmark id, the state pointers and the visual cost
 * functions, which have to agree with the parameter blocks Ceres holds. AddNewStatesToProblem
 * comes first, and the landmark functions settle the calibration blocks again after adding terms.
 * Broken preconditions abort through CHECK instead of returning an error.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/incremental_formulation.h"

#include <ceres/problem.h>

#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::PointLandmark;

// The states from start_index on are new; the earlier ones are expected in the problem already.
// The marginalised states lie in time between the last two inertial states. With states s0 to s4,
// start_index 3 and marginalised m0 and m1, the keyframes are chained s3, m0, m1, s4, and a
// separate inertial term joins s2 to s3.
void AddNewStatesToProblem(const WlsOptions& wls_options,
                           const MapLandmarkConfig& map_landmark_config,
                           const IdSet& stationary_keyframes,
                           const DistortionTables& distortion_tables, map_structure::Map* map,
                           const IdSet& skip_landmarks, const TrajectoryPair& trajectory,
                           size_t start_index, StateBuffers* state_buffers_ptr,
                           ViwlsProblem* viwls_problem) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(viwls_problem);
  CHECK_NOTNULL(map);
  StateBuffers& buffers = *state_buffers_ptr;
  std::vector<InertialState>& inertial_states = buffers.inertial_states;
  // Guarantees at least one new state, which the size() - 1 and back() below depend on.
  CHECK_LT(start_index, inertial_states.size());
  AddInertialStateBlocks(*map, start_index, inertial_states.size() - 1, &inertial_states,
                         viwls_problem);
  // Without this guard, size() - 1 of an empty list would wrap around to a huge last index.
  if (!buffers.marginalize_inertial_states.empty()) {
    AddInertialStateBlocks(*map, 0, buffers.marginalize_inertial_states.size() - 1,
                           &buffers.marginalize_inertial_states, viwls_problem);
  }
  // The chain below begins at start_index, so the term from the last old state to the first new
  // one has to be added here. Without it no inertial term would tie the new states to the old
  // ones. The map's calibration entry must exist by now.
  if (start_index > 0) {
    SensorCalibrationStates& calibration =
        generic::GetValueOrDie(buffers.sensor_calibration_states, map->GetId());
    AddInertialErrorTerm(wls_options, *map, /*store_imu_residual_block=*/true,
                         &inertial_states[start_index - 1], &inertial_states[start_index],
                         &calibration, viwls_problem);
  }
  std::vector<generic::UniqueId> chain;
  // Stops before the last state, which is appended after the marginalised ones so that the chain
  // stays in time order.
  for (size_t i = start_index; i + 1 < inertial_states.size(); ++i) {
    chain.push_back(inertial_states[i].id);
  }
  for (const InertialState& state : buffers.marginalize_inertial_states) chain.push_back(state.id);
  chain.push_back(inertial_states.back().id);
  uint64_t num_added_visual_cost_terms = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    // The last keyframe has no successor and passes a default-constructed id instead.
    const generic::UniqueId next = i + 1 < chain.size() ? chain[i + 1] : generic::UniqueId();
    AddErrorTermsOfKeyframe(chain[i], next, trajectory, wls_options, map_landmark_config,
                            stationary_keyframes, distortion_tables, map, skip_landmarks,
                            /*store_imu_residual_block=*/true, state_buffers_ptr, viwls_problem,
                            &num_added_visual_cost_terms);
  }
  // Settled when the problem is begun; later calls with a higher start_index leave the calibration
  // settings as they are.
  if (start_index == 0) {
    SetCalibrationBlocks(wls_options, map->GetId(), state_buffers_ptr, viwls_problem);
  }
}

// Adds one visual term per observation of a landmark that has none in the problem yet. It fills
// the cost function table but not landmark_id_to_state, which is left to the callers:
// AddNewLandmarks writes the entry, and an update keeps the one it found.
void AddVisualErrorTermsOfLandmark(const WlsOptions& wls_options,
                                   const MapLandmarkConfig& map_landmark_config,
                                   const TrajectoryPair& trajectory,
                                   const DPtr<PointLandmark>& landmark,
                                   const DistortionTables& distortion_tables,
                                   bool fail_on_missing_inv_depth_base_keyframe,
                                   map_structure::Map* map, StateBuffers* state_buffers_ptr,
                                   ViwlsProblem* problem) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  double* landmark_state = GetLandmarkParameterBlock(map_landmark_config.landmark_param, landmark);
  // Terms added on top of existing ones would count the observations twice.
  CHECK(!problem->problem->HasParameterBlock(landmark_state));
  // Has to come before the operator[] below, which creates the entry.
  CHECK_EQ(problem->landmark_id_to_visual_cost_functions.count(landmark.GetId()), 0u);
  problem->landmark_id_to_visual_cost_functions[landmark.GetId()].reserve(
      landmark->incoming_visual_constraints.size());
  uint64_t num_added_visual_cost_terms = 0;
  // A copy: nothing here may change the list, but the terms must not depend on that.
  const std::vector<map_structure::ConstraintRef> observations =
      landmark->incoming_visual_constraints;
  for (const map_structure::ConstraintRef& ref : observations) {
    const DPtr<map_structure::Keyframe>& keyframe = ref.GetKeyframe();
    const generic::UniqueId& camera_id = keyframe->GetCamera(ref.GetCameraIndex()).GetId();
    // Cameras without a distortion table are allowed and pass a null pointer.
    auto table = distortion_tables.find(camera_id);
    AddVisualErrorTerm(keyframe, ref.GetCameraIndex(), ref.GetConstraintIndex(), trajectory,
                       wls_options, map_landmark_config,
                       table == distortion_tables.end() ? nullptr : table->second.get(),
                       fail_on_missing_inv_depth_base_keyframe, map, state_buffers_ptr, problem,
                       &num_added_visual_cost_terms);
  }
}

// Each id must be new to the problem, valid and sufficiently observed. An id listed twice aborts
// as well, because its first pass has already registered it.
void AddNewLandmarks(const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
                     const TrajectoryPair& trajectory, const DistortionTables& distortion_tables,
                     bool fail_on_missing_inv_depth_base_keyframe, map_structure::Map* map,
                     const std::vector<generic::UniqueId>& landmark_ids,
                     StateBuffers* state_buffers_ptr, ViwlsProblem* problem) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(problem);
  for (const generic::UniqueId& id : landmark_ids) {
    const IdMap<double*>& landmark_id_to_state = problem->landmark_id_to_state;
    CHECK_EQ(landmark_id_to_state.count(id), 0u);
    const DPtr<PointLandmark> lm = map->GetPointLandmark(id);
    CHECK(lm->is_valid);
    CHECK_GE(lm->incoming_visual_constraints.size(), map_landmark_config.min_landmark_observations);
    AddVisualErrorTermsOfLandmark(wls_options, map_landmark_config, trajectory, lm,
                                  distortion_tables, fail_on_missing_inv_depth_base_keyframe, map,
                                  state_buffers_ptr, problem);
    // From here on the landmark counts as part of the problem, and
    // UpdateVisualErrorTermsOfLandmarks rebuilds it instead of skipping it.
    problem->landmark_id_to_state[id] =
        GetLandmarkParameterBlock(map_landmark_config.landmark_param, lm);
  }
  // The first terms of a camera bring its calibration blocks in after AddNewStatesToProblem
  // settled them: hold them as the options say.
  if (!landmark_ids.empty()) {
    SetCalibrationBlocks(wls_options, map->GetId(), state_buffers_ptr, problem);
  }
}

// Rebuilds the visual terms from the current observations by removing the landmark's block and
// adding it again. Ids that are not in the problem are skipped, so the list may be wider than what
// was added.
void UpdateVisualErrorTermsOfLandmarks(const WlsOptions& wls_options,
                                       const MapLandmarkConfig& map_landmark_config,
                                       const TrajectoryPair& trajectory,
                                       const DistortionTables& distortion_tables,
                                       bool check_min_observations,
                                       bool fail_on_missing_inv_depth_base_keyframe,
                                       map_structure::Map* map,
                                       const std::vector<generic::UniqueId>& landmark_ids,
                                       StateBuffers* state_buffers_ptr, ViwlsProblem* problem_ptr) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(problem_ptr);
  for (const generic::UniqueId& id : landmark_ids) {
    auto iter = problem_ptr->landmark_id_to_state.find(id);
    if (iter == problem_ptr->landmark_id_to_state.end()) continue;
    const DPtr<PointLandmark> lm = map->GetPointLandmark(id);
    CHECK(lm->is_valid);
    // Optional, so that a caller can also rebuild a landmark that has dropped below the minimum.
    if (check_min_observations) {
      CHECK_GE(lm->incoming_visual_constraints.size(), map_landmark_config.min_landmark_observations);
    }
    double* landmark_state = GetLandmarkParameterBlock(map_landmark_config.landmark_param, lm);
    // The table entry is not rewritten below, so the stored pointer must still be the landmark's
    // block.
    CHECK_EQ(landmark_state, iter->second);
    CHECK(problem_ptr->problem->HasParameterBlock(landmark_state));
    // Ceres removes the residual blocks that depend on a parameter block along with it, so the old
    // visual terms go too. Only then are their cost functions deleted, when no residual block
    // refers to them. Both steps must precede the re-adding, which aborts if it finds the block or
    // the table entry still there.
    problem_ptr->problem->RemoveParameterBlock(landmark_state);
    problem_ptr->DeleteVisualCostFunctions(id);
    AddVisualErrorTermsOfLandmark(wls_options, map_landmark_config, trajectory, lm,
                                  distortion_tables, fail_on_missing_inv_depth_base_keyframe, map,
                                  state_buffers_ptr, problem_ptr);
  }
  // The current observations may include a camera that had no terms before, whose calibration
  // blocks then enter unsettled. An empty list adds no terms and needs no settling.
  if (!landmark_ids.empty()) {
    SetCalibrationBlocks(wls_options, map->GetId(), state_buffers_ptr, problem_ptr);
  }
}

}  // namespace visual_inertial_optimization
