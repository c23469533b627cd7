#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_CERES_CONFIG_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_CERES_CONFIG_H_

// Solver options of the back end's solves, from the VIWLS_ceres_* flags, bundled with the two
// iteration callbacks:
//
//   CeresConfig config = CreateCeresConfigFromFlags({100.0, 0.002, 0, 0, 4}, false);
//   config.termination_callback->set_num_parameters(n);
//   ceres::Solve(config.options, &problem, &summary);
//
// options.callbacks holds the logging callback, then the termination callback; the shared
// pointers own them, so copies of a config share the same callback objects and must not serve
// two solves at once.

#include <memory>

#include <ceres/solver.h>

#include "perception/mapping/ceres_callbacks/ceres_callbacks.h"

namespace visual_inertial_optimization {

using ceres_callbacks::TerminationCriteria;

struct CeresConfig {
  ceres::Solver::Options options;
  std::shared_ptr<ceres_callbacks::LoggingCallback> logging_callback;
  std::shared_ptr<ceres_callbacks::TerminationCallback> termination_callback;
};

// Levenberg-Marquardt, sparse normal Cholesky on SuiteSparse, limits and tolerances from the
// flags; every other field keeps Ceres's default.
void SetCeresOptionsFromFlags(ceres::Solver::Options* options);

// With use_dogleg the trust-region strategy is DOGLEG. The logging callback formats its rows at
// level 3, which writes nothing.
CeresConfig CreateCeresConfigFromFlags(const TerminationCriteria& criteria, bool use_dogleg);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_CERES_CONFIG_H_
