// One solve-and-reject pass of the map optimisation (RunNonlinearLeastSquares: formulation, the
// solve with the back end's flag options, copy-back and outlier rejection) on a synthetic map of
// 100 keyframes and about 5000 landmarks, perturbed (5 cm, 2 deg, 5 cm/s, biases +20 %,
// landmarks 10 cm), on one thread; beside the same ceres::Problem solved with Ceres's default
// Solver::Options and with SPARSE_SCHUR (landmarks eliminated first, the flags' tolerances).
// Counters: milliseconds (and where our solve spends them), iterations and final cost of each,
// and the ratios of the peers to ours ("*_time_ratio" = peer time / our time). The project aims
// at 100 ms per solve on one core.

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"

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

double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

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

  double ours_ms = 0, ours_solve_ms = 0, default_ms = 0, schur_ms = 0;
  double ours_iterations = 0, default_iterations = 0, schur_iterations = 0;
  double ours_cost = 0, default_cost = 0, schur_cost = 0;
  double linear_solver_ms = 0, jacobian_ms = 0, residual_ms = 0;
  int64_t runs = 0, landmarks = 0;
  for (auto _ : state) {
    // Ours: the whole pass.
    snapshot.Restore();
    CeresConfig ours = viwls_testing::PlainCeresConfig();
    ceres::Solver::Summary summary;
    StateBuffers buffers;
    ViwlsProblem problem;
    auto start = std::chrono::steady_clock::now();
    visual_inertial_optimization::RunNonlinearLeastSquares(wls_options, config, {}, {}, map, &ours,
                                                           &summary, &buffers, &problem);
    ours_ms += Milliseconds(start);
    ours_solve_ms += summary.total_time_in_seconds * 1e3;
    ours_iterations += summary.iterations.size();
    ours_cost += summary.final_cost;
    linear_solver_ms += summary.linear_solver_time_in_seconds * 1e3;
    jacobian_ms += summary.jacobian_evaluation_time_in_seconds * 1e3;
    residual_ms += summary.residual_evaluation_time_in_seconds * 1e3;
    landmarks = 0;
    for (const auto& landmark : map->point_landmarks()) landmarks += landmark->is_valid;

    // The same problem under Ceres's defaults and under SPARSE_SCHUR.
    for (int peer = 0; peer < 2; ++peer) {
      snapshot.Restore();
      StateBuffers peer_buffers;
      ViwlsProblem peer_problem;
      visual_inertial_optimization::FormulateViwlsProblem(wls_options, config, {}, {}, map,
                                                          &peer_buffers, &peer_problem);
      ceres::Solver::Options peer_options;
      peer_options.num_threads = 1;
      if (peer == 1) {
        visual_inertial_optimization::SetCeresOptionsFromFlags(&peer_options);
        peer_options.num_threads = 1;
        peer_options.linear_solver_type = ceres::SPARSE_SCHUR;
        auto* ordering = new ceres::ParameterBlockOrdering;
        std::vector<double*> blocks;
        peer_problem.problem->GetParameterBlocks(&blocks);
        for (double* block : blocks) {
          ordering->AddElementToGroup(block, peer_problem.problem->ParameterBlockSize(block) == 3 ? 0 : 1);
        }
        peer_options.linear_solver_ordering.reset(ordering);
      }
      ceres::Solver::Summary peer_summary;
      start = std::chrono::steady_clock::now();
      ceres::Solve(peer_options, peer_problem.problem.get(), &peer_summary);
      const double ms = Milliseconds(start);
      (peer == 0 ? default_ms : schur_ms) += ms;
      (peer == 0 ? default_iterations : schur_iterations) += peer_summary.iterations.size();
      (peer == 0 ? default_cost : schur_cost) += peer_summary.final_cost;
    }
    ++runs;
  }
  const double n = static_cast<double>(runs);
  state.counters["landmarks"] = static_cast<double>(landmarks);
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["ours_solve_ms"] = ours_solve_ms / n;
  state.counters["ours_iterations"] = ours_iterations / n;
  state.counters["ours_linear_solver_ms"] = linear_solver_ms / n;
  state.counters["ours_jacobian_ms"] = jacobian_ms / n;
  state.counters["ours_residual_ms"] = residual_ms / n;
  state.counters["ours_final_cost"] = ours_cost / n;
  state.counters["default_time_ratio"] = default_ms / ours_ms;
  state.counters["default_iterations_ratio"] = default_iterations / ours_iterations;
  state.counters["default_cost_ratio"] = default_cost / ours_cost;
  state.counters["schur_time_ratio"] = schur_ms / ours_ms;
  state.counters["schur_iterations_ratio"] = schur_iterations / ours_iterations;
  state.counters["schur_cost_ratio"] = schur_cost / ours_cost;
}
BENCHMARK(BM_MapSolve)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
