// Flags of the visual-inertial back end. Nothing assigns them after start-up: their defaults
// are the back end's configuration.

#include "base/commandlineflags/commandlineflags.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

// Only each landmark's own block is taken; the correlations between landmarks are not part of it.
DEFINE_bool(VIWLS_calculate_landmark_covariance, false,
            "Calculate the 3 x 3 diagonal block, corresponding to each point landmark, from the "
            "VIWLS-calculated joint covariance.");

// Asking ComputeCovariances for the IMU intrinsics covariance aborts when this state is not in the
// problem.
DEFINE_bool(VIWLS_calibrate_imu_intrinsics, false,
            "Calibrate IMU intrinsics in VIWLS.");

// The matching covariance can only be requested for a map with exactly one camera, as
// ComputeCovariances checks.
DEFINE_bool(VIWLS_calibrate_imu_camera_extrinsics, false,
            "Calibrate IMU-camera extrinsics in VIWLS.");

// Terms built with a distortion lookup table hold the intrinsics constant, so calibration has an
// effect only through terms built without one.
DEFINE_bool(VIWLS_calibrate_camera_intrinsics, false,
            "Calibrate fisheye camera intrinsics in VIWLS.");

// ComputeCovariances picks the approximate or the exact routine by the MapLandmarkConfig field of
// the matching name.
DEFINE_bool(VIWLS_landmark_covariance_use_approximation, true,
            "Compute approximate landmark covariance.");

DEFINE_bool(VIWLS_simulator_export_state_error_sigma_info, false,
            "In the VIWLS simulator, export the error state and corresponding sigma values to text "
            "files.");

// When state estimates are logged as well and their directory turns out unusable, EvaluateAndLog
// skips this log too.
DEFINE_bool(VIWLS_log_visual_residuals, false,
            "In VIWLS, log residuals for vision cost terms to text file (viwls_visual_residuals.txt).");

// Beyond its threshold a Huber loss grows linearly instead of quadratically, which bounds the pull
// of a wrong match on the solution.
DEFINE_bool(VIWLS_use_huber_loss_visual_cost_term, true,
            "Use Huber loss for visual cost terms.");

// Older landmarks stay in the problem but are held constant; FixOldLandmarks draws the line at 5
// seconds.
DEFINE_bool(VIWLS_enable_lite_com, false,
            "Enable the Lite-COM approximation that optimizes over only the recently observed "
            "landmarks.");

DEFINE_bool(VIWLS_incrementally_build_problem, false,
            "Enable the backend to build optimization problem incrementally.");

DEFINE_bool(enable_local_map_tracking, true,
            "Enable local map tracking.");

DEFINE_double(local_map_tracking_search_radius, 7.2,
            "Search radius in pixel for matching reprojected landmarks during local map tracking.");

DEFINE_double(local_reprojection_error_threshold, 10.0,
            "Reprojection error threshold (pixel) used for rejecting outliermatches in consecutive "
            "feature tracks and local loop closure.");

DEFINE_bool(enable_keypoint_pruning, true,
            "Prune the keypoints in viwls to reduce the computational load in realtime for COM.");

DEFINE_bool(enable_time_base_map_split, true,
            "If true, limit map-sizes in OVIWLS based on optimization solve times. Store the current "
            "map and start building a new map when solve times become large. If false, do not split "
            "maps.");

DEFINE_bool(enable_VIWLS_debug_output, false,
            "Enable debug output in OVIWLS.");

DEFINE_bool(load_online_map_in_VIO, true,
            "If true, this will load online map in VIO for COM. If false, this will only perform "
            "online mapping in the background.");

// Marginalizing turns what the removed states knew into a prior on the remaining ones, whereas
// dropping them loses it.
DEFINE_uint64(marginalize_n_keyframes, 20,
            "Marginalize information from 'n' temporal keyframes.");

DEFINE_bool(perform_full_multimap_optimization, false,
            "Optimize the transformatiom between multiple maps and their internal states in a "
            "multi-map optimization problem (slow). If false, only the transformation between "
            "multiple maps are optimized (faster).");

DEFINE_uint64(retain_n_keyframes, 5,
            "Retain information from 'n' temporal keyframes.");

DEFINE_string(save_map, "",
            "Filename to serialize the map to when the application exits. If none is given, the map "
            "won't be saved to disk automatically on exit (but SaveMap can still be called).");

