// The five-point relative-pose solver and the five-point RANSAC of feature tracking, with OpenGV
// measured beside them on the same data.
//
//   BM_FivePoint:          SolveFivePointRelativePose on five noise-free correspondences. Besides
//                          the essential matrices it decomposes every one into poses and tests
//                          cheirality on all five points, which OpenGV's solvers do not.
//   BM_OpenGVNister / BM_OpenGVStewenius: relative_pose::fivept_nister / fivept_stewenius on the
//                          same five correspondences as unit bearing vectors (essential matrices
//                          only).
//   BM_FivePointRansac:    FivePointRansac (adaptive criterion, p = 0.99, at most 1000
//                          iterations, min_num_points 20) on 200 correspondences with 30 %
//                          outliers and 0.5 px noise at f = 500 px.
//   BM_OpenGVRansac:       sac::Ransac with CentralRelativePoseSacProblem (NISTER), p = 0.99, at
//                          most 1000 iterations, on the same correspondences as bearing vectors.
// Both RANSACs accept a correspondence within 2 px: a squared Sampson distance below (2 / f)^2
// for ours, 1 - cos(atan(2 / f)) per view (summed over the two views) for OpenGV's. OpenGV's
// angular test is not a pixel test: away from the image centre a pixel spans a smaller angle, so
// it accepts correspondences up to about 1.7 px farther out at the corners and its own inlier
// count is not comparable with ours. The counters `recall_2px` and `precision_2px` therefore
// score OpenGV's returned pose with our 2 px Sampson test (what our `recall` and `precision`
// are by construction). The counter `recall` is the fraction of the true inliers found,
// `precision` the fraction of the reported inliers that are true ones, `iterations` the mean
// number of RANSAC iterations.
// Each iteration solves one of the prepared scenes in turn; time is per call.

#include <cmath>
#include <random>
#include <vector>

#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/relative_pose/methods.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/relative_pose/CentralRelativePoseSacProblem.hpp>

#include "base/geometry_toolbox/epipolar.h"
#include "base/geometry_toolbox/quaternion.h"
#include "benchmark/benchmark.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_relative_pose.h"
#include "perception/image_processing/ransac_algorithms/ransac/ransac.h"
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

// One of OpenGV's five-point solvers on the same scenes, as bearing vectors.
template <typename Solver>
void OpenGVFivePoint(benchmark::State& state, Solver solve) {
  const MinimalProblems& p = Problems();
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    opengv::relative_pose::CentralRelativeAdapter adapter(p.bearings1[k], p.bearings2[k]);
    benchmark::DoNotOptimize(solve(adapter));
  }
}

void BM_OpenGVNister(benchmark::State& state) {
  OpenGVFivePoint(state, [](const opengv::relative_pose::CentralRelativeAdapter& adapter) {
    return opengv::relative_pose::fivept_nister(adapter);
  });
}
BENCHMARK(BM_OpenGVNister);

void BM_OpenGVStewenius(benchmark::State& state) {
  OpenGVFivePoint(state, [](const opengv::relative_pose::CentralRelativeAdapter& adapter) {
    return opengv::relative_pose::fivept_stewenius(adapter);
  });
}
BENCHMARK(BM_OpenGVStewenius);

constexpr int kRansacScenes = 16;
constexpr int kCorrespondences = 200;
constexpr double kFocal = 500.0;
constexpr double kNoisePx = 0.5;
constexpr double kTolerancePx = 2.0;

struct RansacProblem {
  ransac_testing::TwoViewScene scene;
  std::vector<bool> is_outlier;
  opengv::bearingVectors_t bearings1, bearings2;
};

const std::vector<RansacProblem>& RansacProblems() {
  static const std::vector<RansacProblem> problems = [] {
    std::vector<RansacProblem> all;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, kNoisePx / kFocal);
    std::uniform_real_distribution<double> image(-0.6, 0.6);
    for (int i = 0; i < kRansacScenes; ++i) {
      RansacProblem p;
      p.scene = ransac_testing::RandomTwoViewScene(&rng, kCorrespondences);
      p.is_outlier.assign(kCorrespondences, false);
      for (int k = 0; k < kCorrespondences; ++k) {
        if (k % 10 < 3) {
          p.scene.x2.col(k) << image(rng), image(rng);
          p.is_outlier[k] = true;
        }
        p.scene.x1.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
        p.scene.x2.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
        p.bearings1.push_back(Bearing(p.scene.x1.col(k)));
        p.bearings2.push_back(Bearing(p.scene.x2.col(k)));
      }
      all.push_back(p);
    }
    return all;
  }();
  return problems;
}

