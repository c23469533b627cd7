/*
 * Runs the map optimization from start to finish: triangulate landmarks, build and solve the
 * least-squares problem once or several times with outlier rejection after each solve, log the
 * result, and compute the covariances asked for. State moves from the map into StateBuffers when
 * the problem is formulated, is changed there by ceres, and returns to the map only after a
 * successful solve. The ceres problem refers to those buffers by address, so they must stay alive
 * and in place while the problem is used. CeresConfig is passed through all passes and carries the
 * trust region radius from one solve to the next.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"

#include <omp.h>

#include <ceres/problem.h>
#include <ceres/solver.h>

#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "base/statistics/statistics.h"
#include "perception/map_data/map_structure/map_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/debug_exports.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_outlier_rejection.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

// CHOLMOD brings OpenMP in; without it there is nothing to serialise.
#pragma weak omp_get_max_active_levels
#pragma weak omp_set_max_active_levels

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

namespace {

// Landmarks whose every observation is at least this much older than the reference keyframe are
// held constant by Lite-COM.
constexpr double kLiteComLandmarkAgeSeconds = 5.0;

// Runs the OpenMP regions this thread starts on this thread alone while it lives. Debian's CHOLMOD
// splits each supernode over a team of 4 threads whatever OMP_NUM_THREADS says; on two cores the
// team's wake-ups and spinning cost more than the split saves. The team only clears and scatters
// entries, so the factor is the same.
class SerialOpenMpRegions {
 public:
  // The two functions are weak symbols, so their addresses are null when no OpenMP runtime is
  // loaded. The constructor then leaves previous_ at -1 and the destructor has nothing to undo.
  SerialOpenMpRegions() {
    if (omp_get_max_active_levels == nullptr || omp_set_max_active_levels == nullptr) return;
    previous_ = omp_get_max_active_levels();
    // With zero active levels allowed, each parallel region runs with a team of one. The old limit
    // has to be read before this call to be restorable.
    omp_set_max_active_levels(0);
  }
  ~SerialOpenMpRegions() {
    if (previous_ >= 0) omp_set_max_active_levels(previous_);
  }
  // A copy would restore the limit a second time, possibly in the middle of another guard's life.
  SerialOpenMpRegions(const SerialOpenMpRegions&) = delete;
  SerialOpenMpRegions& operator=(const SerialOpenMpRegions&) = delete;

 private:
  // Negative means that nothing was changed; a real limit is zero or more.
  int previous_ = -1;
};

}  // namespace

// Returns the outcome of the last pass only. The config is taken by value, so the radius learned
// in one pass reaches the next pass, but the caller's options keep their own. The covariance
// outputs may be null, and each null one is skipped; map, summary and state_buffers may not.
bool RunViwlsOptimization(const WlsOptions& wls_options,
                          const MapLandmarkConfig& map_landmark_config, CeresConfig ceres_config,
                          const DebugOptions& debug_options, bool retriangulate_valid,
                          const DistortionTables& distortion_tables,
                          const UndistortionTables& undistortion_tables,
                          const KeyframeIdSet& stationary_keyframes,
                          const KeyframeDPtrs& keyframes_to_triangulate,
                          LandmarkAssociator* landmark_associator, map_structure::Map* map,
                          ceres::Solver::Summary* summary, StateBuffers* state_buffers,
                          InertialStateCovarianceTable* keyframe_covariances,
                          LandmarkCovarianceTable* landmark_covariances,
                          Eigen::MatrixXd* camera_intrinsics_covariance,
                          Eigen::Matrix<double, 6, 6>* imu_camera_extrinsics_covariance,
                          Eigen::Matrix<double, 15, 15>* imu_intrinsics_covariance) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(summary);
  CHECK_NOTNULL(state_buffers);
  // Returns before triangulation, so the map, the summary and the buffers are left as they were.
  if (map->GetNumKeyframes() < 2u) {
    LOG(WARNING) << "Map contains only " << map->GetNumKeyframes()
                 << " keyframes. Returning without optimizing.";
    return false;
  }

  // An empty list means the whole map, not "triangulate nothing".
  if (keyframes_to_triangulate.empty()) {
    TriangulateLandmarks(map_landmark_config, debug_options, retriangulate_valid,
                         distortion_tables, undistortion_tables, landmark_associator, map,
                         kPipelineTriangulationMaxReprojectionError);
  } else {
    TriangulateLandmarksOfKeyframes(map_landmark_config, debug_options, retriangulate_valid,
                                    distortion_tables, undistortion_tables,
                                    /*convert_to_euclidean=*/false, keyframes_to_triangulate,
                                    landmark_associator, kPipelineTriangulationMaxReprojectionError,
                                    map, nullptr, nullptr);
  }

  // Declared outside the loop because logging and the covariances below still read the problem of
  // the last pass.
  ViwlsProblem problem;
  bool solved = false;
  uint64_t pass = 0;
  // The body runs at least once, even for a loop count of 0 or 1; a count of 3 gives three passes.
  do {
    // Every pass starts from an empty problem, since the outlier rejection at the end of the
    // previous one may have changed which landmarks take part.
    problem.Reset();
    solved = RunNonlinearLeastSquares(wls_options, map_landmark_config, stationary_keyframes,
                                      distortion_tables, map, &ceres_config, summary,
                                      state_buffers, &problem);
  } while (++pass < wls_options.num_outlier_rejection_loops);
  CHECK(problem.problem.get() != nullptr);

  // Also runs after a failed solve, so the logs then show states that were not copied to the map.
  EvaluateAndLog(wls_options, map_landmark_config, debug_options, *map, *state_buffers,
                 problem.problem.get());

  if (solved) {
    ComputeCovariances(map_landmark_config, problem.problem.get(), map, state_buffers,
                       keyframe_covariances, landmark_covariances, camera_intrinsics_covariance,
                       imu_camera_extrinsics_covariance, imu_intrinsics_covariance);
    // Comes after the covariances: landmark blocks can lie directly in the map's landmarks, and
    // ceres evaluates covariances at the current block values, so changing the landmarks first
    // would shift that point.
    if (map_landmark_config.landmark_param != kEuclidean) {
      UpdateInverseDepthLandmarks(map_landmark_config.min_landmark_observations, map, nullptr,
                                  map_landmark_config.min_depth_of_pointlandmark_from_image_plane,
                                  map_landmark_config.max_depth_of_pointlandmark_from_image_plane);
    }
  }
  return solved;
}

