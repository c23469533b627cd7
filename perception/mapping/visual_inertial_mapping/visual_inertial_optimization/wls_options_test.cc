/*
 * Pins down the registered flags and the records built from them. One test walks a table of flags
 * and compares type, help text, default and current value with the global registry. The others
 * call the builders, first with default flags and then with changed ones, and check the printers,
 * the sampling pattern and the fatal paths. Flags are process-wide state shared by the tests, so a
 * test that changes one in this process puts the default back afterwards. The death tests need no
 * such step, because their assignments happen in a child process.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/commandlineflags/commandlineflags.h"
#include "base/commandlineflags/flag_registry.h"
#include "gtest/gtest.h"

// Declared here are the flags that the tests read or assign through their FLAGS_ variables. The
// other flags in the table are reached by name through the registry and need no declaration.
DECLARE_string(VIWLS_nonlinear_optimization_type);
DECLARE_uint64(VIWLS_ceres_num_threads);
DECLARE_bool(VIWLS_use_inverse_depth_point);
DECLARE_bool(VIWLS_single_param_inverse_depth);
DECLARE_double(min_depth_of_pointlandmark_from_image_plane);
DECLARE_double(max_depth_of_pointlandmark_from_image_plane);
DECLARE_bool(enable_VIWLS_debug_output);
DECLARE_uint64(marginalize_n_keyframes);
DECLARE_uint64(retain_n_keyframes);

namespace base {

// Gives the tests a lookup by name that returns the registry's own record of a flag, from which
// type, help and both storage pointers can be read.
class FlagRegistryTestPeer {
 public:
  // Returns null for an unregistered name, so callers must test the result before using it. The
  // pointer refers to the registry's entry and is not owned by the caller.
  static const internal::CommandLineFlag* Find(const std::string& name) {
    FlagRegistry* registry = FlagRegistry::GlobalRegistry();
    // Held while the map is searched and released on return. The caller reads the flag's fields
    // after that, outside the lock.
    absl::MutexLock lock(&registry->mutex_);
    auto it = registry->flags_by_name_.find(name.c_str());
    return it == registry->flags_by_name_.end() ? nullptr : it->second;
  }
};

}  // namespace base

namespace visual_inertial_optimization {
namespace {

// The stored value at `storage` as the text of the table's default column.
bool Matches(const std::string& type, const void* storage, const std::string& expected) {
  // The storage pointer carries no type, so the type text alone selects the cast and has to name
  // what is really stored there. For bool, expected text other than "true" counts as false.
  if (type == "bool") return *static_cast<const bool*>(storage) == (expected == "true");
  // Compared without a tolerance: the stored value has to be the very double that the text parses
  // to. "0.05" therefore matches a flag defined as 0.05, although neither is exactly one
  // twentieth.
  if (type == "double") return *static_cast<const double*>(storage) == std::strtod(expected.c_str(), nullptr);
  if (type == "uint64") {
    // Parsed as unsigned 64-bit in base 10, so the whole range of the flag type can be written in
    // the table.
    return *static_cast<const uint64_t*>(storage) == std::strtoull(expected.c_str(), nullptr, 10);
  }
  if (type == "int32") return *static_cast<const int32_t*>(storage) == std::atoi(expected.c_str());
  if (type == "string") return *static_cast<const std::string*>(storage) == expected;
  // A type text not handled above never matches, so a row with a misspelt or new type fails
  // instead of passing unnoticed. A new flag type needs its own branch here.
  return false;
}

// Guards the command-line interface: a flag that is renamed, retyped, given another default or
// described differently makes a row fail. The check runs from table to registry, so a registered
// flag without a row is not noticed.
TEST(ViwlsFlags, RegisteredWithTypeDefaultAndHelp) {
  // Defaults are kept as text so that one table can hold bool, double, uint64, int32 and string
  // flags; Matches turns the text into the stored type.
  struct Row {
    const char* name;
    const char* type;
    const char* value;
    const char* help;
  };
  // Help texts are compared character for character, including spelling and spacing. A change to
  // the wording in a flag's definition has to be repeated here exactly, and a new default has to
  // be entered in the value column.
  const Row rows[] = {
      {"VIWLS_calculate_landmark_covariance", "bool", "false",
       "Calculate the 3 x 3 diagonal block, corresponding to each point landmark, from the VIWLS-calculated joint covariance."},
      {"VIWLS_calibrate_imu_intrinsics", "bool", "false",
       "Calibrate IMU intrinsics in VIWLS."},
      {"VIWLS_calibrate_imu_camera_extrinsics", "bool", "false",
       "Calibrate IMU-camera extrinsics in VIWLS."},
      {"VIWLS_calibrate_camera_intrinsics", "bool", "false",
       "Calibrate fisheye camera intrinsics in VIWLS."},
      {"VIWLS_landmark_covariance_use_approximation", "bool", "true",
       "Compute approximate landmark covariance."},
      {"VIWLS_simulator_export_state_error_sigma_info", "bool", "false",
       "In the VIWLS simulator, export the error state and corresponding sigma values to text files."},
      {"VIWLS_log_visual_residuals", "bool", "false",
       "In VIWLS, log residuals for vision cost terms to text file (viwls_visual_residuals.txt)."},
      {"VIWLS_use_huber_loss_visual_cost_term", "bool", "true",
       "Use Huber loss for visual cost terms."},
      {"VIWLS_enable_lite_com", "bool", "false",
       "Enable the Lite-COM approximation that optimizes over only the recently observed landmarks."},
      {"VIWLS_incrementally_build_problem", "bool", "false",
       "Enable the backend to build optimization problem incrementally."},
      {"enable_local_map_tracking", "bool", "true",
       "Enable local map tracking."},
      {"local_map_tracking_search_radius", "double", "7.2",
       "Search radius in pixel for matching reprojected landmarks during local map tracking."},
      {"local_reprojection_error_threshold", "double", "10.0",
       "Reprojection error threshold (pixel) used for rejecting outliermatches in consecutive feature tracks and local loop closure."},
      {"enable_keypoint_pruning", "bool", "true",
       "Prune the keypoints in viwls to reduce the computational load in realtime for COM."},
      {"enable_time_base_map_split", "bool", "true",
       "If true, limit map-sizes in OVIWLS based on optimization solve times. Store the current map and start building a new map when solve times become large. If false, do not split maps."},
      {"enable_VIWLS_debug_output", "bool", "false",
       "Enable debug output in OVIWLS."},
      {"load_online_map_in_VIO", "bool", "true",
       "If true, this will load online map in VIO for COM. If false, this will only perform online mapping in the background."},
      {"marginalize_n_keyframes", "uint64", "20",
       "Marginalize information from 'n' temporal keyframes."},
      {"perform_full_multimap_optimization", "bool", "false",
       "Optimize the transformatiom between multiple maps and their internal states in a multi-map optimization problem (slow). If false, only the transformation between multiple maps are optimized (faster)."},
      {"retain_n_keyframes", "uint64", "5",
       "Retain information from 'n' temporal keyframes."},
      {"save_map", "string", "",
       "Filename to serialize the map to when the application exits. If none is given, the map won't be saved to disk automatically on exit (but SaveMap can still be called)."},
      {"save_map_with_uuid_as_filename", "bool", "false",
       "If true, the map will be saved with the filename set to the UUID of the map. Supersedes FLAGS_save_map."},
      {"VIWLS_fisheye_buffer_size", "uint64", "7",
       "Max. size of the fisheye image buffer used for OpenGL rendering in VIWLS."},
      {"VIWLS_add_every_nth_keyframe", "uint64", "3",
       "Add a keyframe to the map structure corresponding to every nth vio status message."},
      {"VIWLS_ceres_max_num_iterations", "uint64", "100",
       "Maximum number of iterations of the nonlinear optimization."},
      {"VIWLS_ceres_initial_trust_region_radius", "double", "10000.0",
       "Initial value of the trust region radius for the Levenberg-Marquardt nonlinear optimization."},
      {"VIWLS_ceres_num_threads", "uint64", "1",
       "Target number of threads used by ceres."},
      {"VIWLS_ceres_update_state_every_iteration", "bool", "false",
       "Update the state vector after every iteration of the nonlinear optimization."},
      {"VIWLS_ceres_gradient_tolerance", "double", "1e-10",
       "Gradient tolerance for terminating the nonlinear optimization."},
      {"VIWLS_ceres_function_tolerance", "double", "1e-16",
       "Function tolerance for terminating the nonlinear optimization."},
      {"VIWLS_ceres_parameter_tolerance", "double", "1e-15",
       "Parameter tolerance for terminating the nonlinear optimization."},
      {"VIWLS_ceres_jacobi_scaling", "bool", "false",
       "Normalize the Jacobian using Jacobi scaling before a linear solve."},
      {"VIWLS_ceres_max_trust_region_radius", "double", "1e+20",
       "Maximum value of the trust region radius for the Levenberg-Marquardt nonlinear optimization."},
      {"VIWLS_disable_multi_map_merging", "bool", "false",
       "Disables multi-map merging. Disabling it makes VIWLS-ONLINE benchmarking deterministic."},
      {"VIWLS_execute_in_thread", "bool", "true",
       "Execute VIWLS in std::threads outside of the graph."},
      {"VIWLS_keypoint_pixel_sigma", "double", "1.0",
       "Std. dev. of the pixel noise for the wide FOV camera."},
      {"VIWLS_log_maps_for_visualization", "bool", "false",
       "Save the optimized maps to log files so that the maps can bevisualized for analysis."},
      {"VIWLS_log_state_to_file", "bool", "false",
       "Log state estimates from VIWLS to file."},
      {"VIWLS_marginalize_spatially_close_keyframes", "bool", "false",
       "Marginalize spatially close keyframes instead of dropping them."},
      {"VIWLS_minimize_photometric_error", "bool", "false",
       "If true, the photometric error will be minimized instead of the geometric error."},
      {"VIWLS_nonlinear_optimization_type", "string", "NLWLS",
       "Run nonlinear weighted least squares optimization with or without additional landmark-based outlier rejection."},
      {"VIWLS_vio_drift_tolerance_rotation", "double", "0.05",
       "Maximum accepted rotation drift (tilt angle error in radian) of keyframes as estimated by VIO, compared to loop closure estimates, before bundle adjustment optimization becomes required when running online VIWLS."},
      {"VIWLS_vio_drift_tolerance_translation", "double", "0.2",
       "Maximum accepted translation drift (m) of keyframes as estimatedby VIO, compared to loop closure estimates, before bundle adjustment optimization becomes required when running onlineVIWLS."},
      {"VIWLS_multi_map_use_visual_constraints", "bool", "false",
       "Determines wether to use 2D to 3D matches or 3D to 3D matches for multi mapping."},
      {"VIWLS_multi_map_ransac_disntace_threshold", "double", "0.3",
       "Determines the threshold used for 2pt+1 RANSAC of the multi mapping."},
      {"VIWLS_multi_map_check_for_duplicated_pairs", "bool", "true",
       "Wether to check if 3D-3D matches have many-to-one pairs or not."},
      {"VIWLS_multi_map_huber_parameter", "double", "1.0",
       "The threshold for which the pseudo-huber will kick in."},
      {"VIWLS_multi_map_compute_landmark_covariances", "bool", "true",
       "Computes landmark covariances if it was determined that they were not computed before."},
      {"VIWLS_deterministic_map_split", "bool", "false",
       "Make the map split due to the large problem size deterministically depend on the number of keyframes and landmarks, rather than on the time it takes to solve it."},
      {"VIWLS_min_keyframes_for_map_split", "uint64", "300",
       "The minimum number of keyframes to trigger a map split when the deterministic map split is enabled."},
      {"VIWLS_min_landmarks_for_map_split", "uint64", "8000",
       "The minimum number of landmarks to trigger a map split when the deterministic map split is enabled."},
      {"VIWLS_enable_spatial_keyframing", "bool", "false",
       "Skips adding keyframes when relocalization status is valid and there are spatially close keyframes already in the map."},
      {"VIWLS_min_reloc_inliers_to_skip_keyframe", "int32", "80",
       "The minimum number of SBR inliers to skip adding a new keyframe."},
      {"VIWLS_min_num_spatially_close_keyframes", "int32", "0",
       "The minimum number of spatially close keyframes in order to skip a keyframe. Spatial proximity is defined by flags VIWLS_spatial_keyframing_translation_delta and VIWLS_spatial_keyframing_rotation_delta."},
      {"VIWLS_spatial_keyframing_translation_delta", "double", "0.3",
       "Maximum distance between keyframes to consider them spatially close."},
      {"VIWLS_spatial_keyframing_rotation_delta", "double", "30.0",
       "Maximum rotation delta in degrees between keyframes to consider them spatially close."},
      {"VIWLS_use_vio_calibration_estimate", "bool", "false",
       "Use the VIO online estimated calibration parameters in VIWLS."},
      {"local_level_latitude_degrees", "double", "46.5",
       "The latitude of the local level merging frame."},
      {"local_level_longitude_degrees", "double", "7.5",
       "The longitude of the local level merging frame."},
      {"local_level_altitude_meters", "double", "500.0",
       "The altitude of the local level merging frame."},
      {"landmark_quality_min_observation_angle_deg", "double", "5.0",
       "Minimum angle disparity of observers for a landmark to be well constrained."},
      {"landmark_quality_min_observers", "int32", "3",
       "Minimum number of observers for a landmark to be well constrained."},
      {"landmark_quality_max_distance_from_closest_observer", "double", "50.0",
       "Maximum distance from closest observer for a landmark to be well constrained [m]."},
      {"max_condition_num_to_triangulate", "int32", "100",
       "Maximum condition number for the system of linear equations in point landmark triangulation."},
      {"max_depth_of_pointlandmark_from_image_plane", "double", "15.0",
       "Maximum depth of point landmarks from the image plane (in m)."},
      {"min_depth_of_pointlandmark_from_image_plane", "double", "0.05",
       "Minimum depth of point landmarks from the image plane (in m)."},
      {"min_observations_to_triangulate_pointlandmark", "uint64", "5",
       "Minimum number of observations required for initializing a new point landmark."},
      {"min_triangulation_angle", "double", "2.0",
       "Minimum incidence angle between point landmark observations (in deg.)."},
      {"VIWLS_max_keypoint_scale", "double", "4.0",
       "Maximum admissible feature scale in visual-inertial WLS."},
      {"VIWLS_single_param_inverse_depth", "bool", "false",
       "Enable single parameter inverse depth parameterization for landmarks in VIWLS."},
      {"VIWLS_use_inverse_depth_point", "bool", "false",
       "Use inverse depth landmarks in visual-inertial WLS."},
      {"pose_graph_use_switchable_constraints_for_5_DOF", "bool", "true",
       "Whether to use switchable constraints for the five DoF loop closure constraints which down weight outliers. (Suenderhauf IROS 2012)"},
      {"pose_graph_use_tukey_loss_function_for_5_DOF", "bool", "false",
       "Whether to use the tukey loss function for the 5 DOF constraints."},
      {"robust_pose_graph_outlier_squared_residual_for_5_DOF", "double", "29007.13",
       "The scale for either the loss function or the switch constraints for the 5 DOF constraints in terms of the squared residual."},
  };
  for (const Row& row : rows) {
    // Adds the flag's name to failures inside the loop, which would otherwise all point at the
    // same few source lines without telling which row was at fault.
    SCOPED_TRACE(row.name);
    const base::internal::CommandLineFlag* flag = base::FlagRegistryTestPeer::Find(row.name);
    // ASSERT rather than EXPECT, because the lines below dereference the pointer. A missing flag
    // leaves the test at once, so the rows after it are not checked in that run.
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->type, row.type);
    EXPECT_EQ(flag->help, row.help);
    EXPECT_TRUE(Matches(row.type, flag->default_storage, row.value));
    // The current value must equal the default too. This holds only while no command-line argument
    // has overridden the flag and no earlier test has left a changed value behind, which is why
    // the tests below restore what they set.
    EXPECT_TRUE(Matches(row.type, flag->current_storage, row.value));
  }
  // Reads the flag through its variable instead of the registry, showing that both routes give the
  // 1 listed in the table.
  EXPECT_EQ(FLAGS_VIWLS_ceres_num_threads, 1u);
}

// Runs each builder on the default flags, then changes flags to exercise the derived fields. The
// order matters: the first expectations assume untouched flags, and each later block resets its
// flags before the next one begins.
TEST(WlsOptions, DefaultsAndBuilders) {
  const WlsOptions wls = CreateWlsOptionsFromFlags();
  EXPECT_EQ(wls.nonlinear_optimization_type, "NLWLS");
  EXPECT_EQ(wls.num_outlier_rejection_loops, 1u);
  // True comes from the flag; the constructor alone gives false, as the check on a bare WlsOptions
  // further down shows. Together the two prove that the builder really overwrites this field.
  EXPECT_TRUE(wls.use_huber_loss_visual_cost_term);
  // This field and the problem type are not assigned by the builder, so these two checks cover the
  // constructor's values surviving the call.
  EXPECT_TRUE(wls.fail_on_missing_inv_depth_base_keyframe);
  EXPECT_EQ(wls.viwls_problem_type, kMarginalizedViwls);
  // Gathers the switches expected to be off, whether they were copied from a flag or left as the
  // constructor set them.
  for (bool b : {wls.estimate_camera_intrinsics, wls.estimate_imu_camera_extrinsics,
                 wls.estimate_imu_intrinsics, wls.calculate_keyframe_covariance,
                 wls.calculate_landmark_covariance,
                 wls.calculate_calibration_parameters_covariance,
                 wls.log_viwls_state_estimates_to_file, wls.minimize_photometric_error,
                 wls.enable_lite_com, wls.incrementally_build_problem}) {
    EXPECT_FALSE(b);
  }
  // Built without the flags, so it shows the constructor's own value, in contrast to the true seen
  // above.
  EXPECT_FALSE(WlsOptions().use_huber_loss_visual_cost_term);

  const struct {
    const char* type;
    // The last row expects 100 because the iterative type takes its count from
    // VIWLS_ceres_max_num_iterations, which this test leaves at its default. A new default for
    // that flag changes this number as well.
    uint64_t loops;
  } types[] = {{"NLWLS", 1}, {"NLWLS_outlier_rejection", 2}, {"NLWLS_itr_outlier_rejection", 100}};
  for (const auto& t : types) {
    // Assigning the variable is enough, since the builder reads the flags anew on each call.
    FLAGS_VIWLS_nonlinear_optimization_type = t.type;
    EXPECT_EQ(CreateWlsOptionsFromFlags().num_outlier_rejection_loops, t.loops) << t.type;
  }
  // The loop ends on the iterative type. Without this reset, later code in the process would see
  // that value, and the registry test would fail on it if it ran afterwards.
  FLAGS_VIWLS_nonlinear_optimization_type = "NLWLS";

  const MapLandmarkConfig landmarks = CreateMapLandmarkConfigFromFlags();
  EXPECT_EQ(landmarks.min_landmark_observations, 5u);
  EXPECT_EQ(landmarks.landmark_param, kEuclidean);
  // Exact equality is right here, because the value is only copied from the flag to the record and
  // never computed with.
  EXPECT_EQ(landmarks.min_depth_of_pointlandmark_from_image_plane, 0.05);
  EXPECT_EQ(landmarks.max_depth_of_pointlandmark_from_image_plane, 15.0);
  EXPECT_TRUE(landmarks.landmark_covariance_use_approximation);
  EXPECT_EQ(landmarks.keypoint_pixel_sigma, 1.0);
  const struct {
    bool inverse_depth, single_param;
    // Covers all four combinations of the two flags. The second row is the one easily broken:
    // asking for a single parameter while inverse depth is off must still give kEuclidean.
    LandmarkParam expected;
  } params[] = {{false, false, kEuclidean},
                {false, true, kEuclidean},
                {true, false, k3DInverseDepth},
                {true, true, k1DInverseDepth}};
  for (const auto& p : params) {
    FLAGS_VIWLS_use_inverse_depth_point = p.inverse_depth;
    FLAGS_VIWLS_single_param_inverse_depth = p.single_param;
    EXPECT_EQ(CreateMapLandmarkConfigFromFlags().landmark_param, p.expected);
  }
  // The last row left both flags on; they go back to their registered default of false.
  FLAGS_VIWLS_use_inverse_depth_point = false;
  FLAGS_VIWLS_single_param_inverse_depth = false;

  // The expected values are the flags' defaults. Four of the five differ from the struct's own,
  // such as 0.3 against 0.0 for the threshold, so a field the builder forgot to copy would show
  // up; use_visual_constraints is false in both.
  const MultiMapOptions multi_map = CreateMultiMapOptionsFromFlags();
  EXPECT_FALSE(multi_map.use_visual_constraints);
  EXPECT_TRUE(multi_map.check_for_duplicated_pairs);
  EXPECT_EQ(multi_map.ransac_distance_threshold, 0.3);
  EXPECT_EQ(multi_map.huber_parameter, 1.0);
  EXPECT_TRUE(multi_map.compute_landmark_covariances);
  // Both switches are off by default in the constructor and in the flags, so these checks confirm
  // the combined default rather than the copying.
  const DebugOptions debug = CreateDebugOptionsFromFlags();
  EXPECT_FALSE(debug.simulator_export_state_error_sigma_info);
  EXPECT_FALSE(debug.log_visual_residuals);
  EXPECT_EQ(debug.evaluation_log_directory, "");

  // The struct's own defaults agree with the flags': 5 kept, 20 marginalised.
  for (const MapSparsifierConfig& sparsifier :
       {MapSparsifierConfig(), CreateMapSparsifierConfigFromFlags()}) {
    EXPECT_FALSE(sparsifier.enable_debug_output);
    EXPECT_EQ(sparsifier.retain_n_keyframes, 5u);
    EXPECT_EQ(sparsifier.marginalize_n_keyframes, 20u);
    EXPECT_TRUE(sparsifier.enable_marginalization);
  }
  // The loop above cannot tell copied values from struct defaults, because the two agree. These
  // values differ from the defaults, and 7 and 3 differ from each other, so a skipped copy or a
  // swap of the two counts is caught.
  FLAGS_enable_VIWLS_debug_output = true;
  FLAGS_marginalize_n_keyframes = 7;
  FLAGS_retain_n_keyframes = 3;
  const MapSparsifierConfig sparsifier = CreateMapSparsifierConfigFromFlags();
  EXPECT_TRUE(sparsifier.enable_debug_output);
  EXPECT_EQ(sparsifier.marginalize_n_keyframes, 7u);
  EXPECT_EQ(sparsifier.retain_n_keyframes, 3u);
  // Still true after the other settings changed, since the builder sets it to a constant.
  EXPECT_TRUE(sparsifier.enable_marginalization);
  // Restores the three flags to the values that the registry table expects.
  FLAGS_enable_VIWLS_debug_output = false;
  FLAGS_marginalize_n_keyframes = 20;
  FLAGS_retain_n_keyframes = 5;
}

// Fixes the printed enumerator names and the sampling offsets, so that a reordered enum or pattern
// does not go unnoticed.
TEST(WlsOptions, PrintersAndPhotometricPattern) {
  // One integer is tried on both enums. The value 2 is past the end of ViwlsProblemType but is
  // k1DInverseDepth in the other, while 7 and -1 lie outside both and must print nothing.
  const struct {
    int value;
    const char* problem_type;
    const char* landmark_param;
  } cases[] = {{0, "kFullViwls", "kEuclidean"},
               {1, "kMarginalizedViwls", "k3DInverseDepth"},
               {2, "", "k1DInverseDepth"},
               {7, "", ""},
               {-1, "", ""}};
  for (const auto& c : cases) {
    // Fresh streams for each row, so that the text compared below holds the output of one print
    // and nothing from earlier rows.
    std::ostringstream a, b;
    // Casting a number that has no enumerator is well defined here, because both enums have
    // int32_t as their fixed underlying type.
    a << static_cast<ViwlsProblemType>(c.value);
    b << static_cast<LandmarkParam>(c.value);
    EXPECT_EQ(a.str(), c.problem_type) << c.value;
    EXPECT_EQ(b.str(), c.landmark_param) << c.value;
  }
  // Compares order as well as content: the offsets are paired by index, so moving an entry in one
  // table alone would change the sampled points.
  EXPECT_EQ(kPhotometricPatternX,
            std::vector<float>({0, -1, 1, -1, 1, -2, 0, 2, 0, -2, 2, -2, 2}));
  EXPECT_EQ(kPhotometricPatternY,
            std::vector<float>({0, -1, 1, 1, -1, 0, -2, 0, 2, -2, 2, 2, -2}));
}

// The DeathTest suffix makes GoogleTest run this suite before the ordinary ones. Each statement
// runs in a child process that is expected to die with a message matching the pattern, and the
// parent's flags stay as they were.
TEST(WlsOptionsDeathTest, InvalidFlags) {
  // Differs from the accepted "NLWLS" in case alone, which shows that the match is case-sensitive.
  // The message must repeat the rejected text.
  EXPECT_DEATH(
      {
        FLAGS_VIWLS_nonlinear_optimization_type = "nlwls";
        CreateWlsOptionsFromFlags();
      },
      "Undefined nonlinear optimization routine nlwls");
  // Zero is the boundary value: the limit has to be greater than 0.0, not merely non-negative. The
  // parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(
      {
        FLAGS_min_depth_of_pointlandmark_from_image_plane = 0.0;
        CreateMapLandmarkConfigFromFlags();
      },
      "Check failed: FLAGS_min_depth_of_pointlandmark_from_image_plane > 0.0 \\(0 vs. 0\\)");
  // The minimum still has its default of 0.05 in this child, since the zero set above stayed in
  // the other one. The first check therefore passes and the failure comes from the maximum.
  EXPECT_DEATH(
      {
        FLAGS_max_depth_of_pointlandmark_from_image_plane = -1.0;
        CreateMapLandmarkConfigFromFlags();
      },
      "Check failed: FLAGS_max_depth_of_pointlandmark_from_image_plane > 0.0 \\(-1 vs. 0\\)");
}

}  // namespace
}  // namespace visual_inertial_optimization
