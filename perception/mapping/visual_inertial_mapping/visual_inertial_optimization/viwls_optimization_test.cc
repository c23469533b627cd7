// The optimisation pipeline: outcomes of a solve, the solve-and-reject passes, evaluation lines
// and the end-to-end return of perturbed synthetic maps to the truth.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/statistics/statistics.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;
using viwls_testing::BuildPipelineWorld;
using viwls_testing::PipelineWorld;
using viwls_testing::PipelineWorldOptions;
using viwls_testing::StateErrors;

// Android log priorities, used to pick the captured messages of one level.
constexpr int kInfo = 4;
constexpr int kWarning = 5;


// Compares whole messages, so a line with any extra text is not counted.
int Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// ----- Outcome of one solve. -----

class Quadratic : public ceres::SizedCostFunction<1, 1> {
 public:
  explicit Quadratic(bool fail) : fail_(fail) {}
  bool Evaluate(double const* const* x, double* residuals, double** jacobians) const override {
    // A cost function that returns false at the starting point leaves Ceres nothing to step from,
    // and the solve ends with FAILURE.
    if (fail_) return false;
    // The residual is linear with its zero at x = 3. Starting from x = 0 the cost is 4.5, so there
    // is real progress to make before convergence.
    residuals[0] = x[0][0] - 3.0;
    // Ceres passes null when it needs residuals alone, and may pass null for a single block, so
    // both levels are checked.
    if (jacobians != nullptr && jacobians[0] != nullptr) jacobians[0][0] = 1.0;
    return true;
  }

 private:
  bool fail_;
};

// Gives Ceres the same answer after each iteration. SOLVER_TERMINATE_SUCCESSFULLY ends the solve
// as USER_SUCCESS and SOLVER_ABORT as USER_FAILURE, the two outcomes that a cost function alone
// cannot produce.
class ReturnCallback : public ceres::IterationCallback {
 public:
  explicit ReturnCallback(ceres::CallbackReturnType value) : value_(value) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override { return value_; }

 private:
  ceres::CallbackReturnType value_;
};

