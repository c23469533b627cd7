/*
 * Builds the Ceres problem that estimates keyframe poses, speeds, biases and calibration from
 * camera and inertial data. The state buffers are filled from the map first; then each trajectory
 * registers its states as parameter blocks and adds the error terms that tie them together, and
 * marginal constraints follow in marginalized mode. Calibration blocks are handled last, because
 * they enter the problem only through those terms. Ceres keeps the raw pointers it is given, so
 * the state buffers and the map's landmarks must stay in place for as long as the problem is used.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"

#include <ceres/problem.h>

#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/map_data/map_structure/map_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/linearized_constraint_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/prior_error_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;

void FormulateViwlsProblem(const WlsOptions& wls_options,
                           const MapLandmarkConfig& map_landmark_config,
                           const IdSet& stationary_keyframes,
                           const DistortionTables& distortion_tables, map_structure::Map* map,
                           StateBuffers* state_buffers_ptr, ViwlsProblem* problem) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(map);
  // Needed because PrepareStateBuffers adds to whatever the buffers hold; without it, states of an
  // earlier run would be carried into this problem.
  state_buffers_ptr->Clear();
  PrepareStateBuffers(wls_options.viwls_problem_type, *map, state_buffers_ptr);
  AddStatesAndErrorTerms(wls_options, map_landmark_config, stationary_keyframes,
                         distortion_tables, map, state_buffers_ptr, problem);
}

void PrepareStateBuffers(ViwlsProblemType problem_type, const map_structure::Map& map,
                         StateBuffers* state_buffers) {
  CHECK_NOTNULL(state_buffers);
  StateBuffers& state_buffer = *state_buffers;
  AddSensorCalibrationStates(map, &state_buffer);
  // Counts the states already present as well, so that several maps can be prepared into the same
  // buffers. With 120 states stored and 30 keyframes in this map, 150 are expected, and the check
  // further down holds the extraction to that number.
  const size_t num_inertial_states = state_buffer.inertial_states.size() + map.GetNumKeyframes();
  // Growing the vector may move the states, so pointers to their poses should be taken only after
  // all maps are prepared.
  state_buffer.inertial_states.reserve(num_inertial_states);
  state_buffer.keyframe_id_to_state_index.reserve(num_inertial_states);
  if (map.GetLocalizationSummaryMap() != nullptr) {
    LOG(WARNING) << "Not adding any keyframe error terms for the localization "
                 << "summary map.";
  } else {
    GetInertialStatesFromMap(map, problem_type == kMarginalizedViwls,
                             &state_buffer.inertial_states);
    CHECK_EQ(num_inertial_states, state_buffer.inertial_states.size());
    // Runs over all states, not just the new ones. Existing states keep their positions, so their
    // entries are rewritten with the same index.
    for (size_t i = 0; i < num_inertial_states; ++i) {
      state_buffer.keyframe_id_to_state_index[state_buffer.inertial_states[i].id] = i;
    }
  }
  // Also catches an id that occurs twice: states with ids A, B, A would leave three states but
  // only two index entries. For a localization summary map neither container has grown.
  CHECK_EQ(state_buffer.inertial_states.size(), state_buffer.keyframe_id_to_state_index.size());
}

void AddStatesAndErrorTerms(const WlsOptions& wls_options,
                            const MapLandmarkConfig& map_landmark_config,
                            const IdSet& stationary_keyframes,
                            const DistortionTables& distortion_tables, map_structure::Map* map_ptr,
                            StateBuffers* state_buffers_ptr, ViwlsProblem* problem) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(map_ptr);
  map_structure::Map& map = *map_ptr;
  uint64_t num_added_visual_cost_terms = 0;
  // Comes first so that the pose and speed blocks exist, with their manifolds, before marginal
  // constraints refer to them.
  AddTrajectoryStatesAndErrorTerms(wls_options, map_landmark_config, stationary_keyframes,
                                   distortion_tables, &map,
                                   /*skip_single_keyframe_trajectories=*/false, state_buffers_ptr,
                                   problem, &num_added_visual_cost_terms);
  if (wls_options.viwls_problem_type == kMarginalizedViwls) {
    for (const auto& constraint : map.GetMarginalConstraints().constraints()) {
      // Both keyframes must still be in the map, since the error term needs a state for each of
      // them.
      CHECK(map.HasKeyframe(constraint->start_keyframe.GetId()) && map.HasKeyframe(constraint->end_keyframe.GetId()))
          << "Marginalization of keyframes involving LandmarkKeyframePairConstraint is not "
             "supported.";
      AddMarginalLandmarkKeyframePairErrorTerm(state_buffers_ptr, problem->problem.get(),
                                               constraint);
    }
  }
  // Has to stay last. It fixes only blocks the problem already contains, so a calibration block
  // brought in by a later error term would remain free.
  SetCalibrationBlocks(wls_options, map.GetId(), state_buffers_ptr, problem);
}

