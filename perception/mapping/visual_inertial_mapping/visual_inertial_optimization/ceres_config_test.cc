/*
 * Checks the options built from the flags, the order and sharing of the callbacks, and the death
 * on null options.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"

#include "base/logging/logging.h"
#include "gtest/gtest.h"

namespace visual_inertial_optimization {
namespace {

TEST(CeresConfig, FromFlags) {
  const TerminationCriteria criteria{100.0, 0.002, 0, 0, 4};
  const CeresConfig config = CreateCeresConfigFromFlags(criteria, false);
  const ceres::Solver::Options& o = config.options;
  // A fresh object to compare with, so the check follows whatever defaults the linked Ceres has.
  const ceres::Solver::Options defaults;
  EXPECT_EQ(o.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(o.linear_solver_type, ceres::SPARSE_NORMAL_CHOLESKY);
  EXPECT_EQ(o.sparse_linear_algebra_library_type, ceres::SUITE_SPARSE);
  // The test sets no flags, so these numbers are the flags' own default values; changing a default
  // means changing them here.
  EXPECT_EQ(o.max_num_iterations, 100);
  EXPECT_EQ(o.num_threads, 1);
  EXPECT_EQ(o.function_tolerance, 1e-16);
  EXPECT_EQ(o.gradient_tolerance, 1e-10);
  EXPECT_EQ(o.parameter_tolerance, 1e-15);
  EXPECT_EQ(o.initial_trust_region_radius, 10000.0);
  EXPECT_EQ(o.max_trust_region_radius, 1e+20);
  EXPECT_FALSE(o.jacobi_scaling);
  EXPECT_FALSE(o.update_state_every_iteration);
  EXPECT_FALSE(o.minimizer_progress_to_stdout);
  // Untouched fields keep Ceres's defaults.
  EXPECT_EQ(o.minimizer_type, defaults.minimizer_type);
  EXPECT_EQ(o.min_lm_diagonal, defaults.min_lm_diagonal);
  EXPECT_EQ(o.logging_type, defaults.logging_type);
  // Must hold before the two entries are indexed.
  ASSERT_EQ(o.callbacks.size(), 2u);
  EXPECT_EQ(o.callbacks[0], config.logging_callback.get());
  EXPECT_EQ(o.callbacks[1], config.termination_callback.get());

  EXPECT_EQ(CreateCeresConfigFromFlags(criteria, true).options.trust_region_strategy_type,
            ceres::DOGLEG);

  // Copies share the callbacks, which live as long as the last copy.
  ceres_callbacks::TerminationCallback* termination = config.termination_callback.get();
  // Copying the options copies the raw callback pointers, which still point to the objects shared
  // by both configs.
  CeresConfig copy = config;
  EXPECT_EQ(copy.termination_callback.get(), termination);
  EXPECT_EQ(copy.options.callbacks[1], termination);
  // One owner is `config`, the other `copy`. The temporary DOGLEG config above made callbacks of
  // its own and does not count.
  EXPECT_EQ(config.termination_callback.use_count(), 2);
}

TEST(CeresConfigDeathTest, NullOptions) {
  // The message quotes the checked expression, so renaming the parameter in
  // SetCeresOptionsFromFlags would break this match.
  EXPECT_DEATH(SetCeresOptionsFromFlags(nullptr), "'options' Must be non NULL");
}

}  // namespace
}  // namespace visual_inertial_optimization