TEST(ViwlsOptimizationTest, SolveOutcomeTable) {
  struct Case {
    const char* line;
    const char* counter;
    bool solved;
    bool failing_term;
    int max_iterations;
    // The value -1 is free for "none" because the enum starts at 0 with SOLVER_CONTINUE.
    int callback;  // -1 none, else a CallbackReturnType
  };
  // One row per termination type. Note the counter names: USER_SUCCESS is counted under "success",
  // while USER_FAILURE has "user_failure" to keep it apart from FAILURE.
  const Case cases[] = {
      {"MAP SOLVE: CONVERGENCE", "VIWLS_num_map_solves_convergence", true, false, 50, -1},
      {"MAP SOLVE: NO_CONVERGENCE", "VIWLS_num_map_solves_no_convergence", false, false, 1, -1},
      {"MAP SOLVE: FAILURE", "VIWLS_num_map_solves_failure", false, true, 50, -1},
      {"MAP SOLVE: USER_SUCCESS", "VIWLS_num_map_solves_success", true, false, 50,
       ceres::SOLVER_TERMINATE_SUCCESSFULLY},
      {"MAP SOLVE: USER_FAILURE", "VIWLS_num_map_solves_user_failure", false, false, 50,
       ceres::SOLVER_ABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    double x = 0.0;
    ceres::Problem problem;
    // The problem takes ownership of the cost function but not of x, which is declared first and
    // so outlives it.
    problem.AddResidualBlock(new Quadratic(c.failing_term), nullptr, &x);
    CeresConfig config = viwls_testing::PlainCeresConfig();
    config.options.max_num_iterations = c.max_iterations;
    // The solver options hold a bare pointer, so this owner has to live until the solve is over.
    // Config is built anew for each row, so callbacks do not pile up.
    std::unique_ptr<ReturnCallback> callback;
    if (c.callback >= 0) {
      callback = std::make_unique<ReturnCallback>(static_cast<ceres::CallbackReturnType>(c.callback));
      config.options.callbacks.push_back(callback.get());
    }
    // The statistics are shared by the whole process and may already hold samples, so the test
    // checks for an increase of one instead of a total.
    const int64_t before = statistics::Statistics::Instance().GetNumSamples(c.counter);
    android_stand_in::ScopedLogCapture capture;
    ceres::Solver::Summary summary;
    EXPECT_EQ(SolveViwlsProblem(&config, &summary, &problem), c.solved);
    const std::vector<std::string> info = testing_worlds::Messages(&capture, kInfo);
    EXPECT_EQ(Count(info, c.line), 1);
    int solve_lines = 0;
    // rfind with position 0 is a prefix test. Together with the exact count above, it shows that
    // no second outcome was logged for the same solve.
    for (const std::string& text : info) solve_lines += text.rfind("MAP SOLVE: ", 0) == 0;
    EXPECT_EQ(solve_lines, 1);
    EXPECT_EQ(statistics::Statistics::Instance().GetNumSamples(c.counter), before + 1);
    // The list can be empty when the very first evaluation fails; there is then no last radius to
    // carry over, and back() would be undefined.
    if (!summary.iterations.empty()) {
      EXPECT_EQ(config.options.initial_trust_region_radius,
                summary.iterations.back().trust_region_radius);
    }
  }
}

// ----- Whole optimisations. -----

struct Pipeline {
  // The associator keeps referring to the map, so the world that holds the map must outlive this
  // object; the tests declare the world first.
  explicit Pipeline(map_structure::Map* map)
      : associator(viwls_testing::Unowned(map), 10.0) {
    landmark_config.min_landmark_observations = PipelineWorldOptions().min_observations;
  }

  // RunViwlsOptimization takes its config by value, so the trust-region radius carried from pass
  // to pass never reaches the caller's config. The empty keyframe list asks for triangulation over
  // the whole map.
  bool Run(map_structure::Map* map, const CeresConfig& config,
           LandmarkCovarianceTable* landmark_covariances = nullptr) {
    return RunViwlsOptimization(wls_options, landmark_config, config, debug_options, false, {}, {},
                                {}, {}, &associator, map, &summary, &buffers, nullptr,
                                landmark_covariances, nullptr, nullptr, nullptr);
  }

  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  DebugOptions debug_options = CreateDebugOptionsFromFlags();
  LandmarkAssociator associator;
  ceres::Solver::Summary summary;
  StateBuffers buffers;
};

TEST(ViwlsOptimizationTest, MapWithOneKeyframeIsNotOptimized) {
  PipelineWorldOptions options;
  options.keyframes = 1;
  options.points = 50;
  PipelineWorld world = BuildPipelineWorld(options);
  Pipeline pipeline(world.map());
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(pipeline.Run(world.map(), viwls_testing::PlainCeresConfig()));
  // The message is matched in full, including the plural after 1, so rewording the log line breaks
  // this check.
  EXPECT_EQ(Count(testing_worlds::Messages(&capture, kWarning),
                  "Map contains only 1 keyframes. Returning without optimizing."),
            1);
}

TEST(ViwlsOptimizationTest, TwoKeyframesAreOptimized) {
  PipelineWorldOptions options;
  options.keyframes = 2;
  options.points = 300;
  PipelineWorld world = BuildPipelineWorld(options);
  Pipeline pipeline(world.map());
  // Three observations from two keyframes mean that at least one keyframe contributes two of them.
  pipeline.landmark_config.min_landmark_observations = 3;
  const StateErrors before = viwls_testing::MeasureStateErrors(world.world);
  EXPECT_TRUE(pipeline.Run(world.map(), viwls_testing::PlainCeresConfig()));
  // Asks for improvement, not for a return to the truth.
  EXPECT_LT(viwls_testing::MeasureStateErrors(world.world).MaxPosition(), before.MaxPosition());
}

// Every pass unsolved: false, states unchanged, no covariance; the outlier test still runs.
TEST(ViwlsOptimizationTest, UnsolvedPassesLeaveStatesAndComputeNoCovariance) {
  PipelineWorldOptions options;
  options.keyframes = 10;
  PipelineWorld world = BuildPipelineWorld(options);
  Pipeline pipeline(world.map());
  pipeline.wls_options.num_outlier_rejection_loops = 2;
  CeresConfig config = viwls_testing::PlainCeresConfig();
  // A single iteration is too few to converge from the perturbed start, which makes both passes
  // end with NO_CONVERGENCE.
  config.options.max_num_iterations = 1;
  std::vector<Eigen::Matrix4d> poses;
  // Copies of the matrices, taken before the run. They are compared below without tolerance,
  // because an unsolved pass must not write to the poses at all.
  for (const auto& keyframe : world.world.built.keyframes) poses.push_back(keyframe->G_T_I.T());
  LandmarkCovarianceTable covariances;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(pipeline.Run(world.map(), config, &covariances));
  for (size_t k = 0; k < poses.size(); ++k) {
    EXPECT_EQ(world.world.built.keyframes[k]->G_T_I.T(), poses[k]);
  }
  EXPECT_TRUE(covariances.empty());
  const std::vector<std::string> info = testing_worlds::Messages(&capture, kInfo);
  // Two of each message: an unsolved first pass does not end the loop, and the second pass still
  // formulates and solves.
  EXPECT_EQ(Count(info, "MAP SOLVE: NO_CONVERGENCE"), 2);
  EXPECT_EQ(Count(info, "Skip Map State Update"), 2);
  // Landmarks 10 cm off reproject beyond 3 pixels from the unchanged poses.
  size_t invalid = 0;
  for (const auto& landmark : world.map()->point_landmarks()) invalid += !landmark->is_valid;
  EXPECT_GT(invalid, 0u);
}

TEST(ViwlsOptimizationTest, LiteComHoldsLandmarksSeenOnlyFiveSecondsBefore) {
  PipelineWorldOptions options;
  options.keyframes = 16;
  // The newest keyframe is at 8.5. A landmark last seen at 3.5 is exactly 5.0 s old and must be
  // held; one last seen at 4.0 is 4.5 s old and must stay free.
  options.keyframe_interval = 0.5;  // times 1.0, 1.5, ... 8.5: differences exact in binary
  options.points = 3000;
  options.perturb = false;
  options.min_observations = 2;
  PipelineWorld world = BuildPipelineWorld(options);
  Pipeline pipeline(world.map());
  pipeline.landmark_config.min_landmark_observations = 2;
  ViwlsProblem problem;
  FormulateViwlsProblem(pipeline.wls_options, pipeline.landmark_config, {}, {}, world.map(),
                        &pipeline.buffers, &problem);
  // Needs the formulated problem, since it marks existing parameter blocks as constant. Nothing is
  // solved here; the flags alone are checked.
  FixOldLandmarks(*world.map(), pipeline.landmark_config, &pipeline.buffers,
                  problem.problem.get());
  const double reference = world.world.built.keyframes.back()->timestamp;
  int held = 0, free = 0;
  for (const auto& landmark : world.map()->point_landmarks()) {
    double* block = landmark->G_point.data();
    // Landmarks left out of the formulation have no block, and Ceres aborts when asked whether an
    // unknown block is constant.
    if (!problem.problem->HasParameterBlock(block)) continue;
    double latest = 0;
    // The newest observation decides: one recent sighting keeps a landmark free however old the
    // others are. Starting from 0 works because the timestamps begin at 1.0.
    for (const auto& ref : landmark->incoming_visual_constraints) {
      latest = std::max(latest, ref.GetKeyframe()->timestamp);
    }
    const bool old = reference - latest >= 5.0;
    EXPECT_EQ(problem.problem->IsParameterBlockConstant(block), old) << reference - latest;
    // Counts landmarks on both sides of the limit. Without such cases the loop could pass while a
    // limit slightly off, or a strict comparison, went unnoticed.
    if (old && reference - latest == 5.0) ++held;
    if (!old && reference - latest == 4.5) ++free;
  }
  EXPECT_GT(held, 0);
  EXPECT_GT(free, 0);
}

// Records every solve's first and last trust-region radius and, at the start of the second
// solve, which landmarks are valid.
class PassRecorder : public ceres::IterationCallback {
 public:
  explicit PassRecorder(const map_structure::Map* map) : map_(map) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    // Ceres reports iteration 0 after the initial evaluation and before any step, so it marks the
    // start of a solve, and the vector sizes count the solves.
    if (summary.iteration == 0) {
      first_radius.push_back(summary.trust_region_radius);
      last_radius.push_back(summary.trust_region_radius);
      // By now the first pass has finished its outlier rejection, so the flags show what the
      // second pass is built from.
      if (first_radius.size() == 2) {
        for (const auto& landmark : map_->point_landmarks()) {
          if (landmark->is_valid) valid_at_second_pass.insert(landmark.GetId());
        }
      }
    } else {
      // Overwritten at each later iteration, so the last value of the solve remains.
      last_radius.back() = summary.trust_region_radius;
    }
    return ceres::SOLVER_CONTINUE;
  }
  std::vector<double> first_radius, last_radius;
  IdSet valid_at_second_pass;

 private:
  const map_structure::Map* map_;
};