void AddTrajectoryStatesAndErrorTerms(const WlsOptions& wls_options,
                                      const MapLandmarkConfig& map_landmark_config,
                                      const IdSet& stationary_keyframes,
                                      const DistortionTables& distortion_tables,
                                      map_structure::Map* map_ptr,
                                      bool skip_single_keyframe_trajectories,
                                      StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                                      uint64_t* num_added_visual_cost_terms) {
  CHECK_NOTNULL(map_ptr);
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  StateBuffers& buffers = *state_buffers_ptr;
  std::vector<TrajectoryPair> trajectories;
  map_structure::GetTrajectoryKeyframeIds(*map_ptr, &trajectories);
  const IdSet skip_landmarks;
  std::vector<InertialState>& inertial_states = buffers.inertial_states;
  for (const TrajectoryPair& trajectory : trajectories) {
    // A trajectory is handled as the index range from its first to its last keyframe. This relies
    // on inertial_states holding the keyframes of a trajectory side by side and in time order;
    // AddInertialErrorTerm stops if two neighbours are not in increasing time.
    const size_t first = generic::GetValueOrDie(buffers.keyframe_id_to_state_index, trajectory.first);
    const size_t last = generic::GetValueOrDie(buffers.keyframe_id_to_state_index, trajectory.second);
    // Equal indices mean a trajectory of one keyframe, which has no successor to form an inertial
    // term with. When skipped, it gets neither parameter blocks nor visual terms.
    if (skip_single_keyframe_trajectories && first == last) continue;
    // The whole range is registered before the first error term, because the term of keyframe i
    // already uses the state of i + 1.
    AddInertialStateBlocks(*map_ptr, first, last, &inertial_states, problem);
    for (size_t inertial_state_idx = first; inertial_state_idx <= last; ++inertial_state_idx) {
      CHECK_LT(inertial_state_idx, inertial_states.size());
      // The last keyframe gets an invalid id as its successor, which suppresses the inertial term
      // there. For the indices 4 to 6, terms link 4 with 5 and 5 with 6, and none leaves 6.
      const generic::UniqueId next_id =
          inertial_state_idx < last ? inertial_states[inertial_state_idx + 1].id : generic::UniqueId();
      AddErrorTermsOfKeyframe(inertial_states[inertial_state_idx].id, next_id, trajectory,
                              wls_options, map_landmark_config, stationary_keyframes,
                              distortion_tables, map_ptr, skip_landmarks,
                              /*store_imu_residual_block=*/false, state_buffers_ptr, problem,
                              num_added_visual_cost_terms);
    }
  }
}

