/*
 * Builds the merge settings from the command line flags and a few fixed values; the flags are read
 * at construction, so a later change does not reach an existing config.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager_config.h"

#include "base/commandlineflags/commandlineflags.h"

DECLARE_bool(perform_full_multimap_optimization);

namespace visual_inertial_wls {

MultiMapManagerConfig::MultiMapManagerConfig(
    const loop_closure::LoopDetectorInitOptions& loop_detector_options, bool use_dogleg)
    : perform_full_multimap_optimization(FLAGS_perform_full_multimap_optimization),
      loop_detector_options(loop_detector_options),
      solver_options(visual_inertial_optimization::CreateCeresConfigFromFlags(
          {100.0, 0.002, 0.0, 0.0, 4}, use_dogleg)),
      multi_map_optimization_options(
          visual_inertial_optimization::CreateMultiMapOptionsFromFlags()) {
  // Has to follow the initialiser list, because it replaces the iteration limit in the solver
  // options created there.
  solver_options.options.max_num_iterations = 15;
}

MultiMapManagerConfig CreateMultiMapManagerConfig(uint64_t min_number_of_keyframes_to_add_tarnel,
                                                  bool use_dogleg) {
  MultiMapManagerConfig config(
      loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice),
      use_dogleg);
  // The constructor leaves this at 0, which would store maps of any size.
  config.min_number_of_keyframes_to_add_tarnel = min_number_of_keyframes_to_add_tarnel;
  return config;
}

}  // namespace visual_inertial_wls