// One observation of 5 % of the landmarks moved 20 to 50 pixels, Huber on, two passes.
void RunOutlierRejection(const PipelineWorldOptions& options, double angle_bound) {
  PipelineWorld world = BuildPipelineWorld(options);
  // The fixed seed corrupts the same landmarks in the same way on each run.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  IdSet corrupted;
  size_t valid = 0;
  for (const auto& landmark : world.map()->point_landmarks()) {
    // Invalid landmarks are skipped, which makes corrupted a subset of the valid ones and keeps
    // the subtraction in the bound on kept from wrapping around.
    if (!landmark->is_valid) continue;
    ++valid;
    if (uniform(random) >= 0.05) continue;
    corrupted.insert(landmark.GetId());
    const map_structure::ConstraintRef& ref = landmark->incoming_visual_constraints.front();
    // Shifts are given by keypoint index, so the vector reaches just up to the chosen one. For
    // index 7 it has eight entries: seven zeros and the real shift.
    std::vector<Eigen::Vector2d> shifts(ref.GetConstraintIndex() + 1, Eigen::Vector2d::Zero());
    const double angle = 2.0 * M_PI * uniform(random);
    // The length is uniform between 20 and 50 pixels and the direction is uniform over the circle;
    // a draw of 0.5 gives 35 pixels.
    shifts.back() = (20.0 + 30.0 * uniform(random)) * Eigen::Vector2d(std::cos(angle), std::sin(angle));
    viwls_testing::ShiftKeypoints(ref.GetKeyframe().Get(), ref.GetCameraIndex(), shifts);
  }
  ASSERT_GT(corrupted.size(), 5u);
  Pipeline pipeline(world.map());
  // Huber limits the pull of the shifted keypoints in the first pass, so the states stay near
  // enough to the truth for the bad observations to stand out.
  pipeline.wls_options.use_huber_loss_visual_cost_term = true;
  pipeline.wls_options.nonlinear_optimization_type = kNLWLSOutlierRejection;
  pipeline.wls_options.num_outlier_rejection_loops = 2;
  CeresConfig config = viwls_testing::PlainCeresConfig();
  PassRecorder recorder(world.map());
  // The config stores a bare pointer that is copied along with the options, so the recorder must
  // stay alive until Run returns.
  config.options.callbacks.push_back(&recorder);
  // The recorder reads validity flags and radii, not states, so Ceres need not write the current
  // estimate back after each iteration.
  config.options.update_state_every_iteration = false;
  EXPECT_TRUE(pipeline.Run(world.map(), config));

  ASSERT_EQ(recorder.first_radius.size(), 2u);
  // Exact equality is right: the radius is handed over as a value, not computed again.
  EXPECT_EQ(recorder.first_radius[1], recorder.last_radius[0]);
  size_t kept = 0;
  for (const generic::UniqueId& id : corrupted) {
    // One bad observation costs the whole landmark its validity, so none of the corrupted ones may
    // reach the second pass.
    EXPECT_EQ(recorder.valid_at_second_pass.count(id), 0u);
  }
  for (const generic::UniqueId& id : recorder.valid_at_second_pass) kept += !corrupted.count(id);
  // Allows one percent of good landmarks to be rejected by mistake. With 600 valid and 30
  // corrupted, the bound is 564.3, so at least 565 must be kept.
  EXPECT_GE(kept, 0.99 * (valid - corrupted.size()));
  const StateErrors errors = viwls_testing::MeasureStateErrors(world.world);
  EXPECT_LT(errors.MaxPosition(), 1e-3);
  EXPECT_LT(errors.MaxAngle(), angle_bound);
  EXPECT_LT(errors.MaxVelocity(), 1e-3);
}

