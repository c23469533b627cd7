// The back end's visual terms evaluated with every Jacobian, beside a ceres::AutoDiffCostFunction
// of the same projection and field-of-view distortion.
//
//   BM_VisualReprojectionError / BM_VisualLocalReprojectionError: one evaluation of the analytic
//     term. Counter `ratio_to_autodiff`: its time over the autodiff peer's, both measured in the
//     same run (goal: at most 1.0).
//   BM_*AutoDiff: one evaluation of the peer.

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <ceres/autodiff_cost_function.h>
#include <ceres/jet.h>
#include <Eigen/Core>

#include "benchmark/benchmark.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"

namespace {

// Builds the rotation from a quaternion stored x, y, z, w; it is the transpose of the common
// Hamilton form. For z = w = 0.7071 it sends (1, 0, 0) to (0, -1, 0). A non-unit q would scale the
// result by its squared norm, so q must have unit length.
template <typename T>
Eigen::Matrix<T, 3, 3> Rotation(const T* q) {
  const T x = q[0], y = q[1], z = q[2], w = q[3];
  Eigen::Matrix<T, 3, 3> r;
  r << x * x - y * y - z * z + w * w, T(2) * (x * y + z * w), T(2) * (x * z - y * w),
      T(2) * (x * y - z * w), -x * x + y * y - z * z + w * w, T(2) * (y * z + x * w),
      T(2) * (x * z + y * w), T(2) * (y * z - x * w), -x * x - y * y + z * z + w * w;
  return r;
}

// Projects, then scales the radius by f = atan(2 tan(w / 2) ru) / (ru w), with w = k[4]. At ru =
// 0.5 the arctangent returns w / 2, so f is 1: points nearer the axis move outwards, farther ones
// inwards. Depth, ru and w are divisors and must not be zero.
template <typename T>
void Distort(const Eigen::Matrix<T, 3, 1>& C_p, const T* k, const double* keypoint, T* r) {
  const T x = C_p(0) / C_p(2), y = C_p(1) / C_p(2);
  const T ru = sqrt(x * x + y * y);
  const T f = atan(T(2) * tan(k[4] * T(0.5)) * ru) / (ru * k[4]);
  r[0] = k[0] * f * x + k[2] - keypoint[0];
  r[1] = k[1] * f * y + k[3] - keypoint[1];
}

// T is double when only residuals are asked for and a ceres::Jet when derivatives are, so one body
// gives both. pose holds the quaternion in 0..3 and the position in 4..6.
struct ReprojectionFunctor {
  template <typename T>
  bool operator()(const T* pose, const T* k, const T* q_e, const T* p_e, const T* G_p_L,
                  T* r) const {
    const Eigen::Map<const Eigen::Matrix<T, 3, 1>> p(pose + 4), pe(p_e), L(G_p_L);
    const Eigen::Matrix<T, 3, 1> C_p =
        Rotation(q_e).transpose() * (Rotation(pose) * (L - p) - pe);
    Distort(C_p, k, keypoint, r);
    return true;
  }
  double keypoint[2];
};

struct LocalFunctor {
  template <typename T>
  bool operator()(const T* pose, const T* k, const T* q_e, const T* p_e, const T* landmark,
                  const T* base_pose, const T* base_q_e, const T* base_p_e, T* r) const {
    const Eigen::Map<const Eigen::Matrix<T, 3, 1>> p(pose + 4), pe(p_e), pb(base_pose + 4),
        peb(base_p_e);
    const Eigen::Matrix<T, 3, 1> bearing(landmark[0], landmark[1], T(1));
    // The landmark is kept as x / z, y / z and 1 / z in the base camera: (0.1, -0.05, 0.4) is the
    // point (0.25, -0.125, 2.5).
    const T rho = landmark[2];
    // Everything is multiplied by rho instead of divided by it, so G_x is rho times the global
    // point, and rho = 0, a point at infinity, needs no special case here. The factor cancels in
    // Distort, which uses only ratios to the depth.
    const Eigen::Matrix<T, 3, 1> G_x =
        Rotation(base_pose).transpose() * (Rotation(base_q_e) * bearing + peb * rho) + pb * rho;
    const Eigen::Matrix<T, 3, 1> C_p =
        Rotation(q_e).transpose() * (Rotation(pose) * (G_x - p * rho) - pe * rho);
    Distort(C_p, k, keypoint, r);
    return true;
  }
  double keypoint[2];
};

// jacobians points into jacobian_storage of the same object, so a copied Blocks would still write
// into the source's buffers; construct it in place.
struct Blocks {
  std::vector<double> pose{0.1, -0.2, 0.05, 0.97, 0.3, -0.1, 0.2};
  std::vector<double> intrinsics{300, 305, 160, 120, 0.9};
  // Through the transpose in the functors, this rotation turns (a, b, c) into (-b, -c, a), so the
  // first axis of the pose's frame becomes the camera's depth axis.
  std::vector<double> q_e{0.5, -0.5, 0.5, 0.5};
  std::vector<double> p_e{0.01, 0.02, -0.01};
  std::vector<double> G_p_L{1.0, 0.5, -2.0};
  std::vector<double> landmark{0.1, -0.05, 0.4};
  std::vector<double> base_pose{0.12, -0.18, 0.07, 0.97, 0.25, -0.05, 0.2};
  std::vector<double> base_q_e{0.5, -0.5, 0.5, 0.5};
  std::vector<double> base_p_e{0.01, 0.02, -0.01};
  std::vector<std::vector<double>> jacobian_storage;
  std::vector<double*> jacobians;

