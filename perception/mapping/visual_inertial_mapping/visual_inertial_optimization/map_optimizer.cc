/*
 * Optimises a shared visual-inertial map in two ways: a batch solve delegated to
 * RunViwlsOptimization, and an incremental solve that edits a caller-owned Ceres problem which
 * stays alive between calls. The incremental path triangulates what the latest keyframes see,
 * brings the problem in line with the result, then solves and removes outliers in passes, and
 * computes covariances only if the last pass succeeded. Map, state buffers and problem must stay
 * in step, so a landmark that becomes invalid in the map also has to leave the problem. Operations
 * that lock the map's mutex themselves must not be entered with it already held.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"

#include <cmath>
#include <mutex>

#include <ceres/problem.h>

#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/incremental_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::PointLandmark;

namespace {

// Room for the inertial states of a standalone optimisation.
constexpr size_t kStandaloneInertialStateCapacity = 1500;
// The maximum reprojection error (pixels) of triangulation outside an optimisation.
constexpr double kTriangulationMaxReprojectionError = 3.0;

}  // namespace

// The three option sets are copied into const members, so a caller that wants different settings
// has to build a new optimiser, which also starts with an empty covariance table.
MapOptimizer::MapOptimizer(const WlsOptions& wls_options,
                           const MapLandmarkConfig& map_landmark_config,
                           const DebugOptions& debug_options)
    : wls_options_(wls_options),
      map_landmark_config_(map_landmark_config),
      debug_options_(debug_options) {}

size_t MapOptimizer::InvalidateUnderobservedLandmarks(
    map_structure::Map* map, std::vector<generic::UniqueId>* invalidated_ids) {
  // The map is required, while `invalidated_ids` may be null, in which case only the count is
  // reported.
  CHECK_NOTNULL(map);
  std::lock_guard<std::mutex> lock(map->mutex());
  size_t count = 0;
  for (const DPtr<PointLandmark>& landmark : map->point_landmarks()) {
    // A landmark handle that is not resident stops the program here, before the dereference on the
    // next line.
    CHECK(landmark.IsResident());
    if (!landmark->is_valid) continue;
    // The comparison is strict: with a minimum of 6, a landmark with 5 observations is invalidated
    // and one with exactly 6 stays valid.
    if (landmark->incoming_visual_constraints.size() <
        map_landmark_config_.min_landmark_observations) {
      // Only the flag in the map changes. A caller that keeps a ViwlsProblem must pass the listed
      // ids to its RemoveLandmarks, or the problem goes on using these landmarks.
      landmark->is_valid = false;
      ++count;
      if (invalidated_ids != nullptr) invalidated_ids->push_back(landmark.GetId());
    }
  }
  return count;
}

bool MapOptimizer::Optimize(const CeresConfig& ceres_config,
                            const DistortionTables& distortion_tables,
                            const UndistortionTables& undistortion_tables,
                            const KeyframeIdSet& stationary_keyframes, bool keep_camera_tables,
                            const KeyframeDPtrs& latest_keyframes,
                            LandmarkAssociator* landmark_associator, map_structure::Map* map,
                            StateBuffers* state_buffers) {
  CHECK_NOTNULL(landmark_associator);
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(state_buffers);
  // The mutex is not recursive, so nothing called from here may lock the map again.
  std::lock_guard<std::mutex> lock(map->mutex());
  CHECK(map->GetNumKeyframes() > 1u);
  ceres::Solver::Summary summary;
  // Named empty tables let the conditionals below bind to an existing object of the same type, so
  // neither choice copies a table.
  const DistortionTables empty_distortion_tables;
  const UndistortionTables empty_undistortion_tables;
  // Estimated calibration makes tables built from the old calibration stale.
  const bool estimates_calibration = wls_options_.estimate_camera_intrinsics ||
                                     wls_options_.estimate_imu_camera_extrinsics ||
                                     wls_options_.estimate_imu_intrinsics;
  // Both kinds of table are handed on or neither is, and empty distortion tables also hold back
  // the undistortion tables. With IMU intrinsics estimated, keep_camera_tables false gives false
  // and true gives true; with no calibration estimated the flag makes no difference.
  const bool hand_on_tables =
      !distortion_tables.empty() && (keep_camera_tables || !estimates_calibration);
  const bool solved = RunViwlsOptimization(
      wls_options_, map_landmark_config_, ceres_config, debug_options_,
      /*retriangulate_valid=*/false,
      hand_on_tables ? distortion_tables : empty_distortion_tables,
      hand_on_tables ? undistortion_tables : empty_undistortion_tables, stationary_keyframes,
      latest_keyframes, landmark_associator, map, &summary, state_buffers, nullptr,
      LandmarkCovariancesOutput(), nullptr, nullptr, nullptr);
  // Counts the attempt whatever `solved` says, so a higher update count does not mean that the
  // solve succeeded.
  map->IncrementUpdateCount();
  return solved;
}

