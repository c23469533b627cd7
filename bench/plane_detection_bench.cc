// Plane detection's cost per landmark record: one update of the manager with 10,000 landmarks
// (floor, table top, clutter), and the DBSCAN clustering of one height band alone for growing
// band sizes. The session asks for planes every 100 ms; an update has to fit in that on one core.
// Counters: the bytes an n x n distance matrix of the largest band (and of the clustered band)
// would take; clustering itself keeps no such matrix.

#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "perception/plane_detection/plane_detection_with_nodes/testing/fake_pose_manager.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"
#include "perception/plane_detection/plane_utility/clustering_dbscan.h"

namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;
using plane_detection_with_nodes::PlaneDetectionManager;
using plane_detection_with_nodes::testing_util::FakePoseManager;

// The device 1 m above the origin, camera looking down; landmarks in its frame.
Transformation DeviceLookingDown(double) {
  return Transformation(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0, 0, 1));
}

std::shared_ptr<engine_data::EstimatedLandmarks> MakeRecord(int num_floor, int num_table,
                                                           int num_clutter, double t) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> floor_xy(-4, 4), table_x(0.4, 1.6), table_y(0.1, 0.9),
      height(-3, 5);
  std::normal_distribution<double> noise(0, 0.01);
  auto record = std::make_shared<engine_data::EstimatedLandmarks>();
  record->timestamp = t;
  record->G_T_I = DeviceLookingDown(t);
  record->I_T_C_vector.emplace_back();
  const Transformation C_T_W = record->G_T_I.Inverse();
  auto add = [&](const Eigen::Vector3d& W_p) {
    engine_data::EstimatedLandmark l;
    const Eigen::Vector3d C_p = C_T_W * W_p;
    std::copy(C_p.data(), C_p.data() + 3, l.position);
    l.quality = 1e-4;
    l.landmark_id = static_cast<int32_t>(record->landmarks.size());
    record->landmarks.push_back(l);
  };
  for (int i = 0; i < num_floor; ++i) add({floor_xy(rng), floor_xy(rng), -1.4 + noise(rng)});
  for (int i = 0; i < num_table; ++i) add({table_x(rng), table_y(rng), -0.65 + noise(rng)});
  for (int i = 0; i < num_clutter; ++i) add({floor_xy(rng), floor_xy(rng), height(rng)});
  return record;
}

void BM_UpdateWith10kLandmarks(benchmark::State& state) {
  const int num_floor = 6000, num_table = 1000, num_clutter = 3000;
  FakePoseManager pose_manager(DeviceLookingDown);
  PlaneDetectionManager manager(Transformation(), &pose_manager);
  manager.EnablePlaneDetection();
  manager.OnWorldPoseNodeChanged(pose_manager.odometry_world());
  // Steady state: the planes exist and every update re-observes them.
  manager.ProcessEstimatedLandmarks(MakeRecord(num_floor, num_table, num_clutter, 0.0));
  manager.ProcessEstimatedLandmarks(MakeRecord(num_floor, num_table, num_clutter, 0.1));
  const auto record = MakeRecord(num_floor, num_table, num_clutter, 0.2);
  for (auto _ : state) manager.ProcessEstimatedLandmarks(record);
  engine_data::EstimatedPlanes planes;
  if (!manager.GetPlanes(&planes) || planes.planes.size() != 2) state.SkipWithError("no planes");
  // The floor's band is the largest one clustered.
  state.counters["distance_matrix_bytes"] =
      static_cast<double>(num_floor) * num_floor * sizeof(float);
  state.counters["landmarks"] = num_floor + num_table + num_clutter;
}
BENCHMARK(BM_UpdateWith10kLandmarks)->Unit(benchmark::kMillisecond);

void BM_DbscanBand(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> xy(-4, 4);
  plane_utility::Polygon band;
  for (int i = 0; i < n; ++i) band.emplace_back(xy(rng), xy(rng));
  plane_utility::ClusteringDbscan dbscan(3, 0.45);
  for (auto _ : state) {
    dbscan.Cluster(band);
    benchmark::DoNotOptimize(dbscan.GetLargestClusterId());
  }
  state.counters["distance_matrix_bytes"] = static_cast<double>(n) * n * sizeof(float);
}
BENCHMARK(BM_DbscanBand)->RangeMultiplier(2)->Range(250, 8000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
