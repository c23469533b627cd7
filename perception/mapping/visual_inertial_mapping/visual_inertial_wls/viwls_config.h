#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_CONFIG_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_CONFIG_H_

// visual_inertial_wls::ViwlsConfig: the mapping driver's configuration, built from the flags.
//
//   ViwlsConfig config = CreateOnlineMappingConfigFromFlags();
//   config.online_mapping_config.enable_online_viwls = true;
//
// Online mapping is off in the flag-built record; the session switches it on.

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/map_manager.h"

namespace visual_inertial_wls {

struct ViwlsConfig {
  OnlineMappingConfig online_mapping_config;
  MapFormulationConfig map_formulation_config;
  visual_inertial_optimization::WlsOptions wls_options;
  MapSparsifierConfig map_sparsifier_config;
  visual_inertial_optimization::MapLandmarkConfig map_landmark_config;
  visual_inertial_optimization::DebugOptions debug_options;
  // Every online solve: dogleg, at most 15 iterations.
  visual_inertial_optimization::CeresConfig online_solver_options;
  // The whole-map solve: Levenberg-Marquardt, the flags' iteration limit.
  visual_inertial_optimization::CeresConfig full_solver_options;
};

MapFormulationConfig CreateMapFormulationConfigFromFlags();

ViwlsConfig CreateOnlineMappingConfigFromFlags();

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_CONFIG_H_
