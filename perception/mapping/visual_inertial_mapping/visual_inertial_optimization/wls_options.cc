/*
 * Copies the current values of command-line flags into plain option records, and defines the enum
 * printers and the photometric sampling pattern. Each builder starts from a default-constructed
 * record, overwrites fields from the flags as they stand at the time of the call, and returns the
 * record, so a later flag change does not reach one already built. Two builders do more than copy:
 * the optimisation type decides a loop count, and two boolean flags together decide the landmark
 * parameterisation. An unknown type or a depth limit that is not positive ends the process.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

#include "base/commandlineflags/commandlineflags.h"
#include "base/logging/logging.h"

// These lines only declare the flags. Name and type must agree with the definition of each flag,
// so a renamed or retyped flag has to be changed here too.
DECLARE_bool(VIWLS_calibrate_camera_intrinsics);
DECLARE_bool(VIWLS_calibrate_imu_camera_extrinsics);
DECLARE_bool(VIWLS_calibrate_imu_intrinsics);
DECLARE_bool(VIWLS_use_huber_loss_visual_cost_term);
DECLARE_string(VIWLS_nonlinear_optimization_type);
DECLARE_uint64(VIWLS_ceres_max_num_iterations);
DECLARE_bool(VIWLS_calculate_landmark_covariance);
DECLARE_bool(VIWLS_log_state_to_file);
DECLARE_bool(VIWLS_minimize_photometric_error);
DECLARE_bool(VIWLS_incrementally_build_problem);
DECLARE_double(min_depth_of_pointlandmark_from_image_plane);
DECLARE_double(max_depth_of_pointlandmark_from_image_plane);
DECLARE_uint64(min_observations_to_triangulate_pointlandmark);
DECLARE_bool(VIWLS_use_inverse_depth_point);
DECLARE_bool(VIWLS_single_param_inverse_depth);
DECLARE_bool(VIWLS_landmark_covariance_use_approximation);
DECLARE_double(VIWLS_keypoint_pixel_sigma);
DECLARE_bool(VIWLS_multi_map_use_visual_constraints);
DECLARE_bool(VIWLS_multi_map_check_for_duplicated_pairs);
DECLARE_double(VIWLS_multi_map_ransac_disntace_threshold);
DECLARE_double(VIWLS_multi_map_huber_parameter);
DECLARE_bool(VIWLS_multi_map_compute_landmark_covariances);
DECLARE_bool(VIWLS_simulator_export_state_error_sigma_info);
DECLARE_bool(VIWLS_log_visual_residuals);
DECLARE_string(evaluation_log_directory);
DECLARE_bool(enable_VIWLS_debug_output);
DECLARE_uint64(marginalize_n_keyframes);
DECLARE_uint64(retain_n_keyframes);

namespace visual_inertial_optimization {

// Read as pairs with the Y table: the centre, four diagonal neighbours at distance 1 per axis,
// four points 2 pixels out along the axes, then the four corners of the 5 x 5 patch. Entry 5 is
// (-2, 0) and entry 12 is (2, -2). Both tables must keep the same length and order.
const std::vector<float> kPhotometricPatternX = {0, -1, 1, -1, 1, -2, 0, 2, 0, -2, 2, -2, 2};
const std::vector<float> kPhotometricPatternY = {0, -1, 1, 1, -1, 0, -2, 0, 2, -2, 2, 2, -2};

std::ostream& operator<<(std::ostream& out, ViwlsProblemType type) {
  switch (type) {
    case kFullViwls:
      return out << "kFullViwls";
    case kMarginalizedViwls:
      return out << "kMarginalizedViwls";
  }
  // Reached for a value outside the enumerators, such as 2 cast to this type; the stream is
  // returned with nothing added.
  return out;
}

std::ostream& operator<<(std::ostream& out, LandmarkParam param) {
  switch (param) {
    case kEuclidean:
      return out << "kEuclidean";
    case k3DInverseDepth:
      return out << "k3DInverseDepth";
    case k1DInverseDepth:
      return out << "k1DInverseDepth";
  }
  return out;
}

// These values are not the flag defaults: the Huber loss is off here, whereas its flag is
// registered as on. Fields that CreateWlsOptionsFromFlags does not assign, such as
// viwls_problem_type, keep the value given here.
WlsOptions::WlsOptions()
    : estimate_camera_intrinsics(false),
      estimate_imu_camera_extrinsics(false),
      estimate_imu_intrinsics(false),
      calculate_keyframe_covariance(false),
      calculate_landmark_covariance(false),
      calculate_calibration_parameters_covariance(false),
      use_huber_loss_visual_cost_term(false),
      nonlinear_optimization_type(kNLWLS),
      num_outlier_rejection_loops(1),
      log_viwls_state_estimates_to_file(false),
      minimize_photometric_error(false),
      fail_on_missing_inv_depth_base_keyframe(true),
      enable_lite_com(false),
      viwls_problem_type(kMarginalizedViwls),
      incrementally_build_problem(false) {}

DebugOptions::DebugOptions()
    : simulator_export_state_error_sigma_info(false), log_visual_residuals(false) {}

WlsOptions CreateWlsOptionsFromFlags() {
  WlsOptions options;
  options.estimate_camera_intrinsics = FLAGS_VIWLS_calibrate_camera_intrinsics;
  options.estimate_imu_camera_extrinsics = FLAGS_VIWLS_calibrate_imu_camera_extrinsics;
  options.estimate_imu_intrinsics = FLAGS_VIWLS_calibrate_imu_intrinsics;
  options.use_huber_loss_visual_cost_term = FLAGS_VIWLS_use_huber_loss_visual_cost_term;
  options.nonlinear_optimization_type = FLAGS_VIWLS_nonlinear_optimization_type;
  // Refers to the copy just stored in the record, so the reported type and the loop count derived
  // below come from the same string.
  const std::string& type = options.nonlinear_optimization_type;
  if (type == kNLWLS) {
    options.num_outlier_rejection_loops = 1;
  } else if (type == kNLWLSOutlierRejection) {
    options.num_outlier_rejection_loops = 2;
  } else if (type == kNLWLSItrOutlierRejection) {
    // The loop count follows the iteration limit: with the registered default of 100 it becomes
    // 100.
    options.num_outlier_rejection_loops = FLAGS_VIWLS_ceres_max_num_iterations;
  } else {
    // The comparison is exact and case-sensitive, so "nlwls" ends here. The process terminates,
    // and no record with an unmatched loop count is returned.
    LOG(FATAL) << "Undefined nonlinear optimization routine " << type;
  }
  options.calculate_landmark_covariance = FLAGS_VIWLS_calculate_landmark_covariance;
  options.log_viwls_state_estimates_to_file = FLAGS_VIWLS_log_state_to_file;
  options.minimize_photometric_error = FLAGS_VIWLS_minimize_photometric_error;
  options.incrementally_build_problem = FLAGS_VIWLS_incrementally_build_problem;
  return options;
}

MapLandmarkConfig CreateMapLandmarkConfigFromFlags() {
  // The limits must be strictly positive; 0.0 fails as well as negative values. The minimum is
  // tested first, so it is the one reported when both are bad.
  CHECK_GT(FLAGS_min_depth_of_pointlandmark_from_image_plane, 0.0);
  CHECK_GT(FLAGS_max_depth_of_pointlandmark_from_image_plane, 0.0);
  MapLandmarkConfig config;
  config.min_landmark_observations = FLAGS_min_observations_to_triangulate_pointlandmark;
  // The single-parameter flag counts only when inverse depth is on: off with single gives
  // kEuclidean, on without single gives k3DInverseDepth, on with single gives k1DInverseDepth.
  if (!FLAGS_VIWLS_use_inverse_depth_point) {
    config.landmark_param = kEuclidean;
  } else if (FLAGS_VIWLS_single_param_inverse_depth) {
    config.landmark_param = k1DInverseDepth;
  } else {
    config.landmark_param = k3DInverseDepth;
  }
  config.min_depth_of_pointlandmark_from_image_plane =
      FLAGS_min_depth_of_pointlandmark_from_image_plane;
  config.max_depth_of_pointlandmark_from_image_plane =
      FLAGS_max_depth_of_pointlandmark_from_image_plane;
  config.landmark_covariance_use_approximation = FLAGS_VIWLS_landmark_covariance_use_approximation;
  config.keypoint_pixel_sigma = FLAGS_VIWLS_keypoint_pixel_sigma;
  return config;
}

MultiMapOptions CreateMultiMapOptionsFromFlags() {
  // A default-constructed record differs from the flag configuration, for example a RANSAC
  // threshold of 0.0 against the registered 0.3, so every field is assigned below.
  MultiMapOptions options;
  options.use_visual_constraints = FLAGS_VIWLS_multi_map_use_visual_constraints;
  options.check_for_duplicated_pairs = FLAGS_VIWLS_multi_map_check_for_duplicated_pairs;
  options.ransac_distance_threshold = FLAGS_VIWLS_multi_map_ransac_disntace_threshold;
  options.huber_parameter = FLAGS_VIWLS_multi_map_huber_parameter;
  options.compute_landmark_covariances = FLAGS_VIWLS_multi_map_compute_landmark_covariances;
  return options;
}

DebugOptions CreateDebugOptionsFromFlags() {
  DebugOptions options;
  options.simulator_export_state_error_sigma_info =
      FLAGS_VIWLS_simulator_export_state_error_sigma_info;
  options.log_visual_residuals = FLAGS_VIWLS_log_visual_residuals;
  options.evaluation_log_directory = FLAGS_evaluation_log_directory;
  return options;
}

MapSparsifierConfig CreateMapSparsifierConfigFromFlags() {
  MapSparsifierConfig config;
  config.enable_debug_output = FLAGS_enable_VIWLS_debug_output;
  config.marginalize_n_keyframes = FLAGS_marginalize_n_keyframes;
  config.retain_n_keyframes = FLAGS_retain_n_keyframes;
  // Not driven by a flag: records built here have marginalization enabled whatever the other
  // settings are.
  config.enable_marginalization = true;
  return config;
}

}  // namespace visual_inertial_optimization
