/*
 * Copies command-line flags into the structs that configure the mapping driver.
 * CreateOnlineMappingConfigFromFlags fills the online settings itself, takes the map formulation
 * from its sibling function, and leaves the optimizer, sparsifier, landmark and debug settings to
 * helpers of visual_inertial_optimization. Flags are read at the moment of the call, so they must
 * be parsed before it, and a later change does not reach a config already built.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_config.h"

#include "base/commandlineflags/commandlineflags.h"

DECLARE_bool(load_online_map_in_VIO);
DECLARE_bool(VIWLS_enable_lite_com);
DECLARE_bool(VIWLS_incrementally_build_problem);
DECLARE_double(VIWLS_vio_drift_tolerance_rotation);
DECLARE_double(VIWLS_vio_drift_tolerance_translation);
DECLARE_bool(enable_keypoint_pruning);
DECLARE_bool(enable_local_map_tracking);
DECLARE_double(local_map_tracking_search_radius);
DECLARE_double(local_reprojection_error_threshold);
DECLARE_uint64(VIWLS_add_every_nth_keyframe);
DECLARE_bool(VIWLS_enable_spatial_keyframing);
DECLARE_int32(VIWLS_min_reloc_inliers_to_skip_keyframe);
DECLARE_int32(VIWLS_min_num_spatially_close_keyframes);
DECLARE_double(VIWLS_spatial_keyframing_translation_delta);
DECLARE_double(VIWLS_spatial_keyframing_rotation_delta);
DECLARE_bool(VIWLS_use_vio_calibration_estimate);
DECLARE_bool(VIWLS_marginalize_spatially_close_keyframes);

namespace visual_inertial_wls {

// A plain copy without range checks: each value goes on exactly as the flag holds it.
MapFormulationConfig CreateMapFormulationConfigFromFlags() {
  MapFormulationConfig config;
  config.vio_drift_tolerance_rotation = FLAGS_VIWLS_vio_drift_tolerance_rotation;
  config.vio_drift_tolerance_translation = FLAGS_VIWLS_vio_drift_tolerance_translation;
  config.enable_keypoint_pruning = FLAGS_enable_keypoint_pruning;
  config.enable_local_map_tracking = FLAGS_enable_local_map_tracking;
  config.local_map_tracking_search_radius = FLAGS_local_map_tracking_search_radius;
  config.local_reprojection_error_threshold = FLAGS_local_reprojection_error_threshold;
  config.add_every_nth_keyframe = FLAGS_VIWLS_add_every_nth_keyframe;
  config.enable_spatial_keyframing = FLAGS_VIWLS_enable_spatial_keyframing;
  config.min_reloc_inliers_to_skip_keyframe = FLAGS_VIWLS_min_reloc_inliers_to_skip_keyframe;
  config.min_num_spatially_close_keyframes = FLAGS_VIWLS_min_num_spatially_close_keyframes;
  config.spatial_keyframing_translation_delta = FLAGS_VIWLS_spatial_keyframing_translation_delta;
  config.spatial_keyframing_rotation_delta = FLAGS_VIWLS_spatial_keyframing_rotation_delta;
  config.use_vio_calibration_estimate = FLAGS_VIWLS_use_vio_calibration_estimate;
  config.marginalize_spatially_close_keyframes = FLAGS_VIWLS_marginalize_spatially_close_keyframes;
  return config;
}

ViwlsConfig CreateOnlineMappingConfigFromFlags() {
  ViwlsConfig config;
  // If the incremental flag is set, VisualInertialWLS::Create stops on a CHECK until the caller
  // turns this on.
  config.online_mapping_config.enable_online_viwls = false;
  config.online_mapping_config.load_online_map_in_vio = FLAGS_load_online_map_in_VIO;
  config.online_mapping_config.enable_lite_com = FLAGS_VIWLS_enable_lite_com;
  // wls_options has its own copies of this switch and of enable_lite_com, and the driver checks
  // that each pair agrees. Code that changes one after this call must change the other too.
  config.online_mapping_config.incrementally_build_problem = FLAGS_VIWLS_incrementally_build_problem;
  config.map_formulation_config = CreateMapFormulationConfigFromFlags();
  config.wls_options = visual_inertial_optimization::CreateWlsOptionsFromFlags();
  config.map_sparsifier_config = visual_inertial_optimization::CreateMapSparsifierConfigFromFlags();
  config.map_landmark_config = visual_inertial_optimization::CreateMapLandmarkConfigFromFlags();
  config.debug_options = visual_inertial_optimization::CreateDebugOptionsFromFlags();
  config.online_solver_options =
      visual_inertial_optimization::CreateCeresConfigFromFlags({80.0, 0.02, 1000.0, 2.0, 2}, true);
  // Replaces whatever limit the flags gave. The online solve runs while a record is being
  // processed, so the cap bounds its work; the full solve keeps the flags' limit.
  config.online_solver_options.options.max_num_iterations = 15;
  config.full_solver_options =
      visual_inertial_optimization::CreateCeresConfigFromFlags({100.0, 0.002, 0.0, 0.0, 4}, false);
  return config;
}

}  // namespace visual_inertial_wls
