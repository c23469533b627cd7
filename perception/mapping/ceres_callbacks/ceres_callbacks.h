#ifndef PERCEPTION_MAPPING_CERES_CALLBACKS_CERES_CALLBACKS_H_
#define PERCEPTION_MAPPING_CERES_CALLBACKS_CERES_CALLBACKS_H_

// Iteration callbacks of the back end's solves.
//
//   LoggingCallback      one row per iteration (a header row first at iteration 0), logged at
//                        log_level 0 information, 1 warning, 2 error, other levels not at all.
//   TerminationCallback  converges on a small gradient or after num_stalled_iterations
//                        consecutive successful steps with cost_change / cost below the
//                        threshold; a converged cost that is too high (max_cost, or per
//                        parameter and camera max_cost_per_parameter; 0 disables the test)
//                        aborts the solve.
//   GradientNormCallback ends the solve successfully once a successful step has a gradient norm
//                        below its threshold.
// The callbacks are not thread-safe: one solve at a time.

#include <cstdint>

#include <ceres/iteration_callback.h>
#include <ceres/types.h>

namespace ceres_callbacks {

class GradientNormCallback : public ceres::IterationCallback {
 public:
  explicit GradientNormCallback(double threshold) : threshold_(threshold) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

 private:
  double threshold_;
};

class LoggingCallback : public ceres::IterationCallback {
 public:
  LoggingCallback(ceres::MinimizerType minimizer_type, int log_level)
      : minimizer_type_(minimizer_type), log_level_(log_level) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

 private:
  ceres::MinimizerType minimizer_type_;
  int log_level_;
};

struct TerminationCriteria {
  double gradient_norm_threshold;
  double relative_cost_change_threshold;
  double max_cost;
  double max_cost_per_parameter;
  uint64_t num_stalled_iterations;
};

class TerminationCallback : public ceres::IterationCallback {
 public:
  explicit TerminationCallback(const TerminationCriteria& criteria) : criteria_(criteria) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

  // Set by the solve before ceres::Solve: the total size of the parameter blocks and the number
  // of cameras of the map.
  void set_num_parameters(uint64_t num_parameters) { num_parameters_ = num_parameters; }
  void set_num_cameras(uint64_t num_cameras) { num_cameras_ = num_cameras; }
  uint64_t stalled_count() const { return stalled_count_; }

 private:
  TerminationCriteria criteria_;
  uint64_t stalled_count_ = 0;
  uint64_t num_parameters_ = 0;
  uint64_t num_cameras_ = 1;
};

}  // namespace ceres_callbacks

#endif  // PERCEPTION_MAPPING_CERES_CALLBACKS_CERES_CALLBACKS_H_