// Registers the states of an inclusive index range, so equal bounds still cover one keyframe.
void AddInertialStateBlocks(const map_structure::Map& map, size_t start_inertial_state_index,
                            size_t end_inertial_state_index,
                            std::vector<InertialState>* inertial_states_ptr,
                            ViwlsProblem* viwls_problem) {
  CHECK_NOTNULL(inertial_states_ptr);
  CHECK_NOTNULL(viwls_problem);
  std::vector<InertialState>& inertial_states = *inertial_states_ptr;
  CHECK_LE(start_inertial_state_index, end_inertial_state_index);
  CHECK_LT(end_inertial_state_index, inertial_states.size());
  for (size_t i = start_inertial_state_index; i <= end_inertial_state_index; ++i) {
    InertialState& state = inertial_states[i];
    const DPtr<Keyframe> keyframe = map.GetKeyframe(state.id);
    // Decided by the incoming IMU constraint and not by the position in the range, so a keyframe
    // inside the range whose constraint is not resident is treated as a start too.
    const bool starts_trajectory = !keyframe->incoming_imu_constraint.IsResident();
    viwls_problem->problem->AddParameterBlock(state.pose, 7);
    // The first pose of a trajectory gets a manifold of its own, while the others share one
    // object. Both are held by viwls_problem, which therefore has to outlive their use in the
    // solver.
    viwls_problem->SetManifold(state.pose, starts_trajectory
                                               ? viwls_problem->first_pose_parameterization.get()
                                               : viwls_problem->pose_parameterization.get());
    // No manifold is set here, so the solver updates these nine values by plain addition.
    viwls_problem->problem->AddParameterBlock(state.speed_and_bias, 9);
  }
}

void AddErrorTermsOfKeyframe(const generic::UniqueId& keyframe_id,
                             const generic::UniqueId& next_keyframe_id,
                             const TrajectoryPair& trajectory, const WlsOptions& wls_options,
                             const MapLandmarkConfig& map_landmark_config,
                             const IdSet& stationary_keyframes,
                             const DistortionTables& distortion_tables, map_structure::Map* map,
                             const IdSet& skip_landmarks, bool store_imu_residual_block,
                             StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                             uint64_t* num_added_visual_cost_terms) {
  CHECK(keyframe_id.IsValid());
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  CHECK_NOTNULL(map);
  // This reference is used again at the end of the function, so nothing called in between may add
  // to inertial_states.
  InertialState& state = state_buffers_ptr->GetInertialState(keyframe_id);
  if (next_keyframe_id.IsValid()) {
    InertialState& next_state = state_buffers_ptr->GetInertialState(next_keyframe_id);
    SensorCalibrationStates& calibration =
        generic::GetValueOrDie(state_buffers_ptr->sensor_calibration_states, map->GetId());
    AddInertialErrorTerm(wls_options, *map, store_imu_residual_block, &state, &next_state,
                         &calibration, problem);
  }
  // The two kinds of visual term exclude each other, whereas the inertial term above and the
  // motion constraint below apply in both modes.
  if (wls_options.minimize_photometric_error) {
    AddPhotometricErrorTermsOfKeyframe(keyframe_id, wls_options, map_landmark_config, map,
                                       state_buffers_ptr, problem, num_added_visual_cost_terms);
  } else {
    AddVisualErrorTermsOfKeyframe(keyframe_id, trajectory, wls_options, map_landmark_config,
                                  distortion_tables, map, skip_landmarks,
                                  wls_options.fail_on_missing_inv_depth_base_keyframe,
                                  state_buffers_ptr, problem, num_added_visual_cost_terms);
  }
  AddMotionConstraint(stationary_keyframes, &state, problem);
}

