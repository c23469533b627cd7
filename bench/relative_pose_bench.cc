// The five-point relative-pose solver and the five-point RANSAC of feature tracking, with OpenGV
// measured beside them on the same data.
//
//   BM_FivePoint:          SolveFivePointRelativePose on five noise-free correspondences. Besides
//                          the essential matrices it decomposes every one into poses and tests
//                          cheirality on all five points, which OpenGV's solvers do not.
//   BM_OpenGVNister / BM_OpenGVStewenius: relative_pose::fivept_nister / fivept_stewenius on the
//                          same five correspondences as unit bearing vectors (essential matrices
//                          only).
// Each iteration solves one of kScenes different scenes; time is per call.

#include <cmath>
#include <random>
#include <vector>

#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/relative_pose/methods.hpp>

#include "benchmark/benchmark.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_relative_pose.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace {

constexpr int kScenes = 256;

struct MinimalProblems {
  std::vector<ransac_testing::TwoViewScene> scenes;
  std::vector<opengv::bearingVectors_t> bearings1, bearings2;
};

opengv::bearingVector_t Bearing(const Eigen::Vector2d& x) {
  return Eigen::Vector3d(x(0), x(1), 1.0).normalized();
}

const MinimalProblems& Problems() {
  static const MinimalProblems problems = [] {
    MinimalProblems p;
    std::mt19937 rng(42);
    for (int i = 0; i < kScenes; ++i) {
      p.scenes.push_back(ransac_testing::RandomTwoViewScene(&rng, 5));
      opengv::bearingVectors_t b1, b2;
      for (int k = 0; k < 5; ++k) {
        b1.push_back(Bearing(p.scenes.back().x1.col(k)));
        b2.push_back(Bearing(p.scenes.back().x2.col(k)));
      }
      p.bearings1.push_back(b1);
      p.bearings2.push_back(b2);
    }
    return p;
  }();
  return problems;
}

void BM_FivePoint(benchmark::State& state) {
  const MinimalProblems& p = Problems();
  std::vector<Eigen::Matrix3d> essentials;
  minimal_pose_solvers::PoseList poses;
  int i = 0;
  for (auto _ : state) {
    essentials.clear();
    poses.clear();
    const auto& scene = p.scenes[i++ % kScenes];
    benchmark::DoNotOptimize(minimal_pose_solvers::SolveFivePointRelativePose(
        scene.x1, scene.x2, 5, &essentials, &poses));
  }
}
BENCHMARK(BM_FivePoint);

// OpenGV's adapter maps view-2 bearings into view 1 (its "1" is our view 2 as the reference):
// the pair order does not change the cost of the solve.
void BM_OpenGVNister(benchmark::State& state) {
  const MinimalProblems& p = Problems();
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    opengv::relative_pose::CentralRelativeAdapter adapter(p.bearings1[k], p.bearings2[k]);
    benchmark::DoNotOptimize(opengv::relative_pose::fivept_nister(adapter));
  }
}
BENCHMARK(BM_OpenGVNister);

void BM_OpenGVStewenius(benchmark::State& state) {
  const MinimalProblems& p = Problems();
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    opengv::relative_pose::CentralRelativeAdapter adapter(p.bearings1[k], p.bearings2[k]);
    benchmark::DoNotOptimize(opengv::relative_pose::fivept_stewenius(adapter));
  }
}
BENCHMARK(BM_OpenGVStewenius);

}  // namespace

BENCHMARK_MAIN();
