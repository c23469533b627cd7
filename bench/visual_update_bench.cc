// One temporal visual update of the odometry filter from bundle building to the corrected state:
// five clones of the synthetic world, 50 mono tracks over all five, time offset estimated.
//
//   BM_TemporalVisualUpdate: BuildObservationBundles (association, triangulation, ordering) and
//       VisualUpdate::Update (projection rows, null-space elimination, gating, compression,
//       correction and covariance downdate) on a copy of the state. Goal: 0.5 ms on one core.
//   BM_StateCopy: the copy of the state alone, to subtract.
// Counters (from the loop's wall time): `ratio_openvins_filter_1ms`, `ratio_openvins_msckf_3_1ms`
// and `ratio_openvins_frame_12_8ms`: this update's time over the peer times quoted for OpenVINS
// (all filter work per frame at 5 clones and 15 SLAM landmarks, its MSCKF update alone at 11 clones
// and 50 SLAM landmarks, a whole mono EuRoC frame).

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"
#include "perception/odometry/visual_inertial_odometry/testing/visual_update_test_window.h"

namespace {

using visual_inertial_odometry::ActiveImageMeasurements;
using visual_inertial_odometry::BuildObservationBundles;
using visual_inertial_odometry::ObservationVector;
using visual_inertial_odometry::VisualUpdate;
namespace test_window = visual_inertial_odometry::test_window;

struct Fixture {
  Fixture()
      : window([] {
          test_window::Options options;
          options.estimate_time_offset = true;
          return options;
        }()) {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 0.8);
    std::vector<test_window::Sighting> tracks;
    for (int i = 0; i < 50; ++i) {
      tracks.push_back({1000 + i, static_cast<int>(i * window.points.size() / 50), {0}});
      ids.push_back(1000 + i);
    }
    frames =
        test_window::Frames(window, std::vector<std::vector<test_window::Sighting>>(5, tracks));
    window.state->time_offset.t_s = 0.002;
  }

  test_window::Window window;
  ActiveImageMeasurements frames;
  std::vector<int> ids;
};

void BM_TemporalVisualUpdate(benchmark::State& bench) {
  Fixture f;
  VisualUpdate update = visual_inertial_odometry::MakeTemporalVisualUpdate(
      f.window.Config(), f.window.cameras, /*estimate_time_offset=*/true);
  update.set_max_dim_of_measurement_information(
      visual_inertial_odometry::TemporalMeasurementDimension(1));
  const std::vector<visual_inertial_odometry::RollingShutterPoseIntegratorMap> no_integrators;
  int bundles = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    auto state = std::make_unique<engine_data::VioState>(*f.window.state);
    ObservationVector observations;
    BuildObservationBundles(no_integrators, 50, f.ids, f.frames, *state,
                            update.inverse_depth_linearization_points, &observations,
                            state->time_sync_integration_buffer);
    bundles = static_cast<int>(observations.size());
    update.SetObservations(&observations);
    Eigen::VectorXd delta;
    if (!update.Update(&state, &delta)) bench.SkipWithError("update failed");
    benchmark::DoNotOptimize(delta.data());
  }
  bench.counters["bundles"] = bundles;
  // This update's time over the peer times quoted for OpenVINS.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(bench.iterations());
  bench.counters["ratio_openvins_filter_1ms"] = seconds / 1.0e-3;
  bench.counters["ratio_openvins_msckf_3_1ms"] = seconds / 3.1e-3;
  bench.counters["ratio_openvins_frame_12_8ms"] = seconds / 12.8e-3;
}
BENCHMARK(BM_TemporalVisualUpdate)->Unit(benchmark::kMicrosecond);

void BM_StateCopy(benchmark::State& bench) {
  Fixture f;
  for (auto _ : bench) {
    auto state = std::make_unique<engine_data::VioState>(*f.window.state);
    benchmark::DoNotOptimize(state.get());
  }
}
BENCHMARK(BM_StateCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
