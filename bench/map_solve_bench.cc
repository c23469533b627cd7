// One solve-and-reject pass of the map optimisation (RunNonlinearLeastSquares: formulation, the
// solve with the back end's flag options, copy-back and outlier rejection) on a synthetic map of
// 100 keyframes and about 5000 landmarks, perturbed (5 cm, 2 deg, 5 cm/s, biases +20 %,
// landmarks 10 cm), on one thread; beside the same ceres::Problem solved with Ceres's default
// Solver::Options and with SPARSE_SCHUR (landmarks eliminated first, the flags' tolerances).
//
// Times are CPU times of the process (one thread throughout, so they are the work done, also on
// a busy machine); "*_ratio" = peer / ours. Beside totals, the counters split what decides them:
// - time per iteration: our sparse normal Cholesky factorises the whole J^T J, eliminating each
//   landmark as its own 3-column supernode, where SPARSE_SCHUR eliminates landmarks block by
//   block (but evaluates its landmark-ordered residuals more slowly);
// - iterations and time until the final cost (within 1e-9) is first reached: the flags'
//   tolerances (function 1e-16, gradient 1e-10, parameter 1e-15) lie below the rounding noise of
//   the cost and the gradient, so after that point a solve only shrinks its trust region through
//   rejected steps until a step falls below the parameter tolerance, and how many steps that
//   takes is decided by rounding;
// - the batch driver's solver configuration (its termination callback), as mapping runs it.
// The project aims at 100 ms per solve on one core.

#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

namespace {

using visual_inertial_optimization::CeresConfig;
using visual_inertial_optimization::StateBuffers;
using visual_inertial_optimization::ViwlsProblem;
namespace viwls_testing = visual_inertial_optimization::viwls_testing;

// Keyframe states and landmarks of a map, to start every run from the same perturbation.
struct Snapshot {
  explicit Snapshot(const map_structure::Map& map) {
    for (const auto& [id, keyframe] : map.keyframes()) {
      keyframes.push_back({keyframe.Get(), keyframe->G_T_I, keyframe->bw_v_ba});
    }
    for (const auto& landmark : map.point_landmarks()) {
      landmarks.push_back({landmark.Get(), landmark->G_point, landmark->is_valid});
    }
  }
  void Restore() const {
    for (const auto& k : keyframes) {
      k.keyframe->G_T_I = k.G_T_I;
      k.keyframe->bw_v_ba = k.bw_v_ba;
    }
    for (const auto& l : landmarks) {
      l.landmark->G_point = l.G_point;
      l.landmark->is_valid = l.is_valid;
    }
  }
  struct KeyframeState {
    map_structure::Keyframe* keyframe;
    geometry_toolbox::TypedTransformation<double> G_T_I;
    Eigen::Matrix<double, 9, 1> bw_v_ba;
  };
  struct LandmarkState {
    map_structure::PointLandmark* landmark;
    Eigen::Vector3d G_point;
    bool is_valid;
  };
  std::vector<KeyframeState> keyframes;
  std::vector<LandmarkState> landmarks;
};

double CpuMilliseconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

// CPU time at the end of every iteration of a solve.
class CpuClock : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    at_iteration.push_back(CpuMilliseconds());
    return ceres::SOLVER_CONTINUE;
  }
  std::vector<double> at_iteration;
};

// Sums over the runs of one solver.
struct Tally {
  // `start`: CPU time when the timed call began.
  void Add(double start, double end, const ceres::Solver::Summary& summary,
           const CpuClock& clock) {
    ms += end - start;
    iterations += static_cast<double>(summary.iterations.size());
    cost += summary.final_cost;
    const std::vector<double>& t = clock.at_iteration;
    if (t.size() >= 2) {
      iteration_ms += (t.back() - t.front()) / static_cast<double>(t.size() - 1);
    }
    for (size_t i = 0; i < summary.iterations.size() && i < t.size(); ++i) {
      if (summary.iterations[i].cost <= summary.final_cost * (1.0 + 1e-9)) {
        iterations_to_final_cost += static_cast<double>(i);
        ms_to_final_cost += t[i] - start;
        break;
      }
    }
  }
  double ms = 0, iterations = 0, cost = 0, iteration_ms = 0;
  double iterations_to_final_cost = 0, ms_to_final_cost = 0;
};

