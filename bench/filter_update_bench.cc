// The odometry's EKF update beside the plain dense Joseph-form update on the same P, H and r.
//
//   BM_Update/<rows>/<leading>/<width>: FilterUpdateBase::Update with a whitened H whose
//       non-zero columns are [leading, leading + width). Counter `speedup_vs_joseph`: time of
//       the Joseph-form reference on the same inputs, measured in the same run, divided by this
//       one's.
//   BM_JosephReference/<rows>/<leading>/<width>: K = P H^T S^-1, delta = K r,
//       P+ = (I - K H) P (I - K H)^T + K K^T with dense Eigen products.
// Cases: 3 rows on columns 3-5 (the zero-velocity update) and 35 rows on columns 9-102 (a
// visual update).

#include <chrono>
#include <memory>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "benchmark/benchmark.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"

namespace {

using engine_data::kErrorStateSize;
using visual_inertial_odometry::FilterUpdateBase;
using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

struct Inputs {
  Matrix P;
  FilterUpdateBase::RowMajorMatrix H;
  Vector r;
};

Inputs MakeInputs(int rows, int leading, int width) {
  std::mt19937 rng(1);
  std::normal_distribution<double> normal;
  Inputs in;
  Matrix A(kErrorStateSize, kErrorStateSize);
  for (int i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
  in.P = A * A.transpose() / kErrorStateSize + Matrix::Identity(kErrorStateSize, kErrorStateSize);
  in.H = FilterUpdateBase::RowMajorMatrix::Zero(rows, kErrorStateSize);
  for (int i = 0; i < rows; ++i) {
    for (int c = leading; c < leading + width; ++c) in.H(i, c) = normal(rng);
  }
  // A zero residual keeps the state fixed however many iterations run; only P shrinks.
  in.r = Vector::Zero(rows);
  return in;
}

class FixedUpdate : public FilterUpdateBase {
 public:
  FixedUpdate(int leading, int width, const Inputs& in)
      : FilterUpdateBase(leading, width, false, 1.0), in_(in) {}
  bool ComputeJacobianAndResidual(const engine_data::VioState&, int, RowMajorMatrix* H,
                                  Vector* res, int* rows) override {
    *H = in_.H;
    *res = in_.r;
    *rows = static_cast<int>(in_.H.rows());
    return true;
  }
  int MaxDimOfMeasurementInformation() const override { return static_cast<int>(in_.H.rows()); }
  std::string Name() const override { return "FixedUpdate"; }

 private:
  const Inputs& in_;
};

void JosephUpdate(const Inputs& in, Matrix* P_plus, Vector* delta) {
  const Matrix H = in.H;
  const Matrix PHt = in.P * H.transpose();
  const Matrix S = H * PHt + Matrix::Identity(H.rows(), H.rows());
  const Matrix K = S.llt().solve(PHt.transpose()).transpose();
  *delta = K * in.r;
  const Matrix I_KH = Matrix::Identity(kErrorStateSize, kErrorStateSize) - K * H;
  *P_plus = I_KH * in.P * I_KH.transpose() + K * K.transpose();
}

double JosephSecondsPerCall(const Inputs& in) {
  Matrix P_plus;
  Vector delta;
  constexpr int kReps = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReps; ++i) {
    JosephUpdate(in, &P_plus, &delta);
    benchmark::DoNotOptimize(P_plus.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kReps;
}

void BM_Update(benchmark::State& bench) {
  const int rows = bench.range(0), leading = bench.range(1), width = bench.range(2);
  const Inputs in = MakeInputs(rows, leading, width);
  auto state = std::make_unique<engine_data::VioState>(false, 0.0);
  *state->covariance = in.P;
  state->covariance_propagated = true;
  FixedUpdate update(leading, width, in);
  Vector delta;
  const double reference = JosephSecondsPerCall(in);
  int64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    update.Update(&state, &delta);
    benchmark::DoNotOptimize(delta.data());
    ++calls;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  bench.counters["speedup_vs_joseph"] = reference / seconds;
}

void BM_JosephReference(benchmark::State& bench) {
  const Inputs in = MakeInputs(bench.range(0), bench.range(1), bench.range(2));
  Matrix P_plus;
  Vector delta;
  for (auto _ : bench) {
    JosephUpdate(in, &P_plus, &delta);
    benchmark::DoNotOptimize(P_plus.data());
  }
}

BENCHMARK(BM_Update)->Args({3, 3, 3})->Args({35, 9, 94});
BENCHMARK(BM_JosephReference)->Args({3, 3, 3})->Args({35, 9, 94});

}  // namespace

BENCHMARK_MAIN();