DEFINE_bool(save_map_with_uuid_as_filename, false,
            "If true, the map will be saved with the filename set to the UUID of the map. Supersedes "
            "FLAGS_save_map.");

DEFINE_uint64(VIWLS_fisheye_buffer_size, 7,
            "Max. size of the fisheye image buffer used for OpenGL rendering in VIWLS.");

DEFINE_uint64(VIWLS_add_every_nth_keyframe, 3,
            "Add a keyframe to the map structure corresponding to every nth vio status message.");

// Running into this cap ends a solve as NO_CONVERGENCE, which SolveViwlsProblem reports as not
// solved, so the state buffers are not copied to the map.
DEFINE_uint64(VIWLS_ceres_max_num_iterations, 100,
            "Maximum number of iterations of the nonlinear optimization.");

// Applies to the first solve of a CeresConfig: SolveViwlsProblem then overwrites the option with
// the final radius of each solve. In Levenberg-Marquardt a larger radius means less damping.
DEFINE_double(VIWLS_ceres_initial_trust_region_radius, 10000.0,
            "Initial value of the trust region radius for the Levenberg-Marquardt nonlinear "
            "optimization.");

// Does not govern the OpenMP teams inside the sparse factorisation; SolveViwlsProblem turns those
// off around each solve.
DEFINE_uint64(VIWLS_ceres_num_threads, 1,
            "Target number of threads used by ceres.");

// While this is false, ceres writes the parameter blocks only at the end of a solve, so an
// iteration callback that reads them sees the starting values.
DEFINE_bool(VIWLS_ceres_update_state_every_iteration, false,
            "Update the state vector after every iteration of the nonlinear optimization.");

// Compared with the largest component of the gradient, so it depends on the scale of the cost,
// unlike the two relative tolerances below.
DEFINE_double(VIWLS_ceres_gradient_tolerance, 1e-10,
            "Gradient tolerance for terminating the nonlinear optimization.");

// Compared with the relative change of the cost. Doubles near 1 are about 2.2e-16 apart, so in
// effect only a step that leaves the cost unchanged to rounding meets this limit.
DEFINE_double(VIWLS_ceres_function_tolerance, 1e-16,
            "Function tolerance for terminating the nonlinear optimization.");

// Compared with the step length relative to the length of the whole parameter vector, so large
// coordinates in the map loosen it.
DEFINE_double(VIWLS_ceres_parameter_tolerance, 1e-15,
            "Parameter tolerance for terminating the nonlinear optimization.");

// Jacobi scaling evens out the column norms of the Jacobian, which matters when parameters of very
// different units share a problem.
DEFINE_bool(VIWLS_ceres_jacobi_scaling, false,
            "Normalize the Jacobian using Jacobi scaling before a linear solve.");

DEFINE_double(VIWLS_ceres_max_trust_region_radius, 1e+20,
            "Maximum value of the trust region radius for the Levenberg-Marquardt nonlinear "
            "optimization.");

// The sense is inverted: false leaves merging on.
DEFINE_bool(VIWLS_disable_multi_map_merging, false,
            "Disables multi-map merging. Disabling it makes VIWLS-ONLINE benchmarking deterministic.");

DEFINE_bool(VIWLS_execute_in_thread, true,
            "Execute VIWLS in std::threads outside of the graph.");

// Residuals are divided by this value, so it weighs vision against the other terms: at 2.0 the
// same pixel error costs a quarter of what it does at 1.0.
DEFINE_double(VIWLS_keypoint_pixel_sigma, 1.0,
            "Std. dev. of the pixel noise for the wide FOV camera.");

DEFINE_bool(VIWLS_log_maps_for_visualization, false,
            "Save the optimized maps to log files so that the maps can bevisualized for analysis.");

DEFINE_bool(VIWLS_log_state_to_file, false,
            "Log state estimates from VIWLS to file.");

DEFINE_bool(VIWLS_marginalize_spatially_close_keyframes, false,
            "Marginalize spatially close keyframes instead of dropping them.");

// The photometric builder accepts only a landmark block of size one, that is a single inverse
// depth.
DEFINE_bool(VIWLS_minimize_photometric_error, false,
            "If true, the photometric error will be minimized instead of the geometric error.");