// Links two consecutive keyframes by one of two terms: the stored generalized constraint in
// marginalized mode, if the keyframe has one, and otherwise a term over the raw IMU samples.
// Marginalized mode alone does not rule out the second form.
void AddInertialErrorTerm(const WlsOptions& wls_options, const map_structure::Map& map,
                          bool store_imu_residual_block, InertialState* inertial_state,
                          InertialState* next_inertial_state,
                          SensorCalibrationStates* sensor_calibration_states,
                          ViwlsProblem* problem_ptr) {
  CHECK_NOTNULL(inertial_state);
  CHECK_NOTNULL(next_inertial_state);
  CHECK_NOTNULL(sensor_calibration_states);
  CHECK_NOTNULL(problem_ptr);
  const DPtr<Keyframe> curr_keyframe = map.GetKeyframe(inertial_state->id);
  const DPtr<Keyframe> next_keyframe = map.GetKeyframe(next_inertial_state->id);
  CHECK_LT(curr_keyframe->timestamp, next_keyframe->timestamp);
  ceres::Problem& problem = *problem_ptr->problem;

  if (wls_options.viwls_problem_type == kMarginalizedViwls &&
      curr_keyframe->generalized_vi_constraint) {
    CHECK(curr_keyframe->generalized_vi_constraint->end_keyframe.IsResident());
    // The constraint must end at exactly the keyframe that follows in the trajectory, or it would
    // be attached to the wrong pair of states. The timestamps stand in for identity here.
    CHECK_EQ(next_keyframe->timestamp,
             curr_keyframe->generalized_vi_constraint->end_keyframe->timestamp);
    // The generalized term takes only the four state blocks, so it has no place for IMU
    // intrinsics.
    CHECK_EQ(wls_options.estimate_imu_intrinsics, false)
        << "Online mapping does not support IMU intrinsic calibration";
    const map_structure::GeneralizedVIConstraint& gvi = *curr_keyframe->generalized_vi_constraint;
    ceres::CostFunction* generalized_vi_constraint_cost_term =
        new bundle_error_terms::GeneralizedVIErrorTerm(gvi.state_estimate, gvi.A, gvi.b);
    problem.AddResidualBlock(generalized_vi_constraint_cost_term, nullptr, inertial_state->pose,
                             inertial_state->speed_and_bias, next_inertial_state->pose,
                             next_inertial_state->speed_and_bias);
    // The emplace fails if the keyframe is already a key, so the check ensures that at most one
    // such term starts at each keyframe.
    CHECK(problem_ptr->keyframe_id_to_gvi_cost_term .emplace(curr_keyframe.GetId(), generalized_vi_constraint_cost_term) .second);
    // Leaving here keeps the raw samples of the same interval from being counted on top of the
    // constraint.
    return;
  }
  const engine_data::ImuMeasurementVector& samples = curr_keyframe->imu_constraint.imu_measurements;
  // Missing samples are not an error: the pair just gets no inertial term, and the checks on the
  // first and last sample below would have nothing to read.
  if (samples.empty()) return;
  // The samples must span the interval exactly. For keyframes at times 100 and 150, the first
  // sample has to be at 100 and the last at 150, with no gap or overhang at either end.
  CHECK_EQ(curr_keyframe->timestamp, curr_keyframe->imu_constraint.imu_measurements.front().timestamp);
  CHECK_EQ(next_keyframe->timestamp, curr_keyframe->imu_constraint.imu_measurements.back().timestamp);
  const bool with_intrinsics = wls_options.estimate_imu_intrinsics;
  ceres::CostFunction* imu_cost_term = new bundle_error_terms::TemporalImuErrorTerm(
      samples, sensor_calibration_states->imu_integrator.get(),
      with_intrinsics ? bundle_error_terms::kImuWithIntrinsics
                      : bundle_error_terms::kImuStatesOnly);
  // The order is the one in which the cost term receives its parameters. There are four blocks, or
  // five with the intrinsics at the end, and the count must agree with the mode chosen above
  // because Ceres checks it against the cost function.
  std::vector<double*> blocks = {inertial_state->pose, inertial_state->speed_and_bias,
                                 next_inertial_state->pose, next_inertial_state->speed_and_bias};
  if (with_intrinsics) blocks.push_back(sensor_calibration_states->inertial_intrinsics_state);
  const ceres::ResidualBlockId residual_block = problem.AddResidualBlock(imu_cost_term, nullptr, blocks);
  CHECK(problem_ptr->keyframe_id_to_imu_cost_term.emplace( curr_keyframe.GetId(), imu_cost_term).second);
  // The block id is recorded only on request, for callers that need to address this residual in
  // the problem later. The check above has already ruled out a second entry for the keyframe.
  if (store_imu_residual_block) {
    problem_ptr->keyframe_id_to_imu_residual_block.emplace(curr_keyframe.GetId(), residual_block);
  }
}

void AddMotionConstraint(const IdSet& stationary_keyframes, InertialState* inertial_state,
                         ViwlsProblem* problem) {
  CHECK_NOTNULL(inertial_state);
  CHECK_NOTNULL(problem);
  // A keyframe not listed as stationary is left unconstrained, without an error.
  if (stationary_keyframes.count(inertial_state->id) == 0) return;
  ceres::CostFunction* zero_velocity_cost = new bundle_error_terms::ZeroVelocityError(0.1);
  // Acts on the speed and bias block alone, so the pose is not pulled directly. Unlike the
  // inertial terms, which pass no loss function, this one goes through motion_loss.
  problem->problem->AddResidualBlock(zero_velocity_cost, problem->motion_loss.get(),
                                     inertial_state->speed_and_bias);
  CHECK(problem->keyframe_id_to_motion_cost_term.emplace(inertial_state->id, zero_velocity_cost) .second);
}

