// The mapping's map publication (PublishMaps without a merge: the sparse-mapping status with every
// keyframe pose in the base frame and the map update for loop detection) on one stored map of
// about 50 and 200 keyframes, beside one mapping cycle of the same data manager at that size (the
// step that solves: keyframe, solve, sparsification), measured while the map was built.
// Marginalisation is off, so that the map keeps every keyframe.
//
// Counters: map_keyframes, map_landmarks, cycle_ms (mean of the last (up to) three solving steps up to
// the size was reached), publish_to_cycle (PublishMaps over the cycle; goal <= 0.2).
// Run with OMP_THREAD_LIMIT=1.

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

namespace {

using visual_inertial_wls::DataManager;

struct Fixture {
  viwls_testing::Rig world{viwls_testing::SessionConfig(false)};
  std::unique_ptr<DataManager> manager;
  size_t keyframes = 0;
  size_t landmarks = 0;
  double cycle_seconds = 0.0;
};

Fixture* Build(size_t min_keyframes) {
  static std::map<size_t, std::unique_ptr<Fixture>>* fixtures =
      new std::map<size_t, std::unique_ptr<Fixture>>();
  std::unique_ptr<Fixture>& fixture = (*fixtures)[min_keyframes];
  if (fixture != nullptr) return fixture.get();
  fixture = std::make_unique<Fixture>();
  Fixture& f = *fixture;
  visual_inertial_wls::MappingConfig config =
      loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
  config.viwls_config.map_sparsifier_config.enable_marginalization = false;
  f.manager = std::make_unique<DataManager>(config, f.world.calibration,
      f.world.loop_closure_files.get(), std::vector<int32_t>{0},
      engine_data::DatasetId(viwls_testing::World().DatasetId(0)));
  bool solved = false;
  f.manager->set_publish_maps_callback([&solved] { solved = true; });
  f.manager->set_viwls_data_publisher([](const std::shared_ptr<const engine_data::ViwlsData>&) {});
  f.manager->set_sparse_mapping_status_publisher([](const engine_data::SparseMappingState&) {});
  f.manager->set_map_update_publisher(
      [](const std::shared_ptr<const localization::MapLoadingInformation>&) {});

  const int laps = static_cast<int>(min_keyframes / 35) + 2;
  const std::vector<testing::RevisitRecord> records =
      f.world.Records(viwls_testing::RecordOptions(laps));
  std::vector<double> solve_steps;
  for (size_t r = 1; r < records.size(); ++r) {
    solved = false;
    const auto start = std::chrono::steady_clock::now();
    f.manager->ProcessData(records[r].status, records[r].features);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (solved) solve_steps.push_back(seconds);
    const std::shared_ptr<map_structure::Map> map = f.manager->viwls()->GetCurrentMap();
    if (map == nullptr) continue;
    std::lock_guard<std::mutex> lock(map->mutex());
    f.keyframes = map->GetNumKeyframes();
    f.landmarks = map->GetNumPointLandmarks();
    if (f.keyframes >= min_keyframes && !solve_steps.empty()) break;
  }
  const size_t n = std::min<size_t>(3, solve_steps.size());
  for (size_t i = solve_steps.size() - n; i < solve_steps.size(); ++i) {
    f.cycle_seconds += solve_steps[i] / n;
  }
  return fixture.get();
}

void BM_PublishMaps(benchmark::State& state) {
  Fixture* f = Build(static_cast<size_t>(state.range(0)));
  if (!f->manager->multi_map_manager()->IsTarnelConnectedWithBaseTarnel(
          f->manager->viwls()->GetMapId())) {
    state.SkipWithError("the map was not stored");
    return;
  }
  f->manager->PublishMaps();  // the first publication sends every keyframe
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f->manager->PublishMaps();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_call = seconds / static_cast<double>(state.iterations());
  state.counters["map_keyframes"] = static_cast<double>(f->keyframes);
  state.counters["map_landmarks"] = static_cast<double>(f->landmarks);
  state.counters["cycle_ms"] = f->cycle_seconds * 1e3;
  state.counters["publish_to_cycle"] = per_call / f->cycle_seconds;
}
BENCHMARK(BM_PublishMaps)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