  Blocks() {
    for (auto* q : {&pose, &q_e, &base_pose, &base_q_e}) {
      double n = 0;
      for (int i = 0; i < 4; ++i) n += (*q)[i] * (*q)[i];
      for (int i = 0; i < 4; ++i) (*q)[i] /= std::sqrt(n);
    }
    // Two residual rows per parameter, so the 7-value pose needs 14 doubles. The order is that of
    // Local(); its first five sizes also fit Reprojection(), so both terms can use the same
    // buffers.
    for (int size : {7, 5, 4, 3, 3, 7, 4, 3}) jacobian_storage.emplace_back(2 * size);
    for (auto& s : jacobian_storage) jacobians.push_back(s.data());
  }
  // The order must match the functor's arguments and the block sizes given to
  // ceres::AutoDiffCostFunction; the pointers are valid only while this object lives.
  std::vector<const double*> Reprojection() const {
    return {pose.data(), intrinsics.data(), q_e.data(), p_e.data(), G_p_L.data()};
  }
  std::vector<const double*> Local() const {
    return {pose.data(),     intrinsics.data(), q_e.data(),      p_e.data(),
            landmark.data(), base_pose.data(),  base_q_e.data(), base_p_e.data()};
  }
};

const double kKeypoint[2] = {150.0, 130.0};

std::unique_ptr<ceres::CostFunction> AnalyticReprojection() {
  return std::make_unique<bundle_error_terms::VisualReprojectionError>(
      Eigen::Vector2d(kKeypoint[0], kKeypoint[1]), 5, bundle_error_terms::RollingShutterInfo(),
      nullptr, 1.0);
}
std::unique_ptr<ceres::CostFunction> AutoDiffReprojection() {
  // The cost function takes ownership of the functor and deletes it.
  auto* functor = new ReprojectionFunctor{{kKeypoint[0], kKeypoint[1]}};
  return std::make_unique<ceres::AutoDiffCostFunction<ReprojectionFunctor, 2, 7, 5, 4, 3, 3>>(
      functor);
}
std::unique_ptr<ceres::CostFunction> AnalyticLocal() {
  return std::make_unique<bundle_error_terms::VisualLocalReprojectionError>(
      Eigen::Vector2d(kKeypoint[0], kKeypoint[1]), Eigen::Vector2d::Zero(), 5, 3,
      bundle_error_terms::RollingShutterInfo(), nullptr, 1.0);
}
std::unique_ptr<ceres::CostFunction> AutoDiffLocal() {
  auto* functor = new LocalFunctor{{kKeypoint[0], kKeypoint[1]}};
  return std::make_unique<
      ceres::AutoDiffCostFunction<LocalFunctor, 2, 7, 5, 4, 3, 3, 7, 4, 3>>(functor);
}

// Seconds per evaluation over a fixed number of evaluations.
double TimePerEvaluation(const ceres::CostFunction& cost, const std::vector<const double*>& p,
                         Blocks* blocks) {
  constexpr int kEvaluations = 200000;
  double residuals[2];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvaluations; ++i) {
    cost.Evaluate(p.data(), residuals, blocks->jacobians.data());
    benchmark::DoNotOptimize(residuals);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         kEvaluations;
}

// Times cost in the benchmark's loop, then runs cost and peer through the same TimePerEvaluation
// for the ratio, so neither side uses the loop's figure. A null peer leaves the counter out.
// `local` has to suit both terms, since it picks five or eight parameter blocks.
void Run(benchmark::State& state, std::unique_ptr<ceres::CostFunction> cost,
         std::unique_ptr<ceres::CostFunction> peer, bool local) {
  Blocks blocks;
  const std::vector<const double*> p = local ? blocks.Local() : blocks.Reprojection();
  double residuals[2];
  for (auto _ : state) {
    cost->Evaluate(p.data(), residuals, blocks.jacobians.data());
    benchmark::DoNotOptimize(residuals);
    benchmark::ClobberMemory();
  }
  if (peer != nullptr) {
    const double ours = TimePerEvaluation(*cost, p, &blocks);
    const double theirs = TimePerEvaluation(*peer, p, &blocks);
    state.counters["ratio_to_autodiff"] = ours / theirs;
  }
}

void BM_VisualReprojectionError(benchmark::State& state) {
  Run(state, AnalyticReprojection(), AutoDiffReprojection(), false);
}
void BM_VisualReprojectionErrorAutoDiff(benchmark::State& state) {
  Run(state, AutoDiffReprojection(), nullptr, false);
}
void BM_VisualLocalReprojectionError(benchmark::State& state) {
  Run(state, AnalyticLocal(), AutoDiffLocal(), true);
}
void BM_VisualLocalReprojectionErrorAutoDiff(benchmark::State& state) {
  Run(state, AutoDiffLocal(), nullptr, true);
}

BENCHMARK(BM_VisualReprojectionError);
BENCHMARK(BM_VisualReprojectionErrorAutoDiff);
BENCHMARK(BM_VisualLocalReprojectionError);
BENCHMARK(BM_VisualLocalReprojectionErrorAutoDiff);

}  // namespace

BENCHMARK_MAIN();