// One pass: formulate, optionally freeze old landmarks, solve, then update the map and reject
// outliers. The steps before the solve need the formulated problem and must be finished when the
// solve starts.
bool RunNonlinearLeastSquares(const WlsOptions& wls_options,
                              const MapLandmarkConfig& map_landmark_config,
                              const KeyframeIdSet& stationary_keyframes,
                              const DistortionTables& distortion_tables, map_structure::Map* map,
                              CeresConfig* ceres_config, ceres::Solver::Summary* summary,
                              StateBuffers* state_buffers_ptr, ViwlsProblem* viwls_problem) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(ceres_config);
  CHECK_NOTNULL(summary);
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(viwls_problem);
  FormulateViwlsProblem(wls_options, map_landmark_config, stationary_keyframes, distortion_tables,
                        map, state_buffers_ptr, viwls_problem);
  ceres::Problem* problem = viwls_problem->problem.get();
  // Nothing to solve. The map update and the outlier rejection are skipped as well, and the
  // summary is not written.
  if (problem->NumResidualBlocks() == 0) return false;
  if (wls_options.enable_lite_com) {
    LOG(INFO) << "Run Lite-COM for the map optimization.";
    FixOldLandmarks(*map, map_landmark_config, state_buffers_ptr, problem);
  }
  // The sizes are known only once the problem is formulated, and the callback needs them before
  // the first iteration. They are set anew in each pass because the problem may have changed.
  if (ceres_config->termination_callback != nullptr) {
    ceres_config->termination_callback->set_num_parameters(problem->NumParameters());
    ceres_config->termination_callback->set_num_cameras(map->GetNumCameras());
  }
  const bool solved = SolveViwlsProblem(ceres_config, summary, problem);
  std::vector<generic::UniqueId> new_invalid_landmark_ids;
  // Called for failed solves too: only the copy of the states depends on solved, the outlier
  // rejection does not. The collected ids are not used further here.
  RemoveOutliersAndUpdateMap(solved, map_landmark_config, distortion_tables, state_buffers_ptr,
                             map, &new_invalid_landmark_ids);
  return solved;
}