struct Tally {
  double found = 0, reported = 0, true_inliers = 0, iterations = 0, calls = 0;
  void Add(const RansacProblem& p, const std::vector<int>& inliers, int num_iterations) {
    for (int k : inliers) found += p.is_outlier[k] ? 0 : 1;
    reported += inliers.size();
    true_inliers += kCorrespondences * 7 / 10;
    iterations += num_iterations;
    calls += 1;
  }
  void Report(benchmark::State& state) const {
    state.counters["recall"] = found / true_inliers;
    state.counters["precision"] = reported > 0 ? found / reported : 0.0;
    state.counters["iterations"] = calls > 0 ? iterations / calls : 0.0;
  }
};

void BM_FivePointRansac(benchmark::State& state) {
  const std::vector<RansacProblem>& problems = RansacProblems();
  FLAGS_random_generator_use_random_seed = false;
  generic::RandomGenerator random;
  const std::vector<unsigned char> valid(kCorrespondences, 1);
  const double threshold = (kTolerancePx / kFocal) * (kTolerancePx / kFocal);
  Tally tally;
  int i = 0;
  for (auto _ : state) {
    const RansacProblem& p = problems[i++ % kRansacScenes];
    ransac::RansacAdaptiveIterationCriterion criterion(1000, 5, kCorrespondences, 0.99);
    Eigen::Matrix<double, 3, 4> P;
    std::vector<int> inliers;
    int iterations = 0;
    ransac::FivePointRansac(&random, p.scene.x1, p.scene.x2, valid, p.scene.R, 20, criterion,
                            threshold, &P, &inliers, &iterations);
    tally.Add(p, inliers, iterations + 1);  // the count reported is one less than those run
  }
  tally.Report(state);
}
BENCHMARK(BM_FivePointRansac)->Unit(benchmark::kMicrosecond);

void BM_OpenGVRansac(benchmark::State& state) {
  using Problem = opengv::sac_problems::relative_pose::CentralRelativePoseSacProblem;
  const std::vector<RansacProblem>& problems = RansacProblems();
  const double threshold = (kTolerancePx / kFocal) * (kTolerancePx / kFocal);
  Tally tally, pixel_tally;
  int i = 0;
  for (auto _ : state) {
    const RansacProblem& p = problems[i++ % kRansacScenes];
    opengv::relative_pose::CentralRelativeAdapter adapter(p.bearings1, p.bearings2);
    opengv::sac::Ransac<Problem> ransac;
    ransac.sac_model_ = std::make_shared<Problem>(adapter, Problem::NISTER);
    ransac.threshold_ = 1.0 - std::cos(std::atan(kTolerancePx / kFocal));
    ransac.max_iterations_ = 1000;
    ransac.probability_ = 0.99;
    ransac.computeModel();
    tally.Add(p, ransac.inliers_, ransac.iterations_);
    // OpenGV's pose maps view-2 bearings into view 1 (f1 ~ R f2 + t): x2^T (t^ R)^T x1 = 0.
    const Eigen::Matrix3d E =
        (geometry_toolbox::SkewSymmetricMatrix(ransac.model_coefficients_.col(3)) *
         ransac.model_coefficients_.leftCols<3>())
            .transpose();
    std::vector<int> within_2px;
    for (int k = 0; k < kCorrespondences; ++k) {
      const Eigen::Vector3d x1(p.scene.x1(0, k), p.scene.x1(1, k), 1.0);
      const Eigen::Vector3d x2(p.scene.x2(0, k), p.scene.x2(1, k), 1.0);
      if (geometry_toolbox::SampsonDistance(E, x1, x2) < threshold) within_2px.push_back(k);
    }
    pixel_tally.Add(p, within_2px, 0);
  }
  tally.Report(state);
  state.counters["recall_2px"] = pixel_tally.found / pixel_tally.true_inliers;
  state.counters["precision_2px"] =
      pixel_tally.reported > 0 ? pixel_tally.found / pixel_tally.reported : 0.0;
}
BENCHMARK(BM_OpenGVRansac)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
