/*
 * Checks the mapping configuration as the flags produce it and as the session builder changes it.
 * Much of the checking compares the text form with literal strings, so a field that is renamed,
 * reordered or added in the printout fails here. Solver strategies and the memory limit do not
 * appear in that text and are read from the fields instead. Two tests change a global flag; they
 * build a config and put the flag back before they check the result, so the other tests still see
 * the defaults.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_config.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/commandlineflags/commandlineflags.h"

// The builders read these flags on each call, so a test can change one between two calls and
// compare the results.
DECLARE_bool(VIWLS_disable_multi_map_merging);
DECLARE_bool(enable_keypoint_pruning);

namespace visual_inertial_wls {
namespace {

// Streams a value into a fresh stream with default formatting. The expected strings depend on
// that: bools appear as 0 or 1, and 0.05 has no trailing zeros.
template <typename T>
std::string Print(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The printout of the flags' defaults, field by field.
constexpr char kDefaultPrintout[] =
    "ViwlsConfig: \n"
    "OnlineMappingConfig: \n"
    "enable_online_viwls: 0\n"
    "load_online_map_in_vio: 1\n"
    "enable_lite_com: 0\n"
    "incrementally_build_problem: 0\n"
    "\n"
    "MapFormulationConfig: \n"
    "vio_drift_tolerance_rotation: 0.05\n"
    "vio_drift_tolerance_translation: 0.2\n"
    "enable_keypoint_pruning: 1\n"
    "enable_local_map_tracking: 1\n"
    "add_every_nth_keyframe: 3\n"
    "\n"
    "WLS_options: \n"
    "estimate_camera_intrinsics: 0\n"
    "estimate_imu_camera_extrinsics: 0\n"
    "estimate_imu_intrinsics: 0\n"
    "calculate_keyframe_covariance: 0\n"
    "calculate_landmark_covariance: 0\n"
    "calculate_calibration_parameters_covariance: 0\n"
    "use_huber_loss_visual_cost_term: 1\n"
    "nonlinear_optimization_type: NLWLS\n"
    "num_outlier_rejection_loops: 1\n"
    "log_viwls_state_estimates_to_file: 0\n"
    "minimize_photometric_error: 0\n"
    "fail_on_missing_inv_depth_base_keyframe: 1\n"
    "enable_lite_com: 0\n"
    "ViwlsProblemType: kMarginalizedViwls\n"
    "incrementally_build_problem: 0\n"
    "\n"
    "MapSparsifierConfig: \n"
    "enable_debug_output: 0\n"
    "marginalize_n_keyframes: 20\n"
    "retain_n_keyframes: 5\n"
    "enable_marginalization: 1\n"
    "\n"
    "MapLandmarkConfig: \n"
    "min_landmark_observations: 5\n"
    "LandmarkParam: kEuclidean\n"
    "min_depth_of_pointlandmark_from_image_plane: 0.05\n"
    "max_depth_of_pointlandmark_from_image_plane: 15\n"
    "landmark_covariance_use_approximation: 1\n"
    "keypoint_pixel_sigma: 1\n"
    "\n"
    "Debug_options: \n"
    "simulator_export_state_error_sigma_info: 0\n"
    "log_visual_residuals: 0\n"
    "evaluation_log_directory: \n"
    "\n"
    "\n"
    "DataManagerConfig: \n"
    "visualization_enabled: 0\n"
    "execute_in_thread: 1\n"
    "enable_online_calibration: 0\n"
    "log_maps_for_visualization: 0\n"
    "fisheye_buffer_size: 7\n"
    "save_map_with_uuid_as_filename: 0\n"
    "save_map_filename: \n"
    "evaluation_log_directory: \n"
    "\n"
    "MapLifeCycleConfig: \n"
    "save_map_for_structure_relocalization: 0\n"
    "enable_multi_map_merging: 1\n"
    "enable_time_base_map_split: 1\n"
    "\n"
    "MultiMapManagerConfig: \n"
    "threshold_position_meters: 2\n"
    "threshold_orientation_radians: 0.174\n"
    "min_num_cross_tarnel_constraints: 9\n"
    "perform_full_multimap_optimization: 0\n"
    "merge_active_map_until_stable_coregistration: 1\n"
    "min_number_of_keyframes_to_add_tarnel: 25\n"
    "\n";

// Compares the whole text at once, so the section order and the blank lines between sections count
// too.
TEST(MappingConfigTest, DefaultsPrintAsTheGoldenText) {
  const MappingConfig config = CreateMappingConfigFromFlags();
  EXPECT_EQ(Print(config), kDefaultPrintout);
  // The memory limit has no line in the printout, so it needs a check of its own; 1048576 kB is 1
  // GiB.
  EXPECT_EQ(config.data_manager_config.max_memory_kb, 1048576);
}

// The flag disables while the field enables, so true must print as 0. The neighbouring fields are
// in the expected text to show that they keep their defaults.
TEST(MappingConfigTest, DisablingMergingFlipsOnlyThatField) {
  FLAGS_VIWLS_disable_multi_map_merging = true;
  const MappingConfig config = CreateMappingConfigFromFlags();
  // Flags are shared by the whole process. The config already holds its own values here, and
  // resetting before the expectation keeps the reset independent of its outcome.
  FLAGS_VIWLS_disable_multi_map_merging = false;
  EXPECT_EQ(Print(config.map_life_cycle_config),
            "save_map_for_structure_relocalization: 0\n"
            "enable_multi_map_merging: 0\n"
            "enable_time_base_map_split: 1\n");
}

// The online solver uses dogleg with 15 iterations and the full solver Levenberg-Marquardt with
// 100. The merge settings combine Levenberg-Marquardt with 15 iterations, so they equal neither of
// the two.
TEST(MappingConfigTest, BuilderHandsTheMergeSettingsTwentyFiveAndLevenbergMarquardt) {
  const MappingConfig config = CreateMappingConfigFromFlags();
  EXPECT_EQ(config.multi_map_manager_config.min_number_of_keyframes_to_add_tarnel, 25u);
  EXPECT_EQ(config.multi_map_manager_config.solver_options.options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(config.multi_map_manager_config.solver_options.options.max_num_iterations, 15);
  EXPECT_EQ(config.viwls_config.online_solver_options.options.trust_region_strategy_type,
            ceres::DOGLEG);
  EXPECT_EQ(config.viwls_config.online_solver_options.options.max_num_iterations, 15);
  EXPECT_EQ(config.viwls_config.full_solver_options.options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(config.viwls_config.full_solver_options.options.max_num_iterations, 100);
}

// Builds the session config with two opposite sets of arguments, so each of the three switches is
// seen both on and off. The flags' record is the baseline for values the builder must leave alone.
TEST(MappingConfigTest, SessionConfigurationForTheMappingMode) {
  const MappingConfig flags = CreateMappingConfigFromFlags();
  const MappingConfig config = loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
  const ViwlsConfig& viwls = config.viwls_config;
  EXPECT_FALSE(config.data_manager_config.visualization_enabled);
  // The flags' default is kEuclidean, so this value proves that the builder replaced it.
  EXPECT_EQ(viwls.map_landmark_config.landmark_param, visual_inertial_optimization::k3DInverseDepth);
  EXPECT_EQ(Print(viwls.online_mapping_config),
            "enable_online_viwls: 1\n"
            "load_online_map_in_vio: 1\n"
            "enable_lite_com: 0\n"
            "incrementally_build_problem: 0\n");
  // The lite and incremental switches are held in two structs, and the copy in wls_options must
  // agree with the online one printed above.
  EXPECT_FALSE(viwls.wls_options.enable_lite_com);
  EXPECT_FALSE(viwls.wls_options.incrementally_build_problem);
  // Keypoint pruning is on by default: 8 direct matches for the mapping's own loop closure only.
  EXPECT_EQ(config.loop_detector_options.verification_options.min_verify_direct_matches_num, 8);
  // Merging has loop detector options of its own, which must still equal the flags' value and not
  // take the 8.
  EXPECT_EQ(config.multi_map_manager_config.loop_detector_options.verification_options
                .min_verify_direct_matches_num,
            flags.loop_detector_options.verification_options.min_verify_direct_matches_num);
  // The merge settings were built before online mapping was switched on.
  EXPECT_EQ(config.multi_map_manager_config.solver_options.options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);

  const MappingConfig other = loop_detector_tbb::CreateViwlsConfigForMappingMode(true, false, true);
  EXPECT_TRUE(other.data_manager_config.visualization_enabled);
  EXPECT_FALSE(other.viwls_config.online_mapping_config.load_online_map_in_vio);
  EXPECT_TRUE(other.viwls_config.online_mapping_config.enable_lite_com);
  EXPECT_TRUE(other.viwls_config.wls_options.enable_lite_com);

  // Without pruning the builder must leave the threshold at the flags' value. The baseline was
  // built with pruning on, so equality also needs that record's threshold not to depend on this
  // flag.
  FLAGS_enable_keypoint_pruning = false;
  const MappingConfig unpruned = loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
  FLAGS_enable_keypoint_pruning = true;
  EXPECT_EQ(unpruned.loop_detector_options.verification_options.min_verify_direct_matches_num,
            flags.loop_detector_options.verification_options.min_verify_direct_matches_num);
}

}  // namespace
}  // namespace visual_inertial_wls