// Solves the problem, counts the outcome and stores the final trust region radius in the config
// for the next solve.
bool SolveViwlsProblem(CeresConfig* ceres_config, ceres::Solver::Summary* summary,
                       ceres::Problem* problem) {
  CHECK_NOTNULL(ceres_config);
  CHECK_NOTNULL(summary);
  CHECK_NOTNULL(problem);
  {
    // The inner scope ends the guard right after the solve, so later OpenMP work on this thread
    // gets its usual limit back.
    const SerialOpenMpRegions serial;
    ceres::Solve(ceres_config->options, problem, summary);
  }
  // Stays null for a termination type outside the cases below, and then nothing is logged or
  // counted.
  const char* name = nullptr;
  const char* counter = nullptr;
  switch (summary->termination_type) {
    case ceres::CONVERGENCE:
      name = "CONVERGENCE";
      counter = "VIWLS_num_map_solves_convergence";
      break;
    case ceres::NO_CONVERGENCE:
      name = "NO_CONVERGENCE";
      counter = "VIWLS_num_map_solves_no_convergence";
      break;
    case ceres::FAILURE:
      name = "FAILURE";
      counter = "VIWLS_num_map_solves_failure";
      break;
    case ceres::USER_SUCCESS:
      name = "USER_SUCCESS";
      counter = "VIWLS_num_map_solves_success";
      break;
    case ceres::USER_FAILURE:
      name = "USER_FAILURE";
      counter = "VIWLS_num_map_solves_user_failure";
      break;
  }
  if (name != nullptr) {
    LOG(INFO) << "MAP SOLVE: " << name;
    statistics::StatsCollector(counter).IncrementOne();
  }
  // The next solve continues with the radius this one ended with: a start at 1e4 that grew to 3e5
  // makes the next solve begin at 3e5. The list can be empty when ceres fails before its first
  // iteration, and then the old radius stays.
  if (!summary->iterations.empty()) {
    ceres_config->options.initial_trust_region_radius =
        summary->iterations.back().trust_region_radius;
  }
  // NO_CONVERGENCE counts as not solved, even when the cost went down before the iteration cap.
  return summary->termination_type == ceres::CONVERGENCE ||
         summary->termination_type == ceres::USER_SUCCESS;
}

