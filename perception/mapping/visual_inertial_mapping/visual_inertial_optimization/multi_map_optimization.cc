/*
 * Refines the transformations that place several maps in one common frame, using keypoints of one
 * map matched to landmarks of another. RunMultiMapOptimization either hands the matches to a
 * geometric co-optimization or runs rounds of OptimizeMultipleMaps, feeding each round's
 * transformations into the next and writing the graph once at the end. A round fills StateBuffers
 * for all maps, adds each free map's own terms and then the cross-map terms, holds the chosen
 * blocks constant and solves. Ceres works on raw pointers into those buffers and into the maps'
 * landmarks, so both must outlive the problem, and blocks can be fixed only after the terms have
 * added them.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/multi_map_optimization.h"

#include <ceres/problem.h>
#include <ceres/solver.h>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/geometric_co_optimization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

DECLARE_double(VIWLS_keypoint_pixel_sigma);

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;
using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr size_t kInertialStateCapacity = 1500;

// The maps of the initial transformations, in their order, from the graph.
void CollectMaps(const map_structure::TransformationMap& initial_transformations,
                 const map_structure::TarnelGraph& tarnel_graph,
                 std::vector<generic::UniqueId>* tarnel_ids, TarnelMap* tarnels) {
  // Only the keys of the transformations are used, so the ids keep that container's order. Every
  // one of them must be in the graph, since GetValueOrDie aborts on a missing id.
  for (const auto& entry : initial_transformations) {
    tarnel_ids->push_back(entry.first);
    (*tarnels)[entry.first] = generic::GetValueOrDie(tarnel_graph, entry.first).tarnel;
  }
}

// The store entries of every pair of listed maps, pair by pair in list order.
std::vector<const multi_map_merging::TarnelPairConstraints*> PairEntries(
    const std::vector<generic::UniqueId>& tarnel_ids,
    const multi_map_merging::ConstraintStore& constraints) {
  // Starting j at i + 1 visits each pair once and never pairs a map with itself: three maps give
  // (0, 1), (0, 2) and (1, 2). A pair without an entry is skipped. The pointers refer into the
  // store, which must stay unchanged while they are in use.
  std::vector<const multi_map_merging::TarnelPairConstraints*> entries;
  for (size_t i = 0; i < tarnel_ids.size(); ++i) {
    for (size_t j = i + 1; j < tarnel_ids.size(); ++j) {
      const auto it = constraints.find(multi_map_merging::MakeTarnelIdPair(tarnel_ids[i],
                                                                           tarnel_ids[j]));
      if (it != constraints.end()) entries.push_back(&it->second);
    }
  }
  return entries;
}

const geometry_toolbox::DistortionLUTBase* DistortionTableOf(
    const DistortionTables& distortion_tables, const generic::UniqueId& camera_id) {
  // An empty set means that no tables are in use and gives null. Once there is one table, each
  // camera asked for needs its own, or the lookup aborts. The returned pointer does not own the
  // table.
  if (distortion_tables.empty()) return nullptr;
  return generic::GetValueOrDie(distortion_tables, camera_id).get();
}

}  // namespace

// Without visual constraints and without a full optimization, the geometric path runs once and
// ignores num_iterations, ceres_options and summary, which may then be null. All other
// combinations take the iterative path, which requires both pointers.
bool RunMultiMapOptimization(
    const generic::UniqueId& active_tarnel_id, bool perform_full_multimap_optimization,
    const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
    const MultiMapOptions& multi_map_options, int num_iterations,
    const DistortionTables& distortion_tables,
    const std::vector<generic::UniqueId>& directly_related_tarnel_ids,
    const map_structure::TransformationMap& initial_transformations_to_local_level,
    const multi_map_merging::ConstraintStore& constraints,
    map_structure::TarnelGraph* tarnel_sub_graph_ptr, CeresConfig* ceres_options,
    ceres::Solver::Summary* summary) {
  CHECK_NOTNULL(tarnel_sub_graph_ptr);
  if (!multi_map_options.use_visual_constraints && !perform_full_multimap_optimization) {
    const map_structure::TarnelGraph& tarnel_graph = *tarnel_sub_graph_ptr;
    // Constraints link two different maps, so a graph with a single map is a caller error here.
    CHECK_GT(tarnel_graph.size(), 1u);
    std::vector<generic::UniqueId> tarnel_ids;
    TarnelMap tarnels;
    CollectMaps(initial_transformations_to_local_level, tarnel_graph, &tarnel_ids, &tarnels);
    // The constraints of all pairs go into one list, because the co-optimization solves for the
    // maps together and not pair by pair.
    KeypointConstraints keypoint_constraints;
    for (const auto* entry : PairEntries(tarnel_ids, constraints)) {
      keypoint_constraints.insert(keypoint_constraints.end(), entry->keypoint_constraints.begin(),
                                  entry->keypoint_constraints.end());
    }
    const bool solved = RunTarnelGeometricCoOptimization(
        active_tarnel_id, tarnels, keypoint_constraints, directly_related_tarnel_ids,
        map_landmark_config, multi_map_options, wls_options, distortion_tables,
        tarnel_sub_graph_ptr);
    if (!solved) LOG(ERROR) << "Multi mapping failed.";
    return solved;
  }

  map_structure::TarnelGraph* tarnel_graph_ptr = tarnel_sub_graph_ptr;
  CHECK_NOTNULL(tarnel_graph_ptr);
  CHECK_NOTNULL(ceres_options);
  CHECK_NOTNULL(summary);
  const map_structure::TarnelGraph& tarnel_graph = *tarnel_graph_ptr;
  // Each round starts where the previous one ended. The graph is written once, after the last
  // round: the active map's edges are added by that write, and a round that fails leaves the graph
  // as it was.
  map_structure::TransformationMap ll_T_tarnel = initial_transformations_to_local_level;
  for (int iteration = 0; iteration < num_iterations; ++iteration) {
    CHECK_GT(tarnel_graph.size(), 1u);
    std::vector<generic::UniqueId> tarnel_ids;
    TarnelMap tarnels;
    // The initial transformations serve here only as the list of map ids; the current values are
    // in ll_T_tarnel, which is what the solve below receives.
    CollectMaps(initial_transformations_to_local_level, tarnel_graph, &tarnel_ids, &tarnels);
    IdSet maps_with_fixed_states;
    // Unless a full optimization is asked for, every map is listed as fixed. Its own terms are
    // then left out and its keyframe states and landmarks held, so the cross-map terms act on the
    // transformations between maps.
    if (!perform_full_multimap_optimization) {
      maps_with_fixed_states.insert(tarnel_ids.begin(), tarnel_ids.end());
    }
    const auto entries = PairEntries(tarnel_ids, constraints);
    std::vector<multi_map_merging::LandmarkMerge> landmark_merges;
    KeypointConstraints keypoint_constraints;
    for (const auto* entry : entries) {
      // OptimizeMultipleMaps aborts on a non-empty merge list, so the entries of these maps must
      // carry no landmark merges on this path.
      landmark_merges.insert(landmark_merges.end(), entry->landmark_merges.begin(),
                             entry->landmark_merges.end());
    }
    for (const auto* entry : entries) {
      keypoint_constraints.insert(keypoint_constraints.end(), entry->keypoint_constraints.begin(),
                                  entry->keypoint_constraints.end());
    }
    // The buffers live for one round only, which is why the solved transformations are copied out
    // below before the next round builds new ones.
    StateBuffers state_buffers(kInertialStateCapacity);
    if (!OptimizeMultipleMaps(active_tarnel_id, wls_options, map_landmark_config,
                              distortion_tables, tarnels, keypoint_constraints, landmark_merges,
                              ll_T_tarnel, maps_with_fixed_states, &state_buffers, ceres_options,
                              summary)) {
      return false;
    }
    for (auto& [tarnel_id, transformation] : ll_T_tarnel) {
      // Only values are replaced and the set of ids stays the same, so the size check in
      // OptimizeMultipleMaps holds in the next round too.
      transformation = generic::GetValueOrDie(state_buffers.ll_T_tarnel, tarnel_id);
    }
  }
  // With zero iterations nothing was solved: the graph and the summary stay untouched and the
  // result is still true.
  if (num_iterations > 0) {
    map_structure::UpdateSubGraphTransformations(active_tarnel_id, directly_related_tarnel_ids,
                                                 ll_T_tarnel, tarnel_graph_ptr);
  }
  return true;
}

// Solves one problem over all given maps and leaves the result in state_buffer_ptr; writing it to
// the graph is up to the caller. False means that there was nothing to solve or that the solver
// failed.
bool OptimizeMultipleMaps(
    const generic::UniqueId& id_of_map_to_hold_fixed, const WlsOptions& wls_options,
    const MapLandmarkConfig& map_landmark_config, const DistortionTables& distortion_tables,
    const TarnelMap& tarnels, const KeypointConstraints& keypoint_constraints,
    const std::vector<multi_map_merging::LandmarkMerge>& landmark_merges,
    const map_structure::TransformationMap& initial_transformations_to_local_level,
    const IdSet& maps_with_fixed_states, StateBuffers* state_buffer_ptr,
    CeresConfig* ceres_options, ceres::Solver::Summary* summary) {
  CHECK_NOTNULL(state_buffer_ptr);
  CHECK_NOTNULL(ceres_options);
  CHECK_NOTNULL(summary);
  CHECK(landmark_merges.empty())
      << "Currently we don't use landmark merges, so it should be empty.";
  CHECK(id_of_map_to_hold_fixed.IsValid()) << "Invalid fixed map ID.";
  CHECK(tarnels.size() > 1u) << "Number of Tarnels to be optimized less than 2.";
  // Equal sizes here, together with the lookup of every transformation's id in the loop below,
  // ensure that both containers hold exactly the same maps.
  CHECK(tarnels.size() == initial_transformations_to_local_level.size())
      << "Number of Tarnels does not equal nubmer of initial transformations.";
  CHECK(tarnels.find(id_of_map_to_hold_fixed) != tarnels.end())
      << "Fixed Tarnel ID is not in the Tarnel set.";
  // Distortion tables and the estimation of camera extrinsics or intrinsics exclude each other;
  // asking for both aborts.
  if (!distortion_tables.empty()) {
    CHECK(!wls_options.estimate_imu_camera_extrinsics);
    CHECK(!wls_options.estimate_camera_intrinsics);
  }
  StateBuffers& state_buffers = *state_buffer_ptr;
  std::vector<generic::UniqueId> tarnel_ids;
  // All maps get their buffers before the first term is added, the fixed ones included, because a
  // cross-map term looks up a keyframe state in one map and possibly a base keyframe state in
  // another.
  for (const auto& [tarnel_id, ll_T_tarnel] : initial_transformations_to_local_level) {
    CHECK_NOTNULL(generic::GetValueOrDie(tarnels, tarnel_id).get());
    PrepareStateBuffers(wls_options.viwls_problem_type, *generic::GetValueOrDie(tarnels, tarnel_id),
                        &state_buffers);
    state_buffers.ll_T_tarnel.emplace(tarnel_id, ll_T_tarnel);
    tarnel_ids.push_back(tarnel_id);
  }

  ViwlsProblem problem(/*owns_cost_functions=*/true);
  uint64_t num_added_visual_cost_terms = 0;
  for (const generic::UniqueId& tarnel_id : tarnel_ids) {
    // A map with fixed states takes part only through the cross-map terms added below.
    if (maps_with_fixed_states.count(tarnel_id) != 0) continue;
    AddMapToMultiMapProblem(wls_options, map_landmark_config, distortion_tables, &state_buffers,
                            &problem, generic::GetValueOrDie(tarnels, tarnel_id).get(),
                            &num_added_visual_cost_terms);
  }
  AddCrossMapKeypointTerms(keypoint_constraints, tarnels, map_landmark_config, wls_options,
                           distortion_tables, &state_buffers, &problem,
                           &num_added_visual_cost_terms);

  // From here on blocks are only held constant. This has to follow all the adding of terms,
  // because Ceres can fix only a block that the problem already contains.
  ceres::Problem& solver_problem = *problem.problem;
  for (const generic::UniqueId& tarnel_id : maps_with_fixed_states) {
    SetMapStatesConstant(&state_buffers, &solver_problem,
                         generic::GetValueOrDie(tarnels, tarnel_id).get());
  }
  for (const generic::UniqueId& tarnel_id : tarnel_ids) {
    SetCalibrationConstant(
        wls_options, &generic::GetValueOrDie(state_buffers.sensor_calibration_states, tarnel_id),
        &solver_problem);
  }
  // The cross-map terms relate maps to each other, so shifting all maps together would leave them
  // unchanged. Holding one map's rotation and translation removes that freedom and makes its frame
  // the reference.
  Transformation& ll_T_fixed =
      generic::GetValueOrDie(state_buffers.ll_T_tarnel, id_of_map_to_hold_fixed);
  double* fixed_q = ll_T_fixed.mutable_quaternion()->data();
  double* fixed_p = ll_T_fixed.mutable_translation()->data();
  // The two blocks exist only if some term used this map's transformation, and Ceres aborts when
  // asked to fix an unknown block. If they are missing although visual terms were added, the error
  // is logged and the solve still goes ahead.
  if (solver_problem.HasParameterBlock(fixed_q) && solver_problem.HasParameterBlock(fixed_p)) {
    solver_problem.SetParameterBlockConstant(fixed_q);
    solver_problem.SetParameterBlockConstant(fixed_p);
  } else if (num_added_visual_cost_terms > 0) {
    LOG(ERROR) << "Reference frame transformation is not added in the problem.";
  }
  // This happens, for example, when all maps are fixed and each cross-map constraint was skipped.
  // The summary is left as it was.
  if (solver_problem.NumResidualBlocks() == 0) {
    LOG(ERROR) << "No data in the problem.";
    return false;
  }

  ceres::Solve(ceres_options->options, &solver_problem, summary);
  LOG(INFO) << summary->FullReport();
  // The list can be empty if the solver stops before its first iteration, and back() would then be
  // undefined.
  if (!summary->iterations.empty()) {
    LOG(INFO) << "Final gradient norm: " << summary->iterations.back().gradient_norm;
    // The final radius is stored in the caller's options, so the next round's solve starts with
    // the step size this one had reached instead of the initial one.
    ceres_options->options.initial_trust_region_radius =
        summary->iterations.back().trust_region_radius;
  }
  // A numerical failure leaves the transformations unusable; running out of iterations does not.
  return summary->termination_type != ceres::FAILURE;
}

