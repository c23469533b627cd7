/*
 * Keeps one Ceres problem alive across steps and edits it, instead of formulating the whole map
 * again for a solve. Within a step, PrepareSolve extends the state buffers and gathers changed
 * landmarks, then Solve or TriangulateWithoutSolve brings the problem up to date, and OnSparsified
 * takes out what was marginalised and rebuilds the inertial links around the gap. The start index
 * and landmark list set by PrepareSolve are read by the later stages. State buffers, map and
 * problem have to describe the same keyframes, which the checks along the way enforce.
 */
#include <algorithm>

#include <ceres/cost_function.h>
#include <ceres/problem.h>

#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/incremental_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"

namespace visual_inertial_wls {

using visual_inertial_optimization::InertialState;
using visual_inertial_optimization::ViwlsProblem;

// The problem does not own its cost functions, so a term taken out of it has to be deleted by
// hand, as DeleteInertialCostTerms does for the inertial ones.
IncrementalVIWLS::IncrementalVIWLS(
    const std::vector<int32_t>& camera_ids, bool visualization_enabled,
    const ViwlsConfig& viwls_config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
    const engine_data::DatasetId& dataset_id)
    : VisualInertialWLS(camera_ids, visualization_enabled, viwls_config,
                        std::move(calibration_provider), loop_closure_file_provider, dataset_id),
      problem_(std::make_unique<ViwlsProblem>(/*owns_cost_functions=*/false)) {}

// The problem refers to the state buffers of the base part: it goes first.
IncrementalVIWLS::~IncrementalVIWLS() { problem_.reset(); }

void IncrementalVIWLS::Reset() {
  VisualInertialWLS::Reset();
  // The problem outlives a single step, so its terms for the old map have to go when the new map
  // starts.
  problem_->Reset();
}

bool IncrementalVIWLS::ProcessNewVisualInertialData(
    const std::shared_ptr<const engine_data::VioStatus>& status_record,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record) {
  CHECK(viwls_config_.online_mapping_config.enable_online_viwls)
      << "Incremental processing only works when online viwls is enabled.";
  // Unlike the batch driver, a stopped driver drops the records before they reach the map manager.
  // A keyframe added to the map without a matching state would break the count in
  // CheckStateBuffers.
  if (IsStopped()) return false;
  return RunStep(status_record, feature_record, /*run_pipeline=*/true);
}

void IncrementalVIWLS::PrepareSolve(const KeyframeEntries& latest_keyframes,
                                    bool two_keyframes_added) {
  // UpdateProblem only appends, so ids left from the previous step would be processed again
  // without this.
  landmark_ids_to_update_.clear();
  UpdateProblem(latest_keyframes, two_keyframes_added, &start_index_, &landmark_ids_to_update_);
}

void IncrementalVIWLS::UpdateProblem(const KeyframeEntries& latest_keyframes,
                                     bool two_keyframes_added, size_t* start_index,
                                     std::vector<generic::UniqueId>* landmark_ids_to_update) {
  CHECK_NOTNULL(landmark_ids_to_update);
  UpdateStateBuffers(latest_keyframes, two_keyframes_added, start_index);
  for (const generic::UniqueId& lm_id : map_manager_->updated_landmark_ids()) {
    CHECK(lm_id.IsValid());
    // An updated landmark may since have left the map or become invalid; such ids are passed over
    // here, so no terms are requested for them.
    if (map_->HasPointLandmark(lm_id) && map_->GetPointLandmark(lm_id)->is_valid) {
      landmark_ids_to_update->push_back(lm_id);
    }
  }
  problem_->RemoveLandmarks(map_manager_->removed_landmark_ids());
  // Both lists have been consumed by now. Clearing them makes the next step see only changes made
  // after this one.
  map_manager_->updated_landmark_ids().clear();
  map_manager_->removed_landmark_ids().clear();
}

// Appends states for the new keyframes and sets start_index to the number of states held before,
// which is the index of the first new one. With 5 states in the buffers, start_index becomes 5 and
// the new states begin there; on a forced solve the buffers must be empty, so it is 0.
void IncrementalVIWLS::UpdateStateBuffers(const KeyframeEntries& latest_keyframes,
                                          bool two_keyframes_added, size_t* start_index) {
  CHECK_NOTNULL(start_index);
  CHECK(!latest_keyframes.empty());
  *start_index = state_buffers_.inertial_states.size();
  if (force_solve_) {
    CHECK(state_buffers_.inertial_states.empty());
    CHECK(state_buffers_.keyframe_id_to_state_index.empty());
    CHECK(state_buffers_.sensor_calibration_states.empty());
    visual_inertial_optimization::AddSensorCalibrationStates(*map_, &state_buffers_);
    visual_inertial_optimization::AddInertialStates(latest_keyframes, &state_buffers_);
  } else {
    // The window overlaps the buffers by one keyframe: its first entry is the last state already
    // held. That is why the branch below appends from the second entry on; adding the first again
    // would duplicate its state.
    CHECK_EQ(state_buffers_.inertial_states.back().id, latest_keyframes[0].GetId());
    if (two_keyframes_added || !viwls_config_.map_sparsifier_config.enable_marginalization) {
      visual_inertial_optimization::AddInertialStates(
          KeyframeEntries(latest_keyframes.begin() + 1, latest_keyframes.end()), &state_buffers_);
    } else {
      // A full window is split between two buffers: kept keyframes extend inertial_states, and
      // those about to be marginalised go to marginalize_inertial_states, from where they can be
      // removed together after sparsification. If the buffers end at K4 and the window is K4 to K8
      // with K6 and K7 marginalised, K5 and K8 are appended and K6 and K7 are set aside.
      const visual_inertial_optimization::MarginalizationStrategy& marginalization_strategy =
          *map_manager_->GetMarginalizationStrategy();
      marginalization_strategy.CheckInvariants();
      CHECK_EQ((marginalization_strategy.KeyframesEnd() - 1)->GetId(),
               latest_keyframes.back().GetId());
      CHECK_EQ(marginalization_strategy.KeyframesBegin()->GetId(),
               state_buffers_.inertial_states.back().id);
      KeyframeEntries marginalized;
      KeyframeEntries kept;
      marginalization_strategy.GetMarginalizedKeyframes(&marginalized);
      marginalization_strategy.GetNonMarginalizedKeyframes(&kept);
      // The window's first keyframe is already the buffers' last state.
      kept.erase(std::remove_if(kept.begin(), kept.end(),
                                [this](const KeyframeEntry& keyframe) {
                                  return state_buffers_.keyframe_id_to_state_index.count(
                                             keyframe.GetId()) != 0;
                                }),
                 kept.end());
      visual_inertial_optimization::AddInertialStates(kept, &state_buffers_);
      visual_inertial_optimization::AddMarginalizeInertialStates(marginalized, &state_buffers_);
    }
  }
  CheckStateBuffers();
}

// Checks that the two state buffers together hold as many states as the map has keyframes, and
// that the id tables are exact inverses of the state vectors. It runs after states are added and
// again after marginalised ones are removed, so buffers and map must have changed in step in
// between.
void IncrementalVIWLS::CheckStateBuffers() const {
  const size_t num_states_in_state_buffer = state_buffers_.inertial_states.size() +
                                            state_buffers_.marginalize_inertial_states.size();
  CHECK_EQ(num_states_in_state_buffer, map_->GetNumKeyframes());
  CHECK_EQ(state_buffers_.inertial_states.size(), state_buffers_.keyframe_id_to_state_index.size());
  CHECK_EQ(state_buffers_.marginalize_inertial_states.size(),
           state_buffers_.marginalize_keyframe_to_inertial_state.size());
  for (size_t state_index = 0; state_index < state_buffers_.inertial_states.size();
       ++state_index) {
    CHECK_EQ(state_buffers_.keyframe_id_to_state_index
                 .at(state_buffers_.inertial_states[state_index].id),
             state_index);
  }
  for (size_t state_index = 0; state_index < state_buffers_.marginalize_inertial_states.size();
       ++state_index) {
    CHECK_EQ(state_buffers_.marginalize_keyframe_to_inertial_state
                 .at(state_buffers_.marginalize_inertial_states[state_index].id),
             state_index);
  }
}

// Landmarks that lost too many observations are invalidated in the map first and their terms taken
// out of the problem, so that the solve does not use them. The clock covers only the optimiser
// call. A failed solve still counts in num_solves_ and still notifies the map manager;
// last_solve_succeeded_ tells the difference.
void IncrementalVIWLS::Solve(const KeyframeEntries& latest_keyframes) {
  std::vector<generic::UniqueId> invalid_landmark_ids;
  const size_t num_invalidated_landmarks =
      map_optimizer_->InvalidateUnderobservedLandmarks(map_.get(), &invalid_landmark_ids);
  CHECK_EQ(num_invalidated_landmarks, invalid_landmark_ids.size());
  problem_->RemoveLandmarks(invalid_landmark_ids);
  const double start = clock_();
  last_solve_succeeded_ = map_optimizer_->OptimizeIncrementally(
      viwls_config_.online_solver_options, distortion_luts_, undistortion_luts_,
      visual_inertial_optimization::KeyframeIdSet(), latest_keyframes, landmark_ids_to_update_,
      start_index_, &map_manager_->landmark_associator(), map_.get(), &state_buffers_,
      problem_.get());
  UpdateSolveTimeStatistics(clock_() - start);
  ++num_solves_;
  map_manager_->OnMapOptimized();
}

// Even without a solve the problem has to take in this step's states and landmarks, because later
// steps edit it on the assumption that it is current. Landmarks that triangulation made valid or
// invalid are passed on for the same reason. The solve count and last_solve_succeeded_ stay as
// they were.
void IncrementalVIWLS::TriangulateWithoutSolve(const KeyframeEntries& latest_keyframes) {
  std::vector<generic::UniqueId> newly_valid_landmark_ids;
  std::vector<generic::UniqueId> newly_invalid_landmark_ids;
  map_optimizer_->Triangulate(distortion_luts_, undistortion_luts_, latest_keyframes,
                              &map_manager_->landmark_associator(), map_.get(),
                              &newly_valid_landmark_ids, &newly_invalid_landmark_ids);
  {
    std::lock_guard<std::mutex> lock(map_->mutex());
    map_optimizer_->FormulateIncrementalProblem(
        state_buffers_.inertial_states.front().id, distortion_luts_, map_.get(), start_index_,
        visual_inertial_optimization::KeyframeIdSet(), newly_valid_landmark_ids,
        landmark_ids_to_update_, newly_invalid_landmark_ids, &state_buffers_, problem_.get());
  }
  map_manager_->OnMapTriangulated();
}

void IncrementalVIWLS::OnSparsified(bool two_keyframes_added,
                                    const KeyframeEntries& latest_keyframes,
                                    const std::vector<generic::UniqueId>& marginalized_landmark_ids,
                                    const std::vector<generic::UniqueId>& split_landmark_ids) {
  RemoveMarginalizedStates(two_keyframes_added, latest_keyframes, marginalized_landmark_ids,
                           split_landmark_ids, start_index_);
}

void IncrementalVIWLS::RemoveMarginalizedStates(
    bool two_keyframes_added, const KeyframeEntries& latest_keyframes,
    const std::vector<generic::UniqueId>& marginalized_landmark_ids,
    const std::vector<generic::UniqueId>& split_landmark_ids, size_t start_index) {
  // Without marginalisation no state leaves the buffers, so there is nothing to take out or
  // relink, and the sparsifier must report no marginalised or split landmarks.
  if (!viwls_config_.map_sparsifier_config.enable_marginalization) {
    CHECK(marginalized_landmark_ids.empty());
    const std::vector<generic::UniqueId>& splited_landmark_ids = split_landmark_ids;
    CHECK(splited_landmark_ids.empty());
    return;
  }
  ceres::Problem& problem = *problem_->problem;
  // Only a full window outside a forced solve has states set aside for marginalisation; in the
  // other cases this part has nothing to remove.
  if (!two_keyframes_added && !force_solve_) {
    problem_->RemoveLandmarks(marginalized_landmark_ids);
    for (InertialState& state : state_buffers_.marginalize_inertial_states) {
      double* pose = state.pose;
      double* bw_v_ba = state.speed_and_bias;
      CHECK(problem.HasParameterBlock(pose));
      CHECK(problem.HasParameterBlock(bw_v_ba));
      // Removing a parameter block also makes Ceres drop the residual blocks that depend on it,
      // including the inertial links into the marginalised run. This must come before the states
      // are cleared, since the problem refers to their memory.
      problem.RemoveParameterBlock(pose);
      problem.RemoveParameterBlock(bw_v_ba);
    }
    visual_inertial_optimization::ClearMarginalizeInertialStates(&state_buffers_);
    // A split landmark keeps its id but lost the run's observations and had the weights of its
    // boundary observations changed: its terms are built again. One left with too few
    // observations keeps its remaining terms until the next solve invalidates it.
    std::vector<generic::UniqueId> readd;
    for (const generic::UniqueId& id : split_landmark_ids) {
      // The list may repeat an id or name a landmark that is gone. A repeated id would otherwise
      // get its terms added twice.
      if (!map_->HasPointLandmark(id) || std::find(readd.begin(), readd.end(), id) != readd.end()) {
        continue;
      }
      const map_structure::DPtr<map_structure::PointLandmark> landmark = map_->GetPointLandmark(id);
      if (landmark->is_valid && landmark->incoming_visual_constraints.size() >=
                                    viwls_config_.map_landmark_config.min_landmark_observations) {
        readd.push_back(id);
      }
    }
    // The old terms go first; adding on top of them would count the remaining observations twice.
    problem_->RemoveLandmarks(readd);
    const visual_inertial_optimization::TrajectoryPair trajectory(
        state_buffers_.inertial_states.front().id, state_buffers_.inertial_states.back().id);
    // The lock ends with this block. RelinkInertialTerms below takes the same non-recursive mutex,
    // so holding it any longer would deadlock.
    std::lock_guard<std::mutex> lock(map_->mutex());
    visual_inertial_optimization::AddNewLandmarks(
        viwls_config_.wls_options, viwls_config_.map_landmark_config, trajectory, distortion_luts_,
        viwls_config_.wls_options.fail_on_missing_inv_depth_base_keyframe, map_.get(), readd,
        &state_buffers_, problem_.get());
  }
  // A forced solve starts from empty buffers with start_index 0, so there is no earlier state to
  // link from and RelinkInertialTerms would fail its check.
  if (!force_solve_) {
    RelinkInertialTerms(two_keyframes_added, start_index);
    // The terms of keyframes that left the map went with their blocks; their cost objects are
    // still recorded.
    for (size_t i = 0; i + 1 < latest_keyframes.size(); ++i) {
      const KeyframeEntry& keyframe = latest_keyframes[i];
      // A keyframe still in the index was kept, and its cost terms are in use by the problem; only
      // those of marginalised keyframes may be deleted.
      if (state_buffers_.keyframe_id_to_state_index.count(keyframe.GetId()) != 0) continue;
      if (problem_->keyframe_id_to_imu_cost_term.count(keyframe.GetId()) == 0) {
        CHECK(keyframe->imu_constraint.imu_measurements.empty());
      }
      DeleteInertialCostTerms(keyframe.GetId());
    }
  }
  // The recorded blocks serve only the relinking of the current window. Some may already have been
  // removed along with their parameter blocks, so keeping the handles would leave stale ones
  // behind.
  problem_->keyframe_id_to_imu_residual_block.clear();
  CheckStateBuffers();
}

// Frees the IMU and generalised constraint terms recorded for a keyframe and forgets them; an id
// with no entry is skipped. The problem must have dropped the residual blocks that use them
// beforehand, or it would be left with dangling pointers.
void IncrementalVIWLS::DeleteInertialCostTerms(const generic::UniqueId& keyframe_id) {
  for (auto* table : {&problem_->keyframe_id_to_imu_cost_term, &problem_->keyframe_id_to_gvi_cost_term}) {
    const auto it = table->find(keyframe_id);
    if (it == table->end()) continue;
    delete it->second;
    table->erase(it);
  }
}

// Rebuilds the inertial links from the last old state through the newest one. With start_index 5
// and 7 states, two added keyframes give links 4-5 and 5-6 in the loop. After marginalisation the
// loop stops at 4-5, and 5-6, which now spans the removed run, is built separately at the end.
void IncrementalVIWLS::RelinkInertialTerms(bool two_keyframes_added, size_t start_index) {
  std::vector<InertialState>& inertial_states = state_buffers_.inertial_states;
  const size_t n = inertial_states.size();
  visual_inertial_optimization::SensorCalibrationStates& calibration =
      state_buffers_.sensor_calibration_states.at(map_->GetId());
  // The loop begins at start_index - 1, which would wrap around for 0. The upper bound requires at
  // least two new states, so that n - 2 is itself a new state.
  CHECK_GT(start_index, 0u);
  CHECK(!inertial_states.empty());
  CHECK_LT(start_index, inertial_states.size() - 1u);
  ceres::Problem& problem = *problem_->problem;
  // The sparsifier may have turned the samples between kept keyframes into linear constraints:
  // every kept link of this window is built again from the map.
  const size_t end = two_keyframes_added ? n - 1 : n - 2;
  std::lock_guard<std::mutex> lock(map_->mutex());
  for (size_t i = start_index - 1; i < end; ++i) {
    const generic::UniqueId& id = inertial_states[i].id;
    const auto block = problem_->keyframe_id_to_imu_residual_block.find(id);
    if (block != problem_->keyframe_id_to_imu_residual_block.end()) {
      // The block leaves the problem before its cost terms are deleted, because the problem still
      // points to them until then.
      problem.RemoveResidualBlock(block->second);
      problem_->keyframe_id_to_imu_residual_block.erase(block);
      DeleteInertialCostTerms(id);
      visual_inertial_optimization::AddInertialErrorTerm(
          viwls_config_.wls_options, *map_, /*store_imu_residual_block=*/false,
          &inertial_states[i], &inertial_states[i + 1], &calibration, problem_.get());
    } else {
      const map_structure::DPtr<map_structure::Keyframe> keyframe = map_->GetKeyframe(id);
      // A missing block is accepted only for a keyframe that has neither IMU samples nor a
      // generalised constraint. Otherwise an existing link would silently go without its rebuild.
      CHECK(keyframe->imu_constraint.imu_measurements.empty());
      CHECK(keyframe->generalized_vi_constraint == nullptr);
    }
  }
  if (!two_keyframes_added) {
    // This link's old term left with the marginalised blocks.
    DeleteInertialCostTerms(inertial_states[n - 2].id);
    visual_inertial_optimization::AddInertialErrorTerm(
        viwls_config_.wls_options, *map_, /*store_imu_residual_block=*/false,
        &inertial_states[n - 2], &inertial_states[n - 1], &calibration, problem_.get());
  }
}

void IncrementalVIWLS::OnWindowReleased(const KeyframeEntries& marginalized_keyframes) {
  for (const KeyframeEntry& keyframe : marginalized_keyframes) {
    // By now the window, the buffers and the map should have let go of the marginalised keyframes,
    // leaving this entry as the sole holder. A higher count means that a reference was retained
    // somewhere and the keyframe would stay in memory.
    CHECK_EQ(1, keyframe.GetUseCount());
  }
}

}  // namespace visual_inertial_wls