void BM_MapSolve(benchmark::State& state) {
  viwls_testing::PipelineWorldOptions options;
  options.keyframes = 100;
  options.points = 14000;
  viwls_testing::PipelineWorld world = viwls_testing::BuildPipelineWorld(options);
  map_structure::Map* map = world.map();
  const Snapshot snapshot(*map);
  const visual_inertial_optimization::WlsOptions wls_options =
      visual_inertial_optimization::CreateWlsOptionsFromFlags();
  visual_inertial_optimization::MapLandmarkConfig config =
      visual_inertial_optimization::CreateMapLandmarkConfigFromFlags();
  config.min_landmark_observations = options.min_observations;

  Tally ours, ceres_default, schur, driver;
  double ours_solve_wall_ms = 0;
  int64_t runs = 0, landmarks = 0;
  for (auto _ : state) {
    // Ours: the whole pass.
    snapshot.Restore();
    CeresConfig ours_config = viwls_testing::PlainCeresConfig();
    CpuClock ours_clock;
    ours_config.options.callbacks.push_back(&ours_clock);
    ceres::Solver::Summary summary;
    StateBuffers buffers;
    ViwlsProblem problem;
    double start = CpuMilliseconds();
    visual_inertial_optimization::RunNonlinearLeastSquares(wls_options, config, {}, {}, map,
                                                           &ours_config, &summary, &buffers,
                                                           &problem);
    ours.Add(start, CpuMilliseconds(), summary, ours_clock);
    ours_solve_wall_ms += 1e3 * summary.total_time_in_seconds;
    landmarks = 0;
    for (const auto& landmark : map->point_landmarks()) landmarks += landmark->is_valid;

    // The batch driver's configuration: the same options with its termination callback.
    snapshot.Restore();
    CeresConfig driver_config =
        visual_inertial_wls::CreateOnlineMappingConfigFromFlags().full_solver_options;
    driver_config.options.num_threads = 1;
    CpuClock driver_clock;
    driver_config.options.callbacks.push_back(&driver_clock);
    ceres::Solver::Summary driver_summary;
    StateBuffers driver_buffers;
    ViwlsProblem driver_problem;
    start = CpuMilliseconds();
    visual_inertial_optimization::RunNonlinearLeastSquares(wls_options, config, {}, {}, map,
                                                           &driver_config, &driver_summary,
                                                           &driver_buffers, &driver_problem);
    driver.Add(start, CpuMilliseconds(), driver_summary, driver_clock);

    // The same problem under Ceres's defaults and under SPARSE_SCHUR.
    for (Tally* peer : {&ceres_default, &schur}) {
      snapshot.Restore();
      StateBuffers peer_buffers;
      ViwlsProblem peer_problem;
      visual_inertial_optimization::FormulateViwlsProblem(wls_options, config, {}, {}, map,
                                                          &peer_buffers, &peer_problem);
      ceres::Problem* solved = peer_problem.problem.get();
      ceres::Solver::Options peer_options;
      if (peer == &schur) {
        visual_inertial_optimization::SetCeresOptionsFromFlags(&peer_options);
        peer_options.linear_solver_type = ceres::SPARSE_SCHUR;
        auto* ordering = new ceres::ParameterBlockOrdering;
        std::vector<double*> blocks;
        solved->GetParameterBlocks(&blocks);
        for (double* block : blocks) ordering->AddElementToGroup(block, 1);
        for (const auto& landmark : map->point_landmarks()) {
          double* block = landmark->G_point.data();
          if (solved->HasParameterBlock(block)) ordering->AddElementToGroup(block, 0);
        }
        peer_options.linear_solver_ordering.reset(ordering);
      }
      peer_options.num_threads = 1;
      CpuClock peer_clock;
      peer_options.callbacks.push_back(&peer_clock);
      ceres::Solver::Summary peer_summary;
      start = CpuMilliseconds();
      ceres::Solve(peer_options, solved, &peer_summary);
      peer->Add(start, CpuMilliseconds(), peer_summary, peer_clock);
    }
    ++runs;
  }
  const double n = static_cast<double>(runs);
  state.counters["landmarks"] = static_cast<double>(landmarks);
  state.counters["ours_ms"] = ours.ms / n;
  state.counters["ours_solve_wall_ms"] = ours_solve_wall_ms / n;
  state.counters["ours_iterations"] = ours.iterations / n;
  state.counters["ours_iteration_ms"] = ours.iteration_ms / n;
  state.counters["ours_iterations_to_final_cost"] = ours.iterations_to_final_cost / n;
  state.counters["ours_ms_to_final_cost"] = ours.ms_to_final_cost / n;
  state.counters["ours_final_cost"] = ours.cost / n;
  state.counters["default_time_ratio"] = ceres_default.ms / ours.ms;
  state.counters["default_iterations_ratio"] = ceres_default.iterations / ours.iterations;
  state.counters["default_cost_ratio"] = ceres_default.cost / ours.cost;
  state.counters["schur_ms"] = schur.ms / n;
  state.counters["schur_time_ratio"] = schur.ms / ours.ms;
  state.counters["schur_iterations_ratio"] = schur.iterations / ours.iterations;
  state.counters["schur_iteration_ratio"] = schur.iteration_ms / ours.iteration_ms;
  state.counters["schur_iterations_to_final_cost"] = schur.iterations_to_final_cost / n;
  state.counters["schur_time_to_final_cost_ratio"] = schur.ms_to_final_cost / ours.ms_to_final_cost;
  state.counters["schur_cost_ratio"] = schur.cost / ours.cost;
  state.counters["driver_ms"] = driver.ms / n;
  state.counters["driver_iterations"] = driver.iterations / n;
  state.counters["driver_final_cost"] = driver.cost / n;
}
BENCHMARK(BM_MapSolve)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