// Adds the terms that lie within one map. Returning early is not an error for the caller: the map
// keeps its buffers and its transformation, and cross-map terms can still refer to it.
void AddMapToMultiMapProblem(const WlsOptions& wls_options,
                             const MapLandmarkConfig& map_landmark_config,
                             const DistortionTables& distortion_tables,
                             StateBuffers* state_buffers_ptr, ViwlsProblem* problem_ptr,
                             map_structure::Map* map, uint64_t* num_added_visual_cost_terms) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem_ptr);
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  // With 0 or 1 keyframes there is no pair of keyframes to relate, so neither terms nor counts are
  // added.
  if (map->GetNumKeyframes() < 2) {
    LOG(WARNING) << "Map contains only " << map->GetNumKeyframes()
                 << " keyframes. Returning without optimizing.";
    return;
  }
  if (map->GetLocalizationSummaryMap() != nullptr) {
    LOG(WARNING) << "Not adding any error terms for localization map.";
    return;
  }
  // IMU intrinsics cannot be estimated together with several maps; the check is reached only for a
  // map that does get terms.
  CHECK(!wls_options.estimate_imu_intrinsics);
  // Every keyframe of a trajectory, the last one too, gets its terms as in the map's own problem.
  AddTrajectoryStatesAndErrorTerms(wls_options, map_landmark_config, IdSet(), distortion_tables,
                                   map, /*skip_single_keyframe_trajectories=*/true,
                                   state_buffers_ptr, problem_ptr, num_added_visual_cost_terms);
}