bool MapOptimizer::OptimizeStandalone(const CeresConfig& ceres_config,
                                      const DistortionTables& distortion_tables,
                                      const UndistortionTables& undistortion_tables,
                                      const KeyframeIdSet& stationary_keyframes,
                                      bool keep_camera_tables,
                                      LandmarkAssociator* landmark_associator,
                                      map_structure::Map* map) {
  // These buffers end with the call, so the caller gets only the returned flag and what is left in
  // the map and the associator.
  StateBuffers state_buffers(kStandaloneInertialStateCapacity);
  // Optimize takes the map's lock itself; locking here as well would lock the same mutex twice on
  // one thread.
  return Optimize(ceres_config, distortion_tables, undistortion_tables, stationary_keyframes,
                  keep_camera_tables, {}, landmark_associator, map, &state_buffers);
}

bool MapOptimizer::OptimizeIncrementally(
    const CeresConfig& ceres_config, const DistortionTables& distortion_tables,
    const UndistortionTables& undistortion_tables, const KeyframeIdSet& stationary_keyframes,
    const KeyframeDPtrs& latest_keyframes,
    const std::vector<generic::UniqueId>& updated_landmark_ids, size_t first_new_state_index,
    LandmarkAssociator* landmark_associator, map_structure::Map* map,
    StateBuffers* state_buffers, ViwlsProblem* viwls_problem) {
  CHECK_NOTNULL(landmark_associator);
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(state_buffers);
  ViwlsProblem* problem_ptr = viwls_problem;
  CHECK_NOTNULL(problem_ptr);
  std::lock_guard<std::mutex> lock(map->mutex());
  CHECK(map->GetNumKeyframes() > 1u);
  // Unlike Optimize, which accepts an empty keyframe list, this path needs at least one keyframe
  // to triangulate from.
  CHECK(!latest_keyframes.empty());

  std::vector<generic::UniqueId> newly_valid_landmark_ids;
  std::vector<generic::UniqueId> newly_invalid_landmark_ids;
  // Runs before the problem is edited, because its two id lists decide which landmarks enter the
  // problem and which leave it.
  TriangulateLandmarksOfKeyframes(map_landmark_config_, debug_options_,
                                  /*retriangulate_valid=*/false, distortion_tables,
                                  undistortion_tables, /*convert_to_euclidean=*/false,
                                  latest_keyframes, landmark_associator,
                                  kPipelineTriangulationMaxReprojectionError, map,
                                  &newly_valid_landmark_ids, &newly_invalid_landmark_ids);
  // Has to come before the call below, whose first argument reads front(), which is undefined on
  // an empty vector.
  CHECK(!state_buffers->inertial_states.empty());
  FormulateIncrementalProblem(state_buffers->inertial_states.front().id, distortion_tables, map,
                              first_new_state_index, stationary_keyframes,
                              newly_valid_landmark_ids, updated_landmark_ids,
                              newly_invalid_landmark_ids, state_buffers, viwls_problem);

  // Borrowed pointer: viwls_problem keeps ownership and must outlive its use here.
  ceres::Problem* problem = viwls_problem->problem.get();
  ceres::Solver::Summary summary;
  bool solved = false;
  uint64_t pass = 0;
  // The body runs before the count is tested, so 0 and 1 loops both give one pass and 2 gives two.
  // Each pass solves what the previous pass left after its outliers were removed.
  do {
    // Outlier removal can empty the problem between passes. The result is then false even if an
    // earlier pass succeeded, but logging and the update count below still happen.
    if (problem->NumResidualBlocks() == 0) {
      solved = false;
      break;
    }
    if (wls_options_.enable_lite_com) {
      FixOldLandmarks(*map, map_landmark_config_, state_buffers, problem);
    }
    // The solver gets a pointer to the config, so each pass starts from a new copy of the caller's
    // settings.
    CeresConfig config = ceres_config;
    if (config.termination_callback != nullptr) {
      // Set again on each pass, since landmarks removed by the previous pass can change the number
      // of parameters.
      config.termination_callback->set_num_parameters(
          static_cast<uint32_t>(problem->NumParameters()));
      config.termination_callback->set_num_cameras(map->GetNumCameras());
    }
    solved = SolveViwlsProblem(&config, &summary, problem);
    // The list still holds ids from triangulation or the previous pass, which have already been
    // removed from the problem.
    newly_invalid_landmark_ids.clear();
    RemoveOutliersAndUpdateMap(solved, map_landmark_config_, distortion_tables, state_buffers,
                               map, &newly_invalid_landmark_ids);
    viwls_problem->RemoveLandmarks(newly_invalid_landmark_ids);
  } while (++pass < wls_options_.num_outlier_rejection_loops);
  CHECK(problem != nullptr);

  EvaluateAndLog(wls_options_, map_landmark_config_, debug_options_, *map, *state_buffers,
                 problem);
  if (solved) {
    ComputeCovariances(map_landmark_config_, problem, map, state_buffers, nullptr,
                       LandmarkCovariancesOutput(), nullptr, nullptr, nullptr);
    if (map_landmark_config_.landmark_param != kEuclidean) {
      // Reused for landmarks that the inverse depth update rejects. They leave the problem here,
      // after the last solve, so that the next incremental call does not start with them.
      newly_invalid_landmark_ids.clear();
      UpdateInverseDepthLandmarks(map_landmark_config_.min_landmark_observations, map,
                                  &newly_invalid_landmark_ids,
                                  map_landmark_config_.min_depth_of_pointlandmark_from_image_plane,
                                  map_landmark_config_.max_depth_of_pointlandmark_from_image_plane);
      viwls_problem->RemoveLandmarks(newly_invalid_landmark_ids);
    }
  }
  map->IncrementUpdateCount();
  return solved;
}

