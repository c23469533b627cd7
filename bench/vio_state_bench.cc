// The odometry state's covariance propagation.
//
//   BM_PropagateCovariance:     one IMU step accumulated, then applied to the 103 x 103
//                               covariance (only the inertial rows and columns are touched).
//                               Counter `speedup_vs_full`: time of BM_FullMatrixPropagation's
//                               work measured in the same run, divided by this one's.
//   BM_FullMatrixPropagation:   the same update as one full product Phi P Phi^T + Q in Eigen,
//                               with Phi and Q embedded in 103 x 103 matrices.
//   BM_AccumulateImuPropagation: one IMU step into the 15 x 15 accumulators.
// Counter `allocations`: heap allocations per iteration (global operator new is counted here).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include <Eigen/Core>
#include <Eigen/QR>

#include "base/engine_data/vio_state.h"
#include "benchmark/benchmark.h"

namespace {
// Runs up for the whole process and is not reset, so a benchmark reads it before and after its
// loop and reports the difference. Relaxed ordering is enough because nothing else is synchronised
// through it.
std::atomic<int64_t> g_allocations{0};
}  // namespace

// Each call is counted before the memory is requested. A request for zero bytes becomes one byte,
// because malloc(0) may return null while operator new must not. Memory taken straight from malloc
// bypasses the count.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(alignment);
  // std::aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
  // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
// The replaced forms of new end in malloc or aligned_alloc, and free releases both, so the size
// and alignment arguments can be ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using engine_data::InertialMatrix;
using engine_data::kErrorStateSize;

// An orthogonal Phi keeps the covariance bounded however many iterations run.
InertialMatrix OrthogonalPhi() {
  std::srand(1);
  const Eigen::MatrixXd random = Eigen::MatrixXd::Random(15, 15);
  return Eigen::HouseholderQR<Eigen::MatrixXd>(random).householderQ();
}

// Reseeds on each call, so equal n gives equal matrices: MakeState and FullReference begin with
// the same covariance values.
Eigen::MatrixXd RandomSpd(int n) {
  std::srand(2);
  const Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
  const Eigen::MatrixXd m = a * a.transpose() / n + Eigen::MatrixXd::Identity(n, n);
  return 0.5 * (m + m.transpose());
}

// A state whose newest keyframe is in slot 2 (block k = 40).
std::unique_ptr<engine_data::VioState> MakeState() {
  auto state = std::make_unique<engine_data::VioState>(true, 0.01);
  for (int i = 0; i < 3; ++i) {
    state->keyframes.AddNewBlock(engine_data::KeyframeState(), Eigen::Matrix<double, 6, 6>::Identity());
  }
  *state->covariance = RandomSpd(kErrorStateSize);
  state->PropagateCovariance();
  return state;
}

// Holds the problem in dense form, where the states outside the inertial ones get identity in
// phi_bar and zero in q_bar. Their own covariance is thus unchanged by Step, while their
// correlations with the inertial states are still transformed.
struct FullReference {
  FullReference(const InertialMatrix& phi, const InertialMatrix& q, int k)
      : P(RandomSpd(kErrorStateSize)),
        phi_bar(Eigen::MatrixXd::Identity(kErrorStateSize, kErrorStateSize)),
        q_bar(Eigen::MatrixXd::Zero(kErrorStateSize, kErrorStateSize)),
        tmp(kErrorStateSize, kErrorStateSize) {
    // Maps the 15 inertial indices to rows of the full state: 0..8 stay, 9..14 go to k..k + 5.
    // With k = 40, phi(9, 2) lands in phi_bar(40, 2).
    int index[15];
    for (int i = 0; i < 9; ++i) index[i] = i;
    for (int i = 0; i < 6; ++i) index[9 + i] = k + i;
    for (int r = 0; r < 15; ++r) {
      for (int c = 0; c < 15; ++c) {
        phi_bar(index[r], index[c]) = phi(r, c);
        q_bar(index[r], index[c]) = q(r, c);
      }
    }
  }
  void Step() {
    // noalias() lets Eigen write each product straight into its target, which is valid only
    // because tmp and P are separate matrices.
    tmp.noalias() = phi_bar * P;
    P.noalias() = tmp * phi_bar.transpose();
    P += q_bar;
  }
  Eigen::MatrixXd P, phi_bar, q_bar, tmp;
};

const InertialMatrix& Phi() {
  static const InertialMatrix phi = OrthogonalPhi();
  return phi;
}
const InertialMatrix& Q() {
  // An orthogonal Phi keeps the trace, so only this term makes the covariance grow: 15 * 1e-6 per
  // step, or 15 in total after a million steps.
  static const InertialMatrix q = 1e-6 * InertialMatrix::Identity();
  return q;
}

double SecondsPerStep(FullReference* reference, int steps) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) {
    reference->Step();
    benchmark::DoNotOptimize(reference->P.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / steps;
}

void BM_PropagateCovariance(benchmark::State& state) {
  auto vio_state = MakeState();
  FullReference reference(Phi(), Q(), 40);
  // Timed before the allocation counter is read, so that the reference's own allocations stay out
  // of `allocations`.
  const double full_seconds = SecondsPerStep(&reference, 500);

  const int64_t allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vio_state->AccumulateImuPropagation(Phi(), Q(), 0.005);
    vio_state->PropagateCovariance();
    benchmark::DoNotOptimize(vio_state->covariance->data());
  }
  const double own_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      state.iterations();
  state.counters["allocations"] =
      static_cast<double>(g_allocations.load() - allocations_before) / state.iterations();
  // Both times are wall-clock seconds per step, so 40 us against 4 us gives 10; above 1 the
  // partial update is faster.
  state.counters["speedup_vs_full"] = full_seconds / own_seconds;
}
BENCHMARK(BM_PropagateCovariance);

void BM_FullMatrixPropagation(benchmark::State& state) {
  FullReference reference(Phi(), Q(), 40);
  const int64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    reference.Step();
    benchmark::DoNotOptimize(reference.P.data());
  }
  state.counters["allocations"] =
      static_cast<double>(g_allocations.load() - allocations_before) / state.iterations();
}
BENCHMARK(BM_FullMatrixPropagation);

void BM_AccumulateImuPropagation(benchmark::State& state) {
  auto vio_state = MakeState();
  const int64_t allocations_before = g_allocations.load();
  int steps = 0;
  for (auto _ : state) {
    vio_state->AccumulateImuPropagation(Phi(), Q(), 0.005);
    // Keep the accumulators bounded: apply them now and then, outside the measured work.
    if (++steps == 1000) {
      // Pausing stops the benchmark's clock but not g_allocations, so anything PropagateCovariance
      // allocates here still enters the counter, spread over all iterations.
      state.PauseTiming();
      vio_state->PropagateCovariance();
      steps = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(vio_state->accumulated_phi->data());
  }
  state.counters["allocations"] =
      static_cast<double>(g_allocations.load() - allocations_before) / state.iterations();
}
BENCHMARK(BM_AccumulateImuPropagation);

}  // namespace

BENCHMARK_MAIN();