// Freezes the landmarks that have no recent observation, which takes them out of the unknowns.
// Must run after formulation, as it looks up blocks of the finished problem.
void FixOldLandmarks(const map_structure::Map& map, const MapLandmarkConfig& map_landmark_config,
                     StateBuffers* state_buffers_ptr, ceres::Problem* problem) {
  CHECK(state_buffers_ptr != nullptr);
  CHECK(problem != nullptr);
  std::vector<DPtr<Keyframe>> last_keyframes;
  map_structure::GetLastKeyframes(map, &last_keyframes);
  if (last_keyframes.empty()) return;
  const double reference_time = last_keyframes.front()->timestamp;
  for (const DPtr<PointLandmark>& landmark : map.point_landmarks()) {
    // Null means that this landmark has no block to solve for in the problem, so there is nothing
    // to freeze.
    double* block = GetSolvedLandmarkBlock(map_landmark_config, landmark, *problem);
    if (block == nullptr) continue;
    // Starts as true, so a landmark without a single observation is frozen.
    bool old = true;
    for (const map_structure::ConstraintRef& observation : landmark->incoming_visual_constraints) {
      // One recent observation is enough to keep the landmark free. With a reference time of 100,
      // an observation at 95.1 is 4.9 seconds old and keeps it free, while one at 95.0 is exactly
      // 5 and does not. An observation later than the reference gives a negative age and also
      // counts as recent.
      if (reference_time - observation.GetKeyframe()->timestamp < kLiteComLandmarkAgeSeconds) {
        old = false;
        break;
      }
    }
    // The block stays in the problem, so its residuals still constrain the keyframes that saw the
    // landmark.
    if (old) problem->SetParameterBlockConstant(block);
  }
}

// Brings the map up to date after a solve and then rejects landmark outliers against it.
void RemoveOutliersAndUpdateMap(bool solved, const MapLandmarkConfig& map_landmark_config,
                                const DistortionTables& distortion_tables,
                                StateBuffers* state_buffers_ptr, map_structure::Map* map,
                                std::vector<generic::UniqueId>* new_invalid_landmark_ids) {
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(new_invalid_landmark_ids);
  // Looked up before the solved branch, so a map without calibration states in the buffers aborts
  // in either case. The reference points into the buffers, which must not be changed until the
  // rejection is done.
  const SensorCalibrationStates& calibration =
      generic::GetValueOrDie(state_buffers_ptr->sensor_calibration_states, map->GetId());
  if (solved) {
    CopyStatesToMap(*state_buffers_ptr, map);
  } else {
    LOG(INFO) << "Skip Map State Update";
  }
  // Follows the state copy so that the integrators are updated from the map's new states, and
  // comes before the rejection, which takes the same map.
  UpdateRollingShutterPoseIntegrators(map, nullptr);
  // The camera states come from the buffers and not from the map, also when the solve failed and
  // the copy was skipped.
  RejectLandmarkOutliers(map_landmark_config, calibration.camera_states, distortion_tables, map,
                         new_invalid_landmark_ids);
}

// Writes back the active keyframe states, the marginalized ones and the sensor calibration.
// Landmarks are not among them: the block that GetLandmarkParameterBlock hands out lies in the
// landmark itself.
void CopyStatesToMap(const StateBuffers& state_buffers, map_structure::Map* map) {
  CHECK_NOTNULL(map);
  CopyInertialStatesToMap(state_buffers.inertial_states, state_buffers.keyframe_id_to_state_index,
                          map);
  CopyInertialStatesToMap(state_buffers.marginalize_inertial_states,
                          state_buffers.marginalize_keyframe_to_inertial_state, map);
  CopySensorCalibrationStatesToMap(
      generic::GetValueOrDie(state_buffers.sensor_calibration_states, map->GetId()), map);
}