void MapOptimizer::FormulateIncrementalProblem(
    const generic::UniqueId& first_state_id, const DistortionTables& distortion_tables,
    map_structure::Map* map, size_t first_new_state_index,
    const KeyframeIdSet& stationary_keyframes,
    const std::vector<generic::UniqueId>& newly_valid_landmark_ids,
    const std::vector<generic::UniqueId>& updated_landmark_ids,
    const std::vector<generic::UniqueId>& newly_invalid_landmark_ids, StateBuffers* state_buffers,
    ViwlsProblem* viwls_problem) {
  StateBuffers* state_buffers_ptr = state_buffers;
  CHECK_NOTNULL(state_buffers_ptr);
  ViwlsProblem* problem_ptr = viwls_problem;
  CHECK_NOTNULL(problem_ptr);
  CHECK_NOTNULL(map);
  CHECK(!state_buffers->inertial_states.empty());
  const TrajectoryPair trajectory(first_state_id, state_buffers->inertial_states.back().id);
  // Invalid landmarks go first, before terms are rebuilt or added for the others.
  viwls_problem->RemoveLandmarks(newly_invalid_landmark_ids);
  UpdateVisualErrorTermsOfLandmarks(wls_options_, map_landmark_config_, trajectory,
                                    distortion_tables, /*check_min_observations=*/false,
                                    wls_options_.fail_on_missing_inv_depth_base_keyframe, map,
                                    updated_landmark_ids, state_buffers, viwls_problem);
  AddNewLandmarks(wls_options_, map_landmark_config_, trajectory, distortion_tables,
                  wls_options_.fail_on_missing_inv_depth_base_keyframe, map,
                  newly_valid_landmark_ids, state_buffers, viwls_problem);
  viwls_problem->ResetImuIntegrationInfos();
  IdSet landmarks_with_terms;
  landmarks_with_terms.max_load_factor(1.0f);
  // Reserving the sum is an upper bound, since an id in both lists is stored once: 3 updated and 2
  // new ids reserve room for 5. The load factor is set first because reserve sizes the table by
  // it.
  landmarks_with_terms.reserve(updated_landmark_ids.size() + newly_valid_landmark_ids.size());
  landmarks_with_terms.insert(updated_landmark_ids.begin(), updated_landmark_ids.end());
  landmarks_with_terms.insert(newly_valid_landmark_ids.begin(), newly_valid_landmark_ids.end());
  AddNewStatesToProblem(wls_options_, map_landmark_config_, stationary_keyframes,
                        distortion_tables, map, landmarks_with_terms, trajectory,
                        first_new_state_index, state_buffers, viwls_problem);
}

void MapOptimizer::Triangulate(const DistortionTables& distortion_tables,
                               const UndistortionTables& undistortion_tables,
                               const KeyframeDPtrs& latest_keyframes,
                               LandmarkAssociator* landmark_associator, map_structure::Map* map,
                               std::vector<generic::UniqueId>* newly_valid_landmark_ids,
                               std::vector<generic::UniqueId>* newly_invalid_landmark_ids) {
  CHECK_NOTNULL(landmark_associator);
  CHECK_NOTNULL(map);
  std::lock_guard<std::mutex> lock(map->mutex());
  // Converts to Euclidean form when another parametrisation is configured, whereas
  // OptimizeIncrementally passes false.
  TriangulateLandmarksOfKeyframes(
      map_landmark_config_, debug_options_, /*retriangulate_valid=*/false, distortion_tables,
      undistortion_tables, map_landmark_config_.landmark_param != kEuclidean, latest_keyframes,
      landmark_associator, kTriangulationMaxReprojectionError, map, newly_valid_landmark_ids,
      newly_invalid_landmark_ids);
}

}  // namespace visual_inertial_optimization
