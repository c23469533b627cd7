/*
 * Builds the settings for visual-inertial mapping from command-line flags and fixed values, and
 * prints them as readable text. CreateMappingConfigFromFlags assembles the full MappingConfig, and
 * CreateViwlsConfigForMappingMode starts from that result and overrides selected fields, so its
 * arguments and constants win over the flags. Some values live in more than one sub-config and are
 * kept equal by copying them at this stage. The stream operators nest in the same way as the
 * structs: printing a MappingConfig prints its sub-configs in turn, with unnamed-namespace helpers
 * handling the parts of ViwlsConfig that have no operator here.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_config.h"

#include "base/commandlineflags/commandlineflags.h"

// These flags are only declared here, so the binary must link the files that define them, and each
// type must match its definition.
DECLARE_bool(VIWLS_execute_in_thread);
DECLARE_bool(VIWLS_online_calibration);
DECLARE_bool(VIWLS_log_maps_for_visualization);
DECLARE_bool(save_map_with_uuid_as_filename);
DECLARE_uint64(VIWLS_fisheye_buffer_size);
DECLARE_string(save_map);
DECLARE_string(evaluation_log_directory);
DECLARE_bool(VIWLS_disable_multi_map_merging);
DECLARE_bool(enable_time_base_map_split);

namespace visual_inertial_wls {

// Flag values are read once, at the time of the call, and copied into the structs. A flag changed
// later has no effect on a config that was already returned, so flags must be parsed before this
// runs.
MappingConfig CreateMappingConfigFromFlags() {
  ViwlsConfig viwls_config = CreateOnlineMappingConfigFromFlags();

  DataManagerConfig data_manager_config;
  // No flag drives this field. It stays false unless a caller overrides it, as
  // CreateViwlsConfigForMappingMode does with its argument.
  data_manager_config.visualization_enabled = false;
  data_manager_config.execute_in_thread = FLAGS_VIWLS_execute_in_thread;
  data_manager_config.enable_online_calibration = FLAGS_VIWLS_online_calibration;
  data_manager_config.log_maps_for_visualization = FLAGS_VIWLS_log_maps_for_visualization;
  data_manager_config.save_map_with_uuid_as_filename = FLAGS_save_map_with_uuid_as_filename;
  data_manager_config.fisheye_buffer_size = FLAGS_VIWLS_fisheye_buffer_size;
  data_manager_config.save_map_filename = FLAGS_save_map;
  data_manager_config.evaluation_log_directory = FLAGS_evaluation_log_directory;
  // Fixed limit, not tied to a flag: 1048576 kB is 1024 * 1024 kB, or 1 GiB.
  data_manager_config.max_memory_kb = 1048576;

  MapLifeCycleConfig map_life_cycle_config;
  map_life_cycle_config.save_map_for_structure_relocalization = false;
  // The flag is phrased as a "disable" switch and the field as an "enable" one, hence the
  // negation: passing true for the flag stores false here.
  map_life_cycle_config.enable_multi_map_merging = !FLAGS_VIWLS_disable_multi_map_merging;
  map_life_cycle_config.enable_time_base_map_split = FLAGS_enable_time_base_map_split;

  // This is a reference into viwls_config, not a copy, so it has to be used before viwls_config is
  // moved from in the return statement.
  const MapSparsifierConfig& sparsifier = viwls_config.map_sparsifier_config;
  // The manager gets the sum of both keyframe counts. For example, marginalizing 5 and retaining
  // 10 passes 15. The sum is taken now, so changing the sparsifier counts in the returned config
  // does not update the manager config.
  MultiMapManagerConfig multi_map_manager_config = CreateMultiMapManagerConfig(
      sparsifier.marginalize_n_keyframes + sparsifier.retain_n_keyframes,
      viwls_config.online_mapping_config.enable_online_viwls);

  // The initializers are positional and must follow the member order of MappingConfig.
  // viwls_config is moved here, which is fine only because the values derived from it were
  // computed above. The loop detector options come from the on-device preset rather than from
  // flags.
  return MappingConfig{
      std::move(viwls_config), data_manager_config, map_life_cycle_config,
      std::move(multi_map_manager_config),
      loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice)};
}

// Writes one "name: value" pair per line and ends with a newline. Callers that add another "\n"
// therefore get a blank line after the block.
std::ostream& operator<<(std::ostream& out, const OnlineMappingConfig& config) {
  return out << "enable_online_viwls: " << config.enable_online_viwls << "\n"
             << "load_online_map_in_vio: " << config.load_online_map_in_vio << "\n"
             << "enable_lite_com: " << config.enable_lite_com << "\n"
             << "incrementally_build_problem: " << config.incrementally_build_problem << "\n";
}

std::ostream& operator<<(std::ostream& out, const MapFormulationConfig& config) {
  return out << "vio_drift_tolerance_rotation: " << config.vio_drift_tolerance_rotation << "\n"
             << "vio_drift_tolerance_translation: " << config.vio_drift_tolerance_translation
             << "\n"
             << "enable_keypoint_pruning: " << config.enable_keypoint_pruning << "\n"
             << "enable_local_map_tracking: " << config.enable_local_map_tracking << "\n"
             << "add_every_nth_keyframe: " << config.add_every_nth_keyframe << "\n";
}

namespace {

// Returns nothing, unlike the stream operators, so it can't be chained with << and needs a
// statement of its own. The label "ViwlsProblemType" differs from its field, viwls_problem_type,
// which matters when searching logs by field name. enable_lite_com and incrementally_build_problem
// also appear in the OnlineMappingConfig block, read there from separate fields.
void PrintWlsOptions(std::ostream& out, const visual_inertial_optimization::WlsOptions& o) {
  out << "estimate_camera_intrinsics: " << o.estimate_camera_intrinsics << "\n"
      << "estimate_imu_camera_extrinsics: " << o.estimate_imu_camera_extrinsics << "\n"
      << "estimate_imu_intrinsics: " << o.estimate_imu_intrinsics << "\n"
      << "calculate_keyframe_covariance: " << o.calculate_keyframe_covariance << "\n"
      << "calculate_landmark_covariance: " << o.calculate_landmark_covariance << "\n"
      << "calculate_calibration_parameters_covariance: "
      << o.calculate_calibration_parameters_covariance << "\n"
      << "use_huber_loss_visual_cost_term: " << o.use_huber_loss_visual_cost_term << "\n"
      << "nonlinear_optimization_type: " << o.nonlinear_optimization_type << "\n"
      << "num_outlier_rejection_loops: " << o.num_outlier_rejection_loops << "\n"
      << "log_viwls_state_estimates_to_file: " << o.log_viwls_state_estimates_to_file << "\n"
      << "minimize_photometric_error: " << o.minimize_photometric_error << "\n"
      << "fail_on_missing_inv_depth_base_keyframe: " << o.fail_on_missing_inv_depth_base_keyframe
      << "\n"
      << "enable_lite_com: " << o.enable_lite_com << "\n"
      << "ViwlsProblemType: " << o.viwls_problem_type << "\n"
      << "incrementally_build_problem: " << o.incrementally_build_problem << "\n";
}

// marginalize_n_keyframes and retain_n_keyframes are the two counts that
// CreateMappingConfigFromFlags adds up for the multi-map manager.
void PrintMapSparsifierConfig(std::ostream& out, const MapSparsifierConfig& c) {
  out << "enable_debug_output: " << c.enable_debug_output << "\n"
      << "marginalize_n_keyframes: " << c.marginalize_n_keyframes << "\n"
      << "retain_n_keyframes: " << c.retain_n_keyframes << "\n"
      << "enable_marginalization: " << c.enable_marginalization << "\n";
}

// The label "LandmarkParam" stands for the field landmark_param, which
// CreateViwlsConfigForMappingMode sets to k3DInverseDepth whatever the flags gave.
void PrintMapLandmarkConfig(std::ostream& out,
                            const visual_inertial_optimization::MapLandmarkConfig& c) {
  out << "min_landmark_observations: " << c.min_landmark_observations << "\n"
      << "LandmarkParam: " << c.landmark_param << "\n"
      << "min_depth_of_pointlandmark_from_image_plane: "
      << c.min_depth_of_pointlandmark_from_image_plane << "\n"
      << "max_depth_of_pointlandmark_from_image_plane: "
      << c.max_depth_of_pointlandmark_from_image_plane << "\n"
      << "landmark_covariance_use_approximation: " << c.landmark_covariance_use_approximation
      << "\n"
      << "keypoint_pixel_sigma: " << c.keypoint_pixel_sigma << "\n";
}

// evaluation_log_directory here belongs to the debug options. DataManagerConfig holds its own
// field of that name, filled from the flag, and prints it separately.
void PrintDebugOptions(std::ostream& out, const visual_inertial_optimization::DebugOptions& d) {
  out << "simulator_export_state_error_sigma_info: " << d.simulator_export_state_error_sigma_info
      << "\n"
      << "log_visual_residuals: " << d.log_visual_residuals << "\n"
      << "evaluation_log_directory: " << d.evaluation_log_directory << "\n";
}

}  // namespace

// Mixes chained operators with helper calls, so the order of the statements is the order of the
// output. Each helper ends its block with a newline, and the "\n" that opens the next header then
// leaves one blank line between sections.
std::ostream& operator<<(std::ostream& out, const ViwlsConfig& config) {
  out << "OnlineMappingConfig: \n" << config.online_mapping_config << "\n";
  out << "MapFormulationConfig: \n" << config.map_formulation_config << "\n";
  out << "WLS_options: \n";
  PrintWlsOptions(out, config.wls_options);
  out << "\nMapSparsifierConfig: \n";
  PrintMapSparsifierConfig(out, config.map_sparsifier_config);
  out << "\nMapLandmarkConfig: \n";
  PrintMapLandmarkConfig(out, config.map_landmark_config);
  out << "\nDebug_options: \n";
  PrintDebugOptions(out, config.debug_options);
  return out << "\n";
}

// Here the newline leads each label after the first instead of trailing the value. A field added
// at the end must go before the final "\n" and bring its own leading "\n", or it will run into its
// neighbour.
std::ostream& operator<<(std::ostream& out, const DataManagerConfig& config) {
  return out << "visualization_enabled: " << config.visualization_enabled
             << "\nexecute_in_thread: " << config.execute_in_thread
             << "\nenable_online_calibration: " << config.enable_online_calibration
             << "\nlog_maps_for_visualization: " << config.log_maps_for_visualization
             << "\nfisheye_buffer_size: " << config.fisheye_buffer_size
             << "\nsave_map_with_uuid_as_filename: " << config.save_map_with_uuid_as_filename
             << "\nsave_map_filename: " << config.save_map_filename
             << "\nevaluation_log_directory: " << config.evaluation_log_directory << "\n";
}

std::ostream& operator<<(std::ostream& out, const MapLifeCycleConfig& config) {
  return out << "save_map_for_structure_relocalization: "
             << config.save_map_for_structure_relocalization << "\n"
             << "enable_multi_map_merging: " << config.enable_multi_map_merging << "\n"
             << "enable_time_base_map_split: " << config.enable_time_base_map_split << "\n";
}

// Newlines trail the values except before min_number_of_keyframes_to_add_tarnel, whose label
// carries the line break for the value above it. Removing that label must not take the line break
// with it.
std::ostream& operator<<(std::ostream& out, const MultiMapManagerConfig& config) {
  return out << "threshold_position_meters: " << config.threshold_position_meters << "\n"
             << "threshold_orientation_radians: " << config.threshold_orientation_radians << "\n"
             << "min_num_cross_tarnel_constraints: " << config.min_num_cross_tarnel_constraints
             << "\n"
             << "perform_full_multimap_optimization: "
             << config.perform_full_multimap_optimization << "\n"
             << "merge_active_map_until_stable_coregistration: "
             << config.merge_active_map_until_stable_coregistration
             << "\nmin_number_of_keyframes_to_add_tarnel: "
             << config.min_number_of_keyframes_to_add_tarnel << "\n";
}

// Prints four sections through the operators above; loop_detector_options is not among them. The
// ViwlsConfig operator already ends with a blank line, so the extra "\n" leaves two blank lines
// after that section and one after the others.
std::ostream& operator<<(std::ostream& out, const MappingConfig& config) {
  return out << "ViwlsConfig: \n"
             << config.viwls_config << "\n"
             << "DataManagerConfig: \n"
             << config.data_manager_config << "\n"
             << "MapLifeCycleConfig: \n"
             << config.map_life_cycle_config << "\n"
             << "MultiMapManagerConfig: \n"
             << config.multi_map_manager_config << "\n";
}

}  // namespace visual_inertial_wls

namespace loop_detector_tbb {

// Takes the flag-based config as a base and then applies the mapping-mode settings. The order
// matters: the overrides must come after CreateMappingConfigFromFlags, which returns a fresh
// config. Fields not touched below keep their flag or preset values.
visual_inertial_wls::MappingConfig CreateViwlsConfigForMappingMode(bool visualization_enabled,
                                                                   bool load_online_map_in_vio,
                                                                   bool enable_lite_com) {
  visual_inertial_wls::MappingConfig config = visual_inertial_wls::CreateMappingConfigFromFlags();
  // Must stay a reference: the writes through it have to land in config, which is what gets
  // returned.
  visual_inertial_wls::ViwlsConfig& viwls = config.viwls_config;
  config.data_manager_config.visualization_enabled = visualization_enabled;
  viwls.map_landmark_config.landmark_param = visual_inertial_optimization::k3DInverseDepth;
  viwls.online_mapping_config.enable_online_viwls = true;
  viwls.online_mapping_config.load_online_map_in_vio = load_online_map_in_vio;
  viwls.online_mapping_config.enable_lite_com = enable_lite_com;
  // enable_lite_com is stored both for online mapping and for the solver options. Both copies are
  // set from the same argument so that the two can't disagree.
  viwls.wls_options.enable_lite_com = enable_lite_com;
  // No argument controls this one. The solver options take over the value that
  // online_mapping_config received from the flags, so a later change to one has to be repeated in
  // the other.
  viwls.wls_options.incrementally_build_problem =
      viwls.online_mapping_config.incrementally_build_problem;
  // With keypoint pruning on, the verification minimum for direct matches becomes 8. With it off,
  // the value from the on-device preset stays in force.
  if (viwls.map_formulation_config.enable_keypoint_pruning) {
    config.loop_detector_options.verification_options.min_verify_direct_matches_num = 8;
  }
  return config;
}

}  // namespace loop_detector_tbb