// Each constraint ties a keypoint in a keyframe of the source map to a landmark of the target map.
// The loop resolves both sides to their parameter blocks, picks the residual by the landmark's
// form and records the residual id. The state buffers must already cover all the maps involved.
void AddCrossMapKeypointTerms(const KeypointConstraints& keypoint_constraints,
                              const TarnelMap& tarnels,
                              const MapLandmarkConfig& map_landmark_config,
                              const WlsOptions& wls_options,
                              const DistortionTables& distortion_tables,
                              StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                              uint64_t* num_added_visual_cost_terms) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  StateBuffers& state_buffers = *state_buffers_ptr;
  // The message names only the pair of the first constraint, although the list may span several
  // pairs. The guard is needed because front() requires a non-empty list.
  if (!keypoint_constraints.empty()) {
    LOG(INFO) << "Adding " << keypoint_constraints.size()
              << " cross Tarnel visual constraints between Tarnel "
              << keypoint_constraints.front().source_tarnel_id << " and Tarnel "
              << keypoint_constraints.front().target_tarnel_id;
  }
  // Ceres treats a null loss as the plain squared error.
  ceres::LossFunction* loss =
      wls_options.use_huber_loss_visual_cost_term ? problem->visual_loss.get() : nullptr;
  const double sigma = FLAGS_VIWLS_keypoint_pixel_sigma;
  for (const multi_map_merging::KeypointConstraint& keypoint_constraint : keypoint_constraints) {
    // With equal ids both sides would use the same transformation blocks, and Ceres rejects a
    // residual that lists one block twice.
    CHECK(keypoint_constraint.source_tarnel_id != keypoint_constraint.target_tarnel_id);
    const auto target_it = tarnels.find(keypoint_constraint.target_tarnel_id);
    // A target outside the optimized set is skipped quietly, whereas a missing source map aborts
    // further down.
    if (target_it == tarnels.end()) continue;
    const map_structure::Map* target_map = target_it->second.get();
    CHECK(target_map->HasPointLandmark(keypoint_constraint.target_landmark_id));
    const DPtr<PointLandmark> landmark =
        target_map->GetPointLandmark(keypoint_constraint.target_landmark_id);
    // The observations counted are those in the target map itself. With a minimum of 3, a landmark
    // seen twice is dropped and one seen three times is used.
    if (!landmark->is_valid || landmark->incoming_visual_constraints.size() <
                                   map_landmark_config.min_landmark_observations) {
      continue;
    }

    const map_structure::Map& source_map =
        *generic::GetValueOrDie(tarnels, keypoint_constraint.source_tarnel_id);
    // The keyframe must have received a state when the buffers were prepared, otherwise this
    // lookup aborts.
    const int inertial_state_index = static_cast<int>(generic::GetValueOrDie(
        state_buffers.keyframe_id_to_state_index, keypoint_constraint.keyframe_id));
    CHECK(inertial_state_index < static_cast<int>(state_buffers.inertial_states.size()));
    InertialState& state = state_buffers.inertial_states[inertial_state_index];
    const DPtr<Keyframe> keyframe = source_map.GetKeyframe(state.id);
    const size_t camera_index = static_cast<size_t>(keypoint_constraint.camera_index);
    const Eigen::Vector2d keypoint =
        keyframe->GetVisualConstraints(camera_index)
            .GetKeypoint(static_cast<size_t>(keypoint_constraint.keypoint_index))
            .head<2>()
            .cast<double>();
    // The keyframe passes its own id only if no IMU constraint leads into it, so that nothing
    // precedes it; otherwise a default id is passed.
    const generic::UniqueId first_keyframe_id = keyframe->incoming_imu_constraint.IsResident()
                                                    ? generic::UniqueId()
                                                    : keyframe.GetId();
    const generic::UniqueId& camera_id = keyframe->GetCamera(camera_index).GetId();
    const geometry_toolbox::DistortionLUTBase* distortion_table =
        DistortionTableOf(distortion_tables, camera_id);
    // Calibration states are kept per map and then per camera, so the same camera seen in two maps
    // has two states. The observing keyframe belongs to the source map, hence its id is used.
    CameraCalibrationState& camera_state = generic::GetValueOrDie(
        generic::GetValueOrDie(state_buffers.sensor_calibration_states, source_map.GetId())
            .camera_states,
        camera_id);

    // The landmark side takes the target map's transformation and the camera side the source
    // map's. They are references because the solver writes its result straight into the buffers
    // through the pointers taken below.
    Transformation& ll_T_landmark_map =
        generic::GetValueOrDie(state_buffers.ll_T_tarnel, keypoint_constraint.target_tarnel_id);
    Transformation& ll_T_camera_map =
        generic::GetValueOrDie(state_buffers.ll_T_tarnel, keypoint_constraint.source_tarnel_id);
    InterMapBlocks inter_map;
    inter_map.G_ref_q_G_landmark = ll_T_landmark_map.mutable_quaternion()->data();
    inter_map.G_ref_p_G_landmark = ll_T_landmark_map.mutable_translation()->data();
    inter_map.G_ref_q_G_camera = ll_T_camera_map.mutable_quaternion()->data();
    inter_map.G_ref_p_G_camera = ll_T_camera_map.mutable_translation()->data();
    VisualCostInfo info;
    InitVisualCostInfo(&info, keyframe, camera_index);

    ceres::CostFunction* term = nullptr;
    ceres::ResidualBlockId residual_id = nullptr;
    // An inverse-depth landmark is expressed relative to a base keyframe of the target map, so its
    // residual needs that keyframe's pose as well; the other form is used without one.
    if (landmark->is_inverse_depth) {
      const DPtr<Keyframe> base_keyframe = target_map->GetKeyframe(landmark->base_frame_id);
      if (!base_keyframe.IsResident()) {
        // A missing base keyframe ends the program or drops just this constraint, depending on the
        // option.
        if (wls_options.fail_on_missing_inv_depth_base_keyframe) {
          LOG(FATAL) << "The base keyframe for landmark does not exist.";
        }
        continue;
      }
      InertialState& base_state = state_buffers.GetInertialState(base_keyframe.GetId());
      LocalObservation observation;
      observation.keypoint = keypoint;
      observation.base_normalized_keypoint = landmark->inverse_depth_point.head<2>();
      // With the one-dimensional form only the inverse depth is a parameter, and the first two
      // components serve as the fixed base keypoint; otherwise all three components form the
      // block.
      observation.landmark_size = map_landmark_config.landmark_param == k1DInverseDepth ? 1 : 3;
      observation.sigma = sigma;
      observation.same_camera = static_cast<int64_t>(camera_index) == landmark->base_camera_index;
      observation.distortion_table = distortion_table;
      observation.pose = state.pose;
      observation.cam_intrinsics = camera_state.intrinsics.data();
      observation.intrinsics_size = static_cast<int64_t>(camera_state.intrinsics.size());
      observation.I_q_C = camera_state.I_q_C;
      observation.I_p_C = camera_state.I_p_C;
      observation.landmark =
          GetLandmarkParameterBlock(map_landmark_config.landmark_param, landmark);
      observation.base_pose = base_state.pose;
      // The base keyframe belongs to the target map, so its camera extrinsics come from that map's
      // calibration. With equal camera indices they are not assigned.
      if (!observation.same_camera) {
        CameraCalibrationState& base_camera_state = generic::GetValueOrDie(
            generic::GetValueOrDie(state_buffers.sensor_calibration_states, target_map->GetId())
                .camera_states,
            base_keyframe->GetCamera(static_cast<size_t>(landmark->base_camera_index)).GetId());
        observation.I_base_q_C_base = base_camera_state.I_q_C;
        observation.I_base_p_C_base = base_camera_state.I_p_C;
      }
      // The same rule as for the observing keyframe: the id is passed only if no IMU constraint
      // leads into the base keyframe.
      const generic::UniqueId reference_first_keyframe_id =
          base_keyframe->incoming_imu_constraint.IsResident() ? generic::UniqueId()
                                                              : base_keyframe.GetId();
      term = AddVisualLocalReprojectionResidualGeneral(
          info, keyframe, base_keyframe, first_keyframe_id, reference_first_keyframe_id,
          observation, /*same_map=*/false, inter_map, loss, &residual_id, problem);
    } else {
      term = AddVisualReprojectionResidualGeneral(
          info, keyframe, keypoint, first_keyframe_id, distortion_table, state.pose,
          camera_state.intrinsics.data(), static_cast<int64_t>(camera_state.intrinsics.size()),
          camera_state.I_q_C, camera_state.I_p_C,
          GetLandmarkParameterBlock(map_landmark_config.landmark_param, landmark), sigma, loss,
          &residual_id, problem, /*same_map=*/false, /*check_prediction=*/false, inter_map);
    }
    // A null term is neither recorded nor counted, so the count stays in step with the residual
    // ids stored here. OptimizeMultipleMaps uses the count to decide whether an absent reference
    // transformation is worth an error.
    if (term != nullptr) {
      state_buffers.visual_residual_block_ids.push_back(residual_id);
      ++*num_added_visual_cost_terms;
    }
  }
}

