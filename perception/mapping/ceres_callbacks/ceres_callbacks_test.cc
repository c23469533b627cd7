/*
 * Feeds hand-made iteration summaries straight to the callbacks, without running a solve, and
 * checks what they return and log. The termination cases are a table of step sequences with the
 * expected answer to each step, since that callback's answer depends on the steps before it. The
 * logging tests capture the log and compare whole rows, so a change to a format string or to the
 * header has to be repeated here.
 */
#include "perception/mapping/ceres_callbacks/ceres_callbacks.h"

#include <cmath>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace ceres_callbacks {
namespace {

// The default gradient norm of 1.0 lies far above the 1e-9 threshold of the termination cases, so
// there only a step that passes its own small norm can converge by gradient.
ceres::IterationSummary Step(int iteration, bool successful, double cost, double cost_change,
                             double gradient_norm = 1.0) {
  ceres::IterationSummary s;
  s.iteration = iteration;
  s.step_is_successful = successful;
  s.cost = cost;
  s.cost_change = cost_change;
  s.gradient_norm = gradient_norm;
  return s;
}

constexpr auto C = ceres::SOLVER_CONTINUE;
constexpr auto T = ceres::SOLVER_TERMINATE_SUCCESSFULLY;
constexpr auto A = ceres::SOLVER_ABORT;

TEST(TerminationCallback, Sequences) {
  struct Case {
    std::string name;
    TerminationCriteria criteria;
    uint64_t num_parameters;
    std::vector<ceres::IterationSummary> steps;
    std::vector<ceres::CallbackReturnType> expected;
  };
  // Both cost limits are 0, so convergence always ends in success here and the cases show the
  // counting alone.
  const TerminationCriteria stall{1e-9, 0.01, 0.0, 0.0, 4};
  // A single stalled step converges, so the first step already reaches the cost limits.
  const TerminationCriteria costs{1e-9, 0.01, 1000.0, 2.0, 1};
  // A change of 0.1 on cost 100 is a ratio of 0.001 and stalls, 50 is 0.5 and does not. In the
  // second case the count runs 1, 2, stays at 2 over the unsuccessful step despite its zero
  // gradient, then 3 and 4. In the NaN case the fourth step divides 0 by 0, so four more stalled
  // steps are needed. Sequences that begin at iteration 1 rely on a new callback's count being 0.
  const std::vector<Case> cases = {
      {"four stalled steps converge",
       stall, 0,
       {Step(0, true, 100, 0), Step(1, true, 100, 0.1), Step(2, true, 100, 0.1),
        Step(3, true, 100, 0.1), Step(4, true, 100, 0.1)},
       {C, C, C, C, T}},
      {"an unsuccessful step leaves the count",
       stall, 0,
       {Step(0, true, 100, 0), Step(1, true, 100, 0.1), Step(2, true, 100, 0.1),
        Step(3, false, 100, 0.1, 0.0), Step(4, true, 100, 0.1), Step(5, true, 100, 0.1)},
       {C, C, C, C, C, T}},
      {"a successful non-stalled step resets it",
       stall, 0,
       {Step(1, true, 100, 0.1), Step(2, true, 100, 0.1), Step(3, true, 100, 0.1),
        Step(4, true, 100, 50), Step(5, true, 100, 0.1), Step(6, true, 100, 0.1),
        Step(7, true, 100, 0.1), Step(8, true, 100, 0.1)},
       {C, C, C, C, C, C, C, T}},
      {"a NaN ratio resets it",
       stall, 0,
       {Step(1, true, 100, 0.1), Step(2, true, 100, 0.1), Step(3, true, 100, 0.1),
        Step(4, true, 0, 0), Step(5, true, 100, 0.1), Step(6, true, 100, 0.1),
        Step(7, true, 100, 0.1), Step(8, true, 100, 0.1)},
       {C, C, C, C, C, C, C, T}},
      {"iteration 0 resets it",
       stall, 0,
       {Step(1, true, 100, 0.1), Step(2, true, 100, 0.1), Step(3, true, 100, 0.1),
        Step(0, true, 100, 0), Step(1, true, 100, 0.1)},
       {C, C, C, C, C}},
      {"small gradient converges", stall, 0, {Step(1, true, 100, 50, 1e-10)}, {T}},
      {"converged below max_cost", costs, 500, {Step(1, true, 900, 0.1)}, {T}},
      {"converged too high", costs, 500, {Step(1, true, 1500, 0.1)}, {A}},
      {"per-parameter cost low enough", costs, 1000, {Step(1, true, 1500, 0.1)}, {T}},
      {"no cost test without max_cost", {1e-9, 0.01, 0.0, 2.0, 1}, 500,
       {Step(1, true, 1e9, 0.1)}, {T}},
      {"no cost test without parameters", costs, 0, {Step(1, true, 1e9, 0.1)}, {T}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new callback for each case keeps a count left by one sequence out of the next. The number
    // of cameras stays at its default of 1, so the cost is divided by the parameters alone.
    TerminationCallback callback(c.criteria);
    callback.set_num_parameters(c.num_parameters);
    // Has to stop the test on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(c.steps.size(), c.expected.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(callback(c.steps[i]), c.expected[i]) << "step " << i;
    }
  }
}

// Each of the first two steps meets one of the two conditions and must not end the solve; the
// third meets both.
TEST(GradientNormCallback, NeedsASuccessfulStep) {
  GradientNormCallback callback(1e-3);
  EXPECT_EQ(callback(Step(1, false, 1, 0, 1e-6)), C);
  EXPECT_EQ(callback(Step(2, true, 1, 0, 1e-2)), C);
  EXPECT_EQ(callback(Step(3, true, 1, 0, 1e-6)), T);
}

// The logged texts without their "file:line " prefix.
std::vector<std::string> Texts(android_stand_in::ScopedLogCapture* capture, int* priority) {
  // With several entries the priority of the last one is kept; with none the caller's value stays
  // as it was.
  std::vector<std::string> texts;
  for (const auto& e : capture->Entries()) {
    // Only the first space is cut, so the padding at the start of a row survives. Without a space,
    // npos + 1 wraps to 0 and the whole text is kept.
    texts.push_back(e.text.substr(e.text.find(' ') + 1));
    *priority = e.priority;
  }
  return texts;
}

TEST(LoggingCallback, Rows) {
  ceres::IterationSummary s = Step(0, true, 12.5, 0.25, 0.5);
  s.gradient_max_norm = 0.125;
  s.step_norm = 2.0;
  s.relative_decrease = 0.75;
  s.trust_region_radius = 1e4;
  s.linear_solver_iterations = 1;
  s.iteration_time_in_seconds = 0.001;
  s.cumulative_time_in_seconds = 0.002;
  s.step_size = 1.0;
  s.line_search_function_evaluations = 3;
  // One of the two newlines belongs to the header text itself, the other is added by the logger.
  // Rows have only the latter.
  const std::string header =
      "iter      cost      cost_change  |gradient|   |step|    tr_ratio  tr_radius  ls_iter  "
      "iter_time  total_time\n\n";
  const std::string row0 =
      "   0  1.250000e+01    2.50e-01    1.25e-01   2.00e+00   7.50e-01  1.00e+04        1  "
      "  1.00e-03    2.00e-03\n";
  int priority = 0;
  {
    android_stand_in::ScopedLogCapture capture;
    LoggingCallback callback(ceres::TRUST_REGION, 1);
    EXPECT_EQ(callback(s), C);
    // The second call must add a row but no header, which makes three texts in all.
    s.iteration = 1;
    callback(s);
    const std::vector<std::string> texts = Texts(&capture, &priority);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], header);
    EXPECT_EQ(texts[1], row0);
    EXPECT_EQ(texts[2].substr(0, 4), "   1");
    EXPECT_EQ(priority, 5);  // warning
  }
  {
    android_stand_in::ScopedLogCapture capture;
    // The summary is still at iteration 1 from the block above. This minimizer type has no header
    // at any iteration.
    LoggingCallback callback(ceres::LINE_SEARCH, 2);
    callback(s);
    const std::vector<std::string> texts = Texts(&capture, &priority);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "   1: f: 1.250000e+01 d: 2.50e-01 g: 1.25e-01 h: 2.00e+00 s: 1.00e+00 e:  3 it: "
              "1.00e-03 tt: 2.00e-03\n");
    EXPECT_EQ(priority, 6);  // error
  }
  {
    // Wide numbers: the row is cut to 119 characters.
    android_stand_in::ScopedLogCapture capture;
    LoggingCallback callback(ceres::TRUST_REGION, 0);
    ceres::IterationSummary wide = s;
    // The four wide numbers lengthen the usual 107-character row by 6, 1, 1 and 7 to 122, three
    // more than fit. An iteration other than 0 keeps the header out, so the row is the only text.
    wide.iteration = 123456789;
    wide.linear_solver_iterations = 1234567890;
    wide.cost = -1.5e300;
    wide.cost_change = -2.5e300;
    callback(wide);
    const std::vector<std::string> texts = Texts(&capture, &priority);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), 119u + 1u);  // and the line's newline
    EXPECT_EQ(texts[0].substr(0, 17), " 123456789 -1.500");
    EXPECT_EQ(priority, 4);  // information
  }
  {
    android_stand_in::ScopedLogCapture capture;
    LoggingCallback callback(ceres::TRUST_REGION, 3);
    // Back at iteration 0, where a header would be due as well, so the empty log shows that level
    // 3 drops both header and row.
    s.iteration = 0;
    EXPECT_EQ(callback(s), C);
    EXPECT_TRUE(capture.Entries().empty());
  }
}

TEST(LoggingCallbackDeathTest, UnknownMinimizer) {
#ifdef VELTRO_ENUM_RANGE_CHECKED
  // 2 lies outside the enum's range, so the sanitizer stops at the value's first load.
  GTEST_SKIP() << "an out-of-range enum value is undefined behaviour";
#endif
  // No named minimizer type has this value, so neither row format applies and the fatal log has to
  // end the process.
  LoggingCallback callback(static_cast<ceres::MinimizerType>(2), 0);
  EXPECT_DEATH(callback(Step(0, true, 1, 0)), "Unknown minimizer type\\.");
}

}  // namespace
}  // namespace ceres_callbacks