TEST(ViwlsOptimizationTest, OutlierRejectionPassesOnShortMap) {
  PipelineWorldOptions options;
  options.keyframes = 30;
  options.points = 3000;
  RunOutlierRejection(options, 0.01);
}

// The batch protocol on a perturbed map: invalidate under-observed landmarks, then optimise.
StateErrors RunBatch(PipelineWorld* world, Pipeline* pipeline, const CeresConfig& config) {
  for (const auto& landmark : world->map()->point_landmarks()) {
    // Already invalid landmarks are left alone. This has to happen before Run, which would
    // otherwise start with landmarks below the threshold still marked valid.
    if (landmark->is_valid && landmark->incoming_visual_constraints.size() <
                                  pipeline->landmark_config.min_landmark_observations) {
      landmark->is_valid = false;
    }
  }
  EXPECT_TRUE(pipeline->Run(world->map(), config));
  return viwls_testing::MeasureStateErrors(world->world);
}

TEST(ViwlsOptimizationTest, NoiseFreeShortMapReturnsToTruth) {
  PipelineWorldOptions options;
  options.keyframes = 30;
  options.points = 3000;
  PipelineWorld world = BuildPipelineWorld(options);
  Pipeline pipeline(world.map());
  CeresConfig config = viwls_testing::PlainCeresConfig();
  const StateErrors errors = RunBatch(&world, &pipeline, config);
  // The same limits as in the outlier test, reached here without corrupted keypoints; if both
  // fail, look at the common solve before the rejection.
  EXPECT_LT(errors.MaxPosition(), 1e-3);
  EXPECT_LT(errors.MaxAngle(), 0.01);
  EXPECT_LT(errors.MaxVelocity(), 1e-3);
}

}  // namespace
}  // namespace visual_inertial_optimization