// Writes the optional exports and logs the calibration estimates; it does not change the map,
// which it takes as const.
void EvaluateAndLog(const WlsOptions& wls_options, const MapLandmarkConfig& map_landmark_config,
                    const DebugOptions& debug_options, const map_structure::Map& map,
                    const StateBuffers& state_buffers, ceres::Problem* problem) {
  CHECK_NOTNULL(problem);
  const SensorCalibrationStates& calibration =
      generic::GetValueOrDie(state_buffers.sensor_calibration_states, map.GetId());
  if (debug_options.simulator_export_state_error_sigma_info) {
    ExportStatesAndSigmas(state_buffers, calibration.camera_states, wls_options, map, problem);
  }
  // Without a directory the state export warns once and the residual log is skipped with it.
  bool directory_usable = true;
  if (wls_options.log_viwls_state_estimates_to_file) {
    directory_usable =
        LogStateEstimatesToFiles(debug_options, map, state_buffers, calibration.camera_states);
  }

  IdMap<int32_t> sensor_ids;
  // Must cover both options whose loops below look up sensor_ids with GetValueOrDie; a narrower
  // condition would leave the table empty and abort there.
  if (wls_options.estimate_camera_intrinsics || wls_options.estimate_imu_camera_extrinsics) {
    for (const auto& [camera_id, camera] : map.cameras()) {
      const DPtr<map_structure::Camera>* camera_dptr_it = &camera;
      // Checked before the camera is dereferenced on the next line.
      CHECK(camera_dptr_it->IsResident());
      sensor_ids[camera_id] = camera->sensor_camera_id;
    }
  }
  if (wls_options.estimate_imu_intrinsics) {
    // Sixteen values: gyro scale at 0, gyro misalignment at 3, accelerometer scale at 6, its
    // misalignment at 9, and a four-element quaternion at 12.
    const double* x = calibration.inertial_intrinsics_state;
    LOG(INFO) << "Estimated IMU intrinsics in VIWLS: ";
    LOG(INFO) << "gyro scale: " << Eigen::Vector3d(x);
    LOG(INFO) << "gyro misaligment: " << Eigen::Vector3d(x + 3);
    LOG(INFO) << "accel scale: " << Eigen::Vector3d(x + 6);
    LOG(INFO) << "accel misaligment: " << Eigen::Vector3d(x + 9);
    LOG(INFO) << "accel to gyro quaternion: " << Eigen::Vector4d(x + 12);
  }
  if (wls_options.estimate_camera_intrinsics) {
    for (const auto& [camera_id, state] : calibration.camera_states) {
      LOG(INFO) << "camera intrinsics: "
                << " camera sensor id " << generic::GetValueOrDie(sensor_ids, camera_id)
                << ", uuid " << camera_id.ToString() << ", values "
                << Eigen::Map<const Eigen::VectorXd>(
                       state.intrinsics.data(), static_cast<Eigen::Index>(state.intrinsics.size()));
    }
  }
  if (wls_options.estimate_imu_camera_extrinsics) {
    for (const auto& [camera_id, state] : calibration.camera_states) {
      const int32_t sensor_id = generic::GetValueOrDie(sensor_ids, camera_id);
      LOG(INFO) << "camera translation: camera sensor id " << sensor_id << ", uuid "
                << camera_id.ToString() << ", values " << Eigen::Vector3d(state.I_p_C);
      LOG(INFO) << "camera orientation: camera sensor id " << sensor_id << ", uuid "
                << camera_id.ToString() << ", values " << Eigen::Vector4d(state.I_q_C);
    }
  }
  // directory_usable changes only when state logging is on, so the residual log is skipped exactly
  // when that logging ran and reported an unusable directory.
  if (debug_options.log_visual_residuals &&
      (directory_usable || !wls_options.log_viwls_state_estimates_to_file)) {
    LogVisualResiduals(map_landmark_config, debug_options, state_buffers.visual_residual_block_ids,
                       problem);
  }
}

