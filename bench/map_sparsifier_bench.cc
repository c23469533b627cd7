// The map sparsifier on one full Fixed(5, 20) window (26 keyframes, about 2000 landmarks), beside
// one solve-and-reject pass (RunNonlinearLeastSquares) of the same window from the perturbed
// states that precede it in the front end's protocol. One thread.
//
// Counters (milliseconds per run): "solve_ms", "sparsify_ms" (the whole Sparsify call) and its
// stages, each run on its own copy of the solved map: "imu_constraints_ms" (the leading kept
// pairs linearised), "imu_jacobians_ms" (the run's IMU chain), "margin_build_ms",
// "margin_evaluation_ms", "products_ms" (H_mm, H_mk), "cholmod_ms" beside "simplicial_ldlt_ms"
// (the same H_mm), "solves_ms" (the two solves and the reduced J'), "givens_ms". Ratios:
// "sparsify_to_solve" (goal at most 0.5), "simplicial_ldlt_to_cholmod", and each stage's share of
// the sparsification ("*_share").

#include <chrono>
#include <memory>
#include <vector>

#include <Eigen/CholmodSupport>
#include <Eigen/SparseCholesky>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"

namespace {

namespace vio = visual_inertial_optimization;
namespace viwls_testing = vio::viwls_testing;
using map_structure::DPtr;
using map_structure::Keyframe;
using Clock = std::chrono::steady_clock;

// Wall time in fractional milliseconds. The clock is read inside this call, so a stage ends where
// Milliseconds(start) is evaluated, and `start` has to be set again before the next stage or that
// stage would also count the earlier ones.
double Milliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The window's keyframes of `map`, in time order.
vio::KeyframeVector WindowOf(const map_structure::Map& map,
                             const std::vector<generic::UniqueId>& ids) {
  // The order is that of `ids`; nothing is sorted here. The positions the benchmark uses below (0
  // to 4, 4 and 25) have their meaning only while `ids` runs in time order.
  vio::KeyframeVector window;
  for (const generic::UniqueId& id : ids) window.push_back(map.GetKeyframe(id));
  return window;
}

// Each run copies the perturbed map, solves it, times Sparsify as one call, then repeats the
// stages by hand on a second copy of the solved map. The stages feed one another (IMU chain,
// margin problem, linearisation, products, factor, solves, rotations), so their order is fixed.
// Set-up stays outside the timed intervals.
void BM_SparsifyWindow(benchmark::State& state) {
  viwls_testing::PipelineWorldOptions options;
  // One more than the window needs: `ids` starts at keyframe 1, so 27 keyframes leave a window of
  // 26, at positions 0 to 25.
  options.keyframes = 27;
  options.points = 10000;
  viwls_testing::PipelineWorld world = viwls_testing::BuildPipelineWorld(options);
  const map_structure::Map& perturbed = *world.map();
  const auto& built = world.world.built;
  // Keyframes 1-26: the window's first keyframe does not start the trajectory.
  std::vector<generic::UniqueId> ids;
  for (size_t i = 1; i < built.keyframes.size(); ++i) ids.push_back(built.keyframes[i].GetId());
  const vio::WlsOptions wls_options = vio::CreateWlsOptionsFromFlags();
  vio::MapLandmarkConfig landmark_config = vio::CreateMapLandmarkConfigFromFlags();
  landmark_config.min_landmark_observations = options.min_observations;
  const auto provider = viwls_testing::ProviderAtTheEquator(*built.imu);
  const vio::MapSparsifierConfig config;

  // Sums over the runs; they are divided by the number of runs only when the counters are written.
  double solve_ms = 0, sparsify_ms = 0, imu_constraints_ms = 0, imu_jacobians_ms = 0;
  double margin_build_ms = 0, margin_evaluation_ms = 0, products_ms = 0, cholmod_ms = 0;
  double simplicial_ldlt_ms = 0, solves_ms = 0, givens_ms = 0;
  int64_t runs = 0, landmarks = 0, margin_rows = 0, margin_cols = 0;
  for (auto _ : state) {
    // The window's solve from the perturbed states.
    auto map = std::make_shared<map_structure::Map>(perturbed);
    vio::CeresConfig ceres_config = viwls_testing::PlainCeresConfig();
    ceres::Solver::Summary summary;
    vio::StateBuffers buffers;
    vio::ViwlsProblem problem;
    auto start = Clock::now();
    vio::RunNonlinearLeastSquares(wls_options, landmark_config, {}, {}, map.get(), &ceres_config,
                                  &summary, &buffers, &problem);
    solve_ms += Milliseconds(start);
    // Reset in each run, so the counter reports the valid landmarks left by the last run's solve
    // rather than a sum. margin_rows and margin_cols are overwritten in the same way.
    landmarks = 0;
    for (const auto& landmark : map->point_landmarks()) landmarks += landmark->is_valid;
    // Taken after the solve and before Sparsify is given `map`, so that the hand-run stages start
    // from the solved window and not from a sparsified one.
    const auto stage_map = std::make_shared<map_structure::Map>(*map);

    // The whole sparsification of the solved window.
    {
      vio::LandmarkAssociator associator(map, 5.0);
      vio::FixedMarginalizationStrategy strategy(config.retain_n_keyframes,
                                                 config.marginalize_n_keyframes, false);
      for (const DPtr<Keyframe>& keyframe : WindowOf(*map, ids)) {
        associator.AddKeyframe(keyframe);
        // Only a place for the strategy's answer, which is not read: Sparsify is called whatever
        // it says. The loop is there to show every window keyframe to the associator and the
        // strategy, since both are handed to Sparsify.
        bool marginalize = false;
        strategy.AddKeyframe(keyframe, false, &marginalize);
      }
      vio::MapSparsifier sparsifier(config, vio::kEuclidean, provider, built.cameras, built.imu,
                                    vio::CameraModelLookup(), map);
      vio::KeyframeVector removed;
      std::vector<generic::UniqueId> removed_landmarks, split;
      // Started after the associator, strategy and sparsifier are set up, so sparsify_ms holds the
      // Sparsify call alone.
      start = Clock::now();
      sparsifier.Sparsify(false, false, strategy, &associator, &removed, &removed_landmarks,
                          &split);
      sparsify_ms += Milliseconds(start);
    }

    // Its stages, on a copy of the same solved map.
    const vio::KeyframeVector window = WindowOf(*stage_map, ids);
    vio::MapSparsifierOptimization optimization(provider, built.cameras, built.imu,
                                                vio::CameraModelLookup(), stage_map, false,
                                                vio::kEuclidean);
    optimization.UpdateCalibration();
    start = Clock::now();
    // The first five keyframes, positions 0 to 4, which form four neighbouring pairs.
    optimization.MarginalizeImuMeasurements(vio::KeyframeVector(window.begin(), window.begin() + 5));
    imu_constraints_ms += Milliseconds(start);
    // Starts at position 4 again, so the last keyframe of the leading group is also the first of
    // the chain. Positions 4 to 25 are 22 keyframes, or 21 neighbouring pairs, and no pair is
    // counted in both IMU stages.
    const vio::KeyframeVector chain(window.begin() + 4, window.end());
    Eigen::VectorXd imu_residual;
    start = Clock::now();
    const Eigen::SparseMatrix<double> J_imu =
        vio::ComputeImuJacobians(chain, optimization.imu_integrator(), &imu_residual);
    imu_jacobians_ms += Milliseconds(start);
    vio::MarginProblem margin;
    std::vector<generic::UniqueId> marginalized, split;
    start = Clock::now();
    // The two keyframes passed are the ends of `chain`, the same run that J_imu and imu_residual
    // were computed for; changing one range means changing the other.
    optimization.BuildMarginProblem(window[4], window[25], generic::UniqueId(), J_imu,
                                    imu_residual, &margin, &marginalized, &split);
    margin_build_ms += Milliseconds(start);
    vio::MarginSystem system;
    start = Clock::now();
    if (!vio::LinearizeMarginProblem(&margin.problem, margin.parameter_blocks, &system)) {
      // SkipWithError only marks the benchmark as failed and does not leave the loop, hence the
      // break.
      state.SkipWithError("margin problem evaluation failed");
      break;
    }
    margin_evaluation_ms += Milliseconds(start);
    margin_rows = system.jacobian.rows();
    margin_cols = system.jacobian.cols();

    start = Clock::now();
    // The first 30 columns are the kept part and all later ones are eliminated, so this split
    // relies on the column order of the linearised system. Naming the sparse types makes Eigen
    // evaluate each product here, inside the timed interval, and not at a later use.
    const Eigen::SparseMatrix<double> J_keep = system.jacobian.leftCols(30);
    const Eigen::SparseMatrix<double> J_marg =
        system.jacobian.rightCols(system.jacobian.cols() - 30);
    const Eigen::SparseMatrix<double> J_marg_t = J_marg.transpose();
    const Eigen::SparseMatrix<double> H_mm = J_marg_t * J_marg;
    const Eigen::SparseMatrix<double> H_mk = J_marg_t * J_keep;
    products_ms += Milliseconds(start);
    Eigen::CholmodSimplicialLDLT<Eigen::SparseMatrix<double>> cholmod;
    start = Clock::now();
    // compute() covers both the symbolic analysis and the numeric factorisation, here and for the
    // LDLT below, so the two times compare like with like.
    cholmod.compute(H_mm);
    cholmod_ms += Milliseconds(start);
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt;
    start = Clock::now();
    ldlt.compute(H_mm);
    simplicial_ldlt_ms += Milliseconds(start);
    // Checked outside the timers and before the solves, which need a valid factor.
    if (cholmod.info() != Eigen::Success || ldlt.info() != Eigen::Success) {
      state.SkipWithError("H_mm factorisation failed");
      break;
    }
    start = Clock::now();
    const Eigen::MatrixXd X = cholmod.solve(Eigen::MatrixXd(H_mk));
    const Eigen::VectorXd x_m = cholmod.solve(Eigen::VectorXd(J_marg_t * system.residual));
    // With X = H_mm^-1 H_mk, this removes from J_keep what the eliminated columns can explain.
    // J_reduced^T J_reduced is then the Schur complement H_kk - H_mk^T H_mm^-1 H_mk, reached
    // without forming it. The result is dense, with margin_rows rows and 30 columns; the residual
    // is reduced in the same way.
    Eigen::MatrixXd J_reduced = Eigen::MatrixXd(J_keep) - J_marg * X;
    Eigen::VectorXd r_reduced = system.residual - J_marg * x_m;
    solves_ms += Milliseconds(start);
    start = Clock::now();
    vio::GivensTriangularize(&J_reduced, &r_reduced);
    givens_ms += Milliseconds(start);
    // Nothing reads the reduced residual afterwards; this keeps the compiler from treating it as
    // unused.
    benchmark::DoNotOptimize(r_reduced.data());
    ++runs;
  }
  // A failure in the first run leaves no finished run, and the averages below would divide by
  // zero.
  if (runs == 0) return;
  const double n = static_cast<double>(runs);
  state.counters["landmarks"] = static_cast<double>(landmarks);
  state.counters["margin_rows"] = static_cast<double>(margin_rows);
  state.counters["margin_cols"] = static_cast<double>(margin_cols);
  state.counters["solve_ms"] = solve_ms / n;
  state.counters["sparsify_ms"] = sparsify_ms / n;
  state.counters["imu_constraints_ms"] = imu_constraints_ms / n;
  state.counters["imu_jacobians_ms"] = imu_jacobians_ms / n;
  state.counters["margin_build_ms"] = margin_build_ms / n;
  state.counters["margin_evaluation_ms"] = margin_evaluation_ms / n;
  state.counters["products_ms"] = products_ms / n;
  state.counters["cholmod_ms"] = cholmod_ms / n;
  state.counters["simplicial_ldlt_ms"] = simplicial_ldlt_ms / n;
  state.counters["solves_ms"] = solves_ms / n;
  state.counters["givens_ms"] = givens_ms / n;
  // A ratio of sums, in which the number of runs cancels: 120 ms over 300 ms gives 0.4, within the
  // goal of 0.5.
  state.counters["sparsify_to_solve"] = sparsify_ms / solve_ms;
  state.counters["simplicial_ldlt_to_cholmod"] = simplicial_ldlt_ms / cholmod_ms;
  state.counters["imu_share"] = (imu_constraints_ms + imu_jacobians_ms) / sparsify_ms;
  state.counters["margin_build_share"] = margin_build_ms / sparsify_ms;
  state.counters["margin_evaluation_share"] = margin_evaluation_ms / sparsify_ms;
  // simplicial_ldlt_ms is left out because it factorises the same H_mm a second time for
  // comparison. The stages are timed apart from the Sparsify call, so the shares need not add up
  // to one.
  state.counters["factorisation_share"] = (products_ms + cholmod_ms + solves_ms) / sparsify_ms;
  state.counters["givens_share"] = givens_ms / sparsify_ms;
}
// The iteration count is fixed at three. The benchmark's own time covers the whole loop body,
// including map copies, set-up and the second factorisation, so the counters are the figures to
// read.
BENCHMARK(BM_SparsifyWindow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