void SetMapStatesConstant(StateBuffers* state_buffers_ptr, ceres::Problem* problem_ptr,
                          const map_structure::Map* map) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem_ptr);
  CHECK_NOTNULL(map);
  // Landmarks come first and are held for localization maps too, since a cross-map term can point
  // at a landmark of any map. Their values live in the map itself, not in the state buffers.
  for (const auto& landmark : map->point_landmarks()) {
    // The landmark parametrization is not passed in, so both possible start addresses are tried.
    if (landmark->is_inverse_depth) {
      // The whole point, or its inverse depth alone.
      SetParameterBlockConstantIfPresent(problem_ptr, landmark->inverse_depth_point.data());
      SetParameterBlockConstantIfPresent(problem_ptr, landmark->inverse_depth_point.data() + 2);
    } else {
      SetParameterBlockConstantIfPresent(problem_ptr, landmark->G_point.data());
    }
  }
  if (map->GetLocalizationSummaryMap() != nullptr) return;
  for (const auto& entry : map->keyframes()) {
    const auto index = state_buffers_ptr->keyframe_id_to_state_index.find(entry.first);
    // A keyframe that was given no state has no block to hold.
    if (index == state_buffers_ptr->keyframe_id_to_state_index.end()) continue;
    InertialState& state = state_buffers_ptr->inertial_states[index->second];
    SetParameterBlockConstantIfPresent(problem_ptr, state.pose);
    // The nine values are three separate blocks of three, starting at offsets 0, 3 and 6, and each
    // has to be held on its own.
    for (int part = 0; part < 9; part += 3) {
      SetParameterBlockConstantIfPresent(problem_ptr, state.speed_and_bias + part);
    }
  }
}

}  // namespace visual_inertial_optimization