// Each output is optional and handled on its own, so one failure does not stop the rest. The
// function returns nothing; a failed table comes back empty and a failed matrix comes back zero.
void ComputeCovariances(const MapLandmarkConfig& map_landmark_config, ceres::Problem* problem,
                        map_structure::Map* map, StateBuffers* state_buffers,
                        InertialStateCovarianceTable* keyframe_covariances,
                        LandmarkCovarianceTable* landmark_covariances,
                        Eigen::MatrixXd* camera_intrinsics_covariance,
                        Eigen::Matrix<double, 6, 6>* imu_camera_extrinsics_covariance,
                        Eigen::Matrix<double, 15, 15>* imu_intrinsics_covariance) {
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(state_buffers);
  // The null test comes first, so the costly computation runs only when the table is wanted.
  if (keyframe_covariances != nullptr &&
      !ComputeInertialStatesCovariances(*map, state_buffers->inertial_states, problem,
                                        keyframe_covariances)) {
    keyframe_covariances->clear();
  }
  if (landmark_covariances != nullptr) {
    LOG(INFO) << "Computing landmark covariances.";
    const bool computed =
        map_landmark_config.landmark_covariance_use_approximation
            ? ComputeLandmarkCovariancesApproximate(map_landmark_config, *map, problem,
                                                    landmark_covariances)
            : ComputeLandmarkCovariancesExact(*map, problem, landmark_covariances);
    // Only a complete result reaches the map. After a failure the table is cleared, so that the
    // caller does not read a partial one.
    if (computed) {
      StoreLandmarkCovariancesInMap(*landmark_covariances, map);
    } else {
      landmark_covariances->clear();
      LOG(ERROR) << "Landmark covariance computation failed.";
    }
  }
  // Leaves before the calibration lookup and the single-camera check below, which would abort for
  // callers that never asked for these matrices.
  if (camera_intrinsics_covariance == nullptr && imu_camera_extrinsics_covariance == nullptr &&
      imu_intrinsics_covariance == nullptr) {
    return;
  }
  SensorCalibrationStates& sensor_calibration_states =
      generic::GetValueOrDie(state_buffers->sensor_calibration_states, map->GetId());
  if (camera_intrinsics_covariance != nullptr || imu_camera_extrinsics_covariance != nullptr) {
    // The outputs hold one matrix each and could not tell several cameras apart. The check also
    // makes the later use of cameras().begin() valid.
    CHECK(map->GetNumCameras() == 1u) << "Multiple cameras not supported in "
                                      << "ComputeStateCovariances";
  }
  if (camera_intrinsics_covariance != nullptr) {
    const CameraCalibrationState& camera = generic::GetValueOrDie(
        sensor_calibration_states.camera_states, map->cameras().begin()->first);
    const Eigen::Index n = static_cast<Eigen::Index>(camera.intrinsics.size());
    // Sized by the number of intrinsics, so five of them give a 5 x 5 matrix. Resizing leaves the
    // entries undefined, which is why the failure branch sets them to zero.
    camera_intrinsics_covariance->resize(n, n);
    if (!ComputeCameraIntrinsicsCovariance(camera.intrinsics, problem,
                                           camera_intrinsics_covariance)) {
      camera_intrinsics_covariance->setZero();
    }
  }
  if (imu_camera_extrinsics_covariance != nullptr) {
    const CameraCalibrationState& camera = generic::GetValueOrDie(
        sensor_calibration_states.camera_states, map->cameras().begin()->first);
    // Rotation and translation are separate blocks of four and three numbers, but a unit
    // quaternion has three degrees of freedom, so the result is 6 x 6 and not 7 x 7.
    if (!ComputeImuCameraExtrinsicsCovariance(camera.I_q_C, camera.I_p_C, problem,
                                              imu_camera_extrinsics_covariance->data())) {
      imu_camera_extrinsics_covariance->setZero();
    }
  }
  if (imu_intrinsics_covariance != nullptr) {
    // Ceres cannot give a covariance for a block it does not know, so a request without IMU
    // calibration switched on stops here with a clear message.
    CHECK(problem->HasParameterBlock(
        sensor_calibration_states.inertial_intrinsics_state))
        << "Problem does not contain intrinsics state. Make sure imu intrinsic "
        << "estimation is enabled.";
    // Fifteen rows for sixteen stored values: twelve scales and misalignments, plus three degrees
    // of freedom for the quaternion.
    if (!ComputeImuIntrinsicsCovariance(sensor_calibration_states.inertial_intrinsics_state,
                                        problem, imu_intrinsics_covariance->data())) {
      imu_intrinsics_covariance->setZero();
    }
  }
}

}  // namespace visual_inertial_optimization