void AddMarginalLandmarkKeyframePairErrorTerm(
    StateBuffers* state_buffers_ptr, ceres::Problem* problem,
    const std::shared_ptr<map_structure::MarginalLandmarkKeyframePairConstraint>& constraint) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  // The term works on the landmark's point coordinates in G_point, so an inverse-depth landmark
  // cannot be used. This is tested before validity, so even an invalid landmark of that kind stops
  // the program.
  CHECK(!constraint->landmark->is_inverse_depth);
  if (!constraint->landmark->is_valid) return;
  const generic::UniqueId& start_keyframe_id = constraint->start_keyframe.GetId();
  const generic::UniqueId& end_keyframe_id = constraint->end_keyframe.GetId();
  CHECK(state_buffers_ptr->keyframe_id_to_state_index.count(start_keyframe_id));
  CHECK(state_buffers_ptr->keyframe_id_to_state_index.count(end_keyframe_id));
  InertialState& start = state_buffers_ptr->GetInertialState(start_keyframe_id);
  InertialState& end = state_buffers_ptr->GetInertialState(end_keyframe_id);
  // The blocks follow the layout of the marginal system: start pose and speed, end pose and speed,
  // then the point. The point block lies in the landmark itself and not in the state buffers, so
  // solving changes it in place.
  problem->AddResidualBlock(
      new bundle_error_terms::MarginalLandmarkKeyframePairError(constraint->A, constraint->b,
                                                                constraint->state_estimate),
      nullptr, start.pose, start.speed_and_bias, end.pose, end.speed_and_bias,
      constraint->landmark->G_point.data());
}

void SetCalibrationBlocks(const WlsOptions& wls_options, const generic::UniqueId& map_id,
                          StateBuffers* state_buffers_ptr, ViwlsProblem* problem) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  SensorCalibrationStates& calibration =
      generic::GetValueOrDie(state_buffers_ptr->sensor_calibration_states, map_id);
  if (wls_options.estimate_imu_intrinsics) {
    double* imu_intrinsics = calibration.inertial_intrinsics_state;
    // The intrinsics become a block only when an IMU term that uses them is added. If every
    // keyframe pair lacked samples, or this ran before the trajectories were added, the check
    // would fail.
    CHECK(problem->problem->HasParameterBlock(imu_intrinsics));
    problem->SetManifold(imu_intrinsics, problem->imu_intrinsics_parameterization.get());
  }
  SetCalibrationConstant(wls_options, &calibration, problem->problem.get());
}

// Ceres treats each block as variable unless told otherwise, so whatever the options do not
// estimate is fixed here. IMU intrinsics need no entry: when they are not estimated,
// AddInertialErrorTerm leaves them out of the problem.
void SetCalibrationConstant(const WlsOptions& wls_options,
                            SensorCalibrationStates* sensor_calibration_states_ptr,
                            ceres::Problem* problem_ptr) {
  CHECK_NOTNULL(sensor_calibration_states_ptr);
  CHECK_NOTNULL(problem_ptr);
  for (auto& entry : sensor_calibration_states_ptr->camera_states) {
    CameraCalibrationState& camera = entry.second;
    if (!wls_options.estimate_imu_camera_extrinsics) {
      // A camera without any error term has no blocks in the problem, and Ceres aborts when asked
      // to fix a block it does not know; hence the variant that tests for presence.
      SetParameterBlockConstantIfPresent(problem_ptr, camera.I_q_C);
      SetParameterBlockConstantIfPresent(problem_ptr, camera.I_p_C);
    }
    // Empty intrinsics have no storage to point to, so there is no block that could be fixed.
    if (!wls_options.estimate_camera_intrinsics && !camera.intrinsics.empty()) {
      SetParameterBlockConstantIfPresent(problem_ptr, camera.intrinsics.data());
    }
  }
}

}  // namespace visual_inertial_optimization