// The default is the same text as kNLWLS at the end of these definitions, so the two have to
// change together.
DEFINE_string(VIWLS_nonlinear_optimization_type, "NLWLS",
            "Run nonlinear weighted least squares optimization with or without additional "
            "landmark-based outlier rejection.");

// In radians: 0.05 is about 2.9 degrees. The spatial keyframing rotation limit below is in
// degrees.
DEFINE_double(VIWLS_vio_drift_tolerance_rotation, 0.05,
            "Maximum accepted rotation drift (tilt angle error in radian) of keyframes as estimated "
            "by VIO, compared to loop closure estimates, before bundle adjustment optimization "
            "becomes required when running online VIWLS.");

DEFINE_double(VIWLS_vio_drift_tolerance_translation, 0.2,
            "Maximum accepted translation drift (m) of keyframes as estimatedby VIO, compared to "
            "loop closure estimates, before bundle adjustment optimization becomes required when "
            "running onlineVIWLS.");

DEFINE_bool(VIWLS_multi_map_use_visual_constraints, false,
            "Determines wether to use 2D to 3D matches or 3D to 3D matches for multi mapping.");

DEFINE_double(VIWLS_multi_map_ransac_disntace_threshold, 0.3,
            "Determines the threshold used for 2pt+1 RANSAC of the multi mapping.");

// One landmark cannot truly correspond to several others, so at least one match in such a group is
// wrong.
DEFINE_bool(VIWLS_multi_map_check_for_duplicated_pairs, true,
            "Wether to check if 3D-3D matches have many-to-one pairs or not.");

// A pseudo-Huber loss has no sharp switch: well below this value it is close to quadratic, well
// above it close to linear.
DEFINE_double(VIWLS_multi_map_huber_parameter, 1.0,
            "The threshold for which the pseudo-huber will kick in.");

DEFINE_bool(VIWLS_multi_map_compute_landmark_covariances, true,
            "Computes landmark covariances if it was determined that they were not computed before.");

// Solve times vary with the load of the machine, so a time-based split can fall at another place
// in a second run over the same data; counts do not.
DEFINE_bool(VIWLS_deterministic_map_split, false,
            "Make the map split due to the large problem size deterministically depend on the number "
            "of keyframes and landmarks, rather than on the time it takes to solve it.");

DEFINE_uint64(VIWLS_min_keyframes_for_map_split, 300,
            "The minimum number of keyframes to trigger a map split when the deterministic map split "
            "is enabled.");

DEFINE_uint64(VIWLS_min_landmarks_for_map_split, 8000,
            "The minimum number of landmarks to trigger a map split when the deterministic map split "
            "is enabled.");

DEFINE_bool(VIWLS_enable_spatial_keyframing, false,
            "Skips adding keyframes when relocalization status is valid and there are spatially "
            "close keyframes already in the map.");

DEFINE_int32(VIWLS_min_reloc_inliers_to_skip_keyframe, 80,
            "The minimum number of SBR inliers to skip adding a new keyframe.");

DEFINE_int32(VIWLS_min_num_spatially_close_keyframes, 0,
            "The minimum number of spatially close keyframes in order to skip a keyframe. Spatial "
            "proximity is defined by flags VIWLS_spatial_keyframing_translation_delta and "
            "VIWLS_spatial_keyframing_rotation_delta.");

DEFINE_double(VIWLS_spatial_keyframing_translation_delta, 0.3,
            "Maximum distance between keyframes to consider them spatially close.");

// In degrees: 30 is about 0.52 radian, so the value cannot be exchanged with the radian drift
// tolerance above.
DEFINE_double(VIWLS_spatial_keyframing_rotation_delta, 30.0,
            "Maximum rotation delta in degrees between keyframes to consider them spatially close.");

DEFINE_bool(VIWLS_use_vio_calibration_estimate, false,
            "Use the VIO online estimated calibration parameters in VIWLS.");

namespace visual_inertial_optimization {

// These strings may be built during static initialisation, whose order across source files is not
// fixed, so other files' static initialisers must not read them.
const std::string kNLWLS = "NLWLS";
const std::string kNLWLSOutlierRejection = "NLWLS_outlier_rejection";
const std::string kNLWLSItrOutlierRejection = "NLWLS_itr_outlier_rejection";

}  // namespace visual_inertial_optimization
