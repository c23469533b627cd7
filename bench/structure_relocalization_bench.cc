// Structure-based relocalisation of one camera beside OpenGV (OpenGV only here, never in the
// libraries), on the same 200 correspondences with 50 % outliers and no prior:
//   BM_RunRansacAndEvaluateResults: P3P RANSAC (adaptive), inliers per feature, EPnP refinement,
//                                   acceptance;
//   BM_OpenGVRansacEPnP: sac::Ransac over AbsolutePoseSacProblem (KNEIP), then absolute_pose::epnp
//                        on its inliers.
// Both use the flag preset's threshold (squared normalised reprojection error 0.0008, i.e. an
// angle of atan(sqrt(0.0008)) for OpenGV) and the same iteration cap and confidence. The counter
// "inlier_recall" is the share of true inliers among the returned inliers, averaged over scenes.

#include <cmath>
#include <vector>

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/methods.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

#include "benchmark/benchmark.h"
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"
#include "perception/loop_closure/localization/testing/relocalization_scene.h"

namespace {

using localization::testing_scene::Scene;
constexpr int kScenes = 32;

const std::vector<Scene>& Scenes() {
  static const std::vector<Scene> scenes = [] {
    std::vector<Scene> s;
    for (int i = 0; i < kScenes; ++i) s.push_back(localization::testing_scene::MakeScene(100, 100, 500 + i));
    return s;
  }();
  return scenes;
}

double Recall(const Scene& s, const std::vector<int>& inliers) {
  int kept = 0, total = 0;
  for (const bool b : s.is_inlier) total += b;
  for (const int i : inliers) kept += s.is_inlier[i];
  return static_cast<double>(kept) / total;
}

void BM_RunRansacAndEvaluateResults(benchmark::State& state) {
  const loop_closure::LoopDetectorOptionsVerification options =
      loop_closure::MakeVerificationOptions(loop_closure::OptionsPreset::kFromFlags);
  double recall = 0.0;
  int runs = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Scene& s = Scenes()[i++ % Scenes().size()];
    std::vector<int> inliers;
    geometry_toolbox::TypedTransformation<double> G_T_I;
    bool refined = false;
    const bool ok = localization::RunRansacAndEvaluateResults(
        s.G_points, s.image_points, s.feature_ids, s.C_T_I,
        geometry_toolbox::TypedTransformation<double>(), options, false, &inliers, &G_T_I,
        &refined);
    benchmark::DoNotOptimize(ok);
    recall += Recall(s, inliers);
    ++runs;
  }
  state.counters["inlier_recall"] = recall / runs;
}
BENCHMARK(BM_RunRansacAndEvaluateResults);

void BM_OpenGVRansacEPnP(benchmark::State& state) {
  const loop_closure::LoopDetectorOptionsVerification options =
      loop_closure::MakeVerificationOptions(loop_closure::OptionsPreset::kFromFlags);
  const loop_closure::LoopDetectorOptionsRansac& r = options.ransac_structure_matching;
  const double threshold = 1.0 - std::cos(std::atan(std::sqrt(r.sampson_error_threshold)));
  double recall = 0.0;
  int runs = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Scene& s = Scenes()[i++ % Scenes().size()];
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    for (Eigen::Index k = 0; k < s.image_points.cols(); ++k) {
      bearings.push_back(
          Eigen::Vector3d(s.image_points(0, k), s.image_points(1, k), 1.0).normalized());
      points.push_back(s.G_points.col(k));
    }
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    opengv::sac::Ransac<opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem> ransac;
    ransac.sac_model_ = std::make_shared<
        opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem>(
        adapter, opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem::KNEIP,
        /*randomSeed=*/false);
    ransac.threshold_ = threshold;
    ransac.max_iterations_ = r.max_iterations;
    ransac.probability_ = r.confidence;
    const bool ok = ransac.computeModel();
    std::vector<int> inliers = ransac.inliers_;
    if (ok && inliers.size() >= 6) {
      const opengv::transformation_t pose = opengv::absolute_pose::epnp(adapter, inliers);
      benchmark::DoNotOptimize(pose);
    }
    recall += Recall(s, inliers);
    ++runs;
  }
  state.counters["inlier_recall"] = recall / runs;
}
BENCHMARK(BM_OpenGVRansacEPnP);

}  // namespace

BENCHMARK_MAIN();
