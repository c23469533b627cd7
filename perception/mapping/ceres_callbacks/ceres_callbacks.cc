/*
 * Turns the summary Ceres passes after each iteration into a log row or a decision to go on, stop
 * with success or abort the solve. The logging functor lets the solve go on, while the other two
 * compare the summary with their thresholds. One of them also keeps a count between calls, so
 * iterations have to reach it in order, with iteration 0 starting the count afresh.
 */
#include "perception/mapping/ceres_callbacks/ceres_callbacks.h"

#include <cstdio>
#include <string>

#include "base/logging/logging.h"

namespace ceres_callbacks {
namespace {

constexpr int kRowBufferSize = 120;

// The severity is a name written into the macro, so a runtime level needs a branch for each one.
void LogAtLevel(int level, const std::string& text) {
  switch (level) {
    case 0:
      LOG(INFO) << text;
      break;
    case 1:
      LOG(WARNING) << text;
      break;
    case 2:
      LOG(ERROR) << text;
      break;
    default:
      break;
  }
}

}  // namespace

ceres::CallbackReturnType GradientNormCallback::operator()(
    const ceres::IterationSummary& summary) {
  if (summary.gradient_norm < threshold_ && summary.step_is_successful) {
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
  }
  return ceres::SOLVER_CONTINUE;
}

ceres::CallbackReturnType LoggingCallback::operator()(const ceres::IterationSummary& summary) {
  char row[kRowBufferSize];
  int length = 0;
  if (minimizer_type_ == ceres::TRUST_REGION) {
    if (summary.iteration == 0) {
      LogAtLevel(log_level_,
                 "iter      cost      cost_change  |gradient|   |step|    tr_ratio  tr_radius  "
                 "ls_iter  iter_time  total_time\n");
    }
    length = std::snprintf(
        row, sizeof(row),
        "% 4d % 8e   % 3.2e   % 3.2e  % 3.2e  % 3.2e % 3.2e     % 4d   % 3.2e   % 3.2e",
        summary.iteration, summary.cost, summary.cost_change, summary.gradient_max_norm,
        summary.step_norm, summary.relative_decrease, summary.trust_region_radius,
        summary.linear_solver_iterations, summary.iteration_time_in_seconds,
        summary.cumulative_time_in_seconds);
  } else if (minimizer_type_ == ceres::LINE_SEARCH) {
    length = std::snprintf(
        row, sizeof(row),
        "% 4d: f:% 8e d:% 3.2e g:% 3.2e h:% 3.2e s:% 3.2e e:% 3d it:% 3.2e tt:% 3.2e",
        summary.iteration, summary.cost, summary.cost_change, summary.gradient_max_norm,
        summary.step_norm, summary.step_size, summary.line_search_function_evaluations,
        summary.iteration_time_in_seconds, summary.cumulative_time_in_seconds);
  } else {
    LOG(FATAL) << "Unknown minimizer type.";
  }
  // snprintf cut a longer row to the buffer's 119 characters.
  if (length < 0) length = 0;
  // snprintf returns the length the whole row would have had, so without this limit a
  // 122-character row would make the string below read past the buffer.
  if (length > kRowBufferSize - 1) length = kRowBufferSize - 1;
  LogAtLevel(log_level_, std::string(row, length));
  return ceres::SOLVER_CONTINUE;
}

ceres::CallbackReturnType TerminationCallback::operator()(
    const ceres::IterationSummary& summary) {
  // An unsuccessful step neither adds to a run of stalled steps nor breaks it, and its gradient is
  // not looked at.
  if (!summary.step_is_successful) return ceres::SOLVER_CONTINUE;
  if (summary.iteration == 0) {
    stalled_count_ = 0;
    return ceres::SOLVER_CONTINUE;
  }
  // Cost 100 with change 0.1 gives 0.001, stalled under a threshold of 0.01. Cost 0 with change 0
  // gives NaN, which fails the comparison and resets the count.
  if (summary.cost_change / summary.cost < criteria_.relative_cost_change_threshold) {
    ++stalled_count_;
  } else {
    stalled_count_ = 0;
  }
  // The negation makes a NaN gradient norm count as not converged; written with >= it would fall
  // through to the stop below.
  if (!(summary.gradient_norm < criteria_.gradient_norm_threshold) &&
      stalled_count_ < criteria_.num_stalled_iterations) {
    return ceres::SOLVER_CONTINUE;
  }
  stalled_count_ = 0;
  // A zero in either limit switches off both cost tests, not just its own.
  if (criteria_.max_cost == 0.0 || criteria_.max_cost_per_parameter == 0.0 ||
      num_parameters_ == 0) {
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
  }
  const double cost_per_parameter =
      summary.cost / static_cast<double>(num_parameters_ * num_cameras_);
  // Meeting one limit is enough: with limits 1000 and 2, one camera and cost 1500, 500 parameters
  // give 3 and abort, 1000 give 1.5 and succeed.
  if (cost_per_parameter < criteria_.max_cost_per_parameter || summary.cost < criteria_.max_cost) {
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
  }
  return ceres::SOLVER_ABORT;
}

}  // namespace ceres_callbacks
