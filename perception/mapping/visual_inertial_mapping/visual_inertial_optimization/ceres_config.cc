/*
 * Turns the VIWLS_ceres_* flags into solver options and attaches the two iteration callbacks.
 * CreateCeresConfigFromFlags first fills the options through SetCeresOptionsFromFlags, then
 * applies its own choices on top. Flags are read at each call, so a changed flag affects only
 * configs made afterwards.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"

#include "base/commandlineflags/commandlineflags.h"
#include "base/logging/logging.h"

DECLARE_uint64(VIWLS_ceres_max_num_iterations);
DECLARE_uint64(VIWLS_ceres_num_threads);
DECLARE_double(VIWLS_ceres_initial_trust_region_radius);
DECLARE_double(VIWLS_ceres_max_trust_region_radius);
DECLARE_double(VIWLS_ceres_function_tolerance);
DECLARE_double(VIWLS_ceres_gradient_tolerance);
DECLARE_double(VIWLS_ceres_parameter_tolerance);
DECLARE_bool(VIWLS_ceres_jacobi_scaling);
DECLARE_bool(VIWLS_ceres_update_state_every_iteration);

namespace visual_inertial_optimization {

void SetCeresOptionsFromFlags(ceres::Solver::Options* options) {
  CHECK_NOTNULL(options);
  options->trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options->linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  options->sparse_linear_algebra_library_type = ceres::SUITE_SPARSE;
  // The flag is unsigned 64-bit and Ceres takes an int, so values must stay within int range; the
  // same holds for the thread count.
  options->max_num_iterations = static_cast<int>(FLAGS_VIWLS_ceres_max_num_iterations);
  options->num_threads = static_cast<int>(FLAGS_VIWLS_ceres_num_threads);
  options->initial_trust_region_radius = FLAGS_VIWLS_ceres_initial_trust_region_radius;
  options->max_trust_region_radius = FLAGS_VIWLS_ceres_max_trust_region_radius;
  options->function_tolerance = FLAGS_VIWLS_ceres_function_tolerance;
  options->gradient_tolerance = FLAGS_VIWLS_ceres_gradient_tolerance;
  options->parameter_tolerance = FLAGS_VIWLS_ceres_parameter_tolerance;
  options->jacobi_scaling = FLAGS_VIWLS_ceres_jacobi_scaling;
  // When false, a callback must not expect the parameter blocks to hold the current iterate.
  options->update_state_every_iteration = FLAGS_VIWLS_ceres_update_state_every_iteration;
  options->minimizer_progress_to_stdout = false;
}

CeresConfig CreateCeresConfigFromFlags(const TerminationCriteria& criteria, bool use_dogleg) {
  CeresConfig config;
  SetCeresOptionsFromFlags(&config.options);
  // Must follow the call above, which sets Levenberg-Marquardt.
  if (use_dogleg) config.options.trust_region_strategy_type = ceres::DOGLEG;
  config.logging_callback =
      std::make_shared<ceres_callbacks::LoggingCallback>(ceres::TRUST_REGION, 3);
  // Ceres stores raw pointers and runs callbacks in list order, so an iteration is logged before
  // the termination callback can end the solve.
  config.options.callbacks.push_back(config.logging_callback.get());
  config.termination_callback = std::make_shared<ceres_callbacks::TerminationCallback>(criteria);
  config.options.callbacks.push_back(config.termination_callback.get());
  return config;
}

}  // namespace visual_inertial_optimization
