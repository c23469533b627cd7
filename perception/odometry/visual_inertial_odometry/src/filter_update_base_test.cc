/*
 * Checks the filter update against dense textbook formulas, closed-form scalar cases and forced
 * failures. TestUpdate plugs a function in as the measurement model, so a test picks H and the
 * residual directly and can count how often Update evaluates them. StateWithCovariance supplies a
 * prior with no pending propagation, which lets the results be compared with that exact matrix.
 * The remaining tests cover the iteration's stopping rule, both cost forms, the sigma check and
 * the lookup of neighbouring clones in the ring.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kErrorStateSize;
using engine_data::VioState;
using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

constexpr int kLogError = 6;

// An update whose measurement model is a function; counts its Jacobian evaluations.
class TestUpdate : public FilterUpdateBase {
 public:
  using Model = std::function<bool(const VioState&, RowMajorMatrix*, Vector*, int*)>;

  // The models here whiten their own rows, so sigma can stay at 1.0 in all but the death test.
  TestUpdate(int leading, int width, bool iterated, Model model, double sigma = 1.0)
      : FilterUpdateBase(leading, width, iterated, sigma), model_(std::move(model)) {}

  bool ComputeJacobianAndResidual(const VioState& state, int iteration, RowMajorMatrix* H,
                                  Vector* res, int* last_valid_H_row) override {
    // Counted before the model runs, so a failing evaluation is included.
    ++calls;
    return model_(state, H, res, last_valid_H_row);
  }
  // Update takes its row count from the model, so this does not limit the 120-row case below.
  int MaxDimOfMeasurementInformation() const override { return 35; }
  std::string Name() const override { return "TestUpdate"; }

  int calls = 0;

 private:
  Model model_;
};

Matrix RandomSpd(int n, std::mt19937* rng) {
  std::normal_distribution<double> normal;
  Matrix A(n, n);
  for (int i = 0; i < A.size(); ++i) A.data()[i] = normal(*rng);
  return A * A.transpose() / n + 0.1 * Matrix::Identity(n, n);
}

// H with non-zero entries only in columns [leading, leading + width).
TestUpdate::RowMajorMatrix RandomWindowH(int rows, int leading, int width, std::mt19937* rng) {
  std::normal_distribution<double> normal;
  // The zeros outside the window matter: the update reads only window columns, while the dense
  // reference multiplies by all of H.
  TestUpdate::RowMajorMatrix H = TestUpdate::RowMajorMatrix::Zero(rows, kErrorStateSize);
  for (int r = 0; r < rows; ++r) {
    for (int c = leading; c < leading + width; ++c) H(r, c) = normal(*rng);
  }
  return H;
}

// Returns the same rows whatever the state. H and res are captured by value because the returned
// function outlives the arguments.
TestUpdate::Model FixedModel(const TestUpdate::RowMajorMatrix& H, const Vector& res) {
  return [H, res](const VioState&, TestUpdate::RowMajorMatrix* out_H, Vector* out_res,
                  int* rows) {
    *out_H = H;
    *out_res = res;
    *rows = static_cast<int>(H.rows());
    return true;
  };
}

// Update begins by calling PropagateCovariance; the flag set here keeps P itself as the prior that
// the tests compare against.
std::unique_ptr<VioState> StateWithCovariance(const Matrix& P) {
  auto state = std::make_unique<VioState>(/*use_oc_constraints=*/false, 0.0);
  *state->covariance = P;
  state->covariance_propagated = true;  // no propagation pending
  return state;
}

// The Joseph form holds for any gain and keeps symmetry by construction, so it is an independent
// reference for the factored downdate.
TEST(FilterUpdateBaseTest, UpdateMatchesTheDenseJosephForm) {
  std::mt19937 rng(7);
  const Matrix P = RandomSpd(kErrorStateSize, &rng);
  struct Case {
    int rows, leading, width;
  };
  // The cases cover a wide window over columns 9 to 102, a narrow one over columns 3 to 5, and a
  // window spanning the full state.
  for (const Case& c : {Case{35, 9, 94}, Case{3, 3, 3}, Case{120, 0, kErrorStateSize}}) {
    SCOPED_TRACE(c.rows);
    const TestUpdate::RowMajorMatrix H = RandomWindowH(c.rows, c.leading, c.width, &rng);
    const Vector res = 0.01 * Vector::Random(c.rows);
    TestUpdate update(c.leading, c.width, /*iterated=*/false, FixedModel(H, res));
    auto state = StateWithCovariance(P);
    Vector delta;
    ASSERT_TRUE(update.Update(&state, &delta));
    EXPECT_EQ(update.calls, 1);

    const Matrix Hd = H;
    const Matrix S = Hd * P * Hd.transpose() + Matrix::Identity(c.rows, c.rows);
    const Matrix K = P * Hd.transpose() * S.inverse();
    const Matrix I_KH = Matrix::Identity(kErrorStateSize, kErrorStateSize) - K * Hd;
    // The noise covariance is the identity, so the usual K R K^T term is just K K^T.
    const Matrix joseph = I_KH * P * I_KH.transpose() + K * K.transpose();
    const Matrix& P_plus = *state->covariance;
    EXPECT_LE((delta - K * res).norm(), 1e-10 * (K * res).norm());
    EXPECT_LE((P_plus - joseph).norm(), 1e-10 * joseph.norm());
    // Exact equality is intended: the upper triangle is a copy of the lower one.
    EXPECT_TRUE(P_plus == P_plus.transpose());
  }
}

// Rounding errors in repeated subtraction could make the covariance lose definiteness, so 300
// propagate-and-update steps are chained on one state.
TEST(FilterUpdateBaseTest, CovarianceStaysPositiveDefiniteOverALongRun) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  auto state = StateWithCovariance(RandomSpd(kErrorStateSize, &rng));
  for (int step = 0; step < 300; ++step) {
    engine_data::InertialMatrix phi = engine_data::InertialMatrix::Identity();
    for (int i = 0; i < phi.size(); ++i) phi.data()[i] += 0.01 * normal(rng);
    const engine_data::InertialMatrix q = 1e-4 * RandomSpd(15, &rng);
    state->AccumulateImuPropagation(phi, q, 0.005);
    // Cycles through 1 to 40 rows: step 0 gives 1, step 39 gives 40 and step 40 gives 1 again.
    const int rows = 1 + step % 40;
    // Near-noiseless measurements (large whitened rows) push P towards singularity.
    const TestUpdate::RowMajorMatrix H = 100.0 * RandomWindowH(rows, 9, 94, &rng);
    // A zero residual gives a zero correction, so these updates exercise the covariance alone.
    TestUpdate update(9, 94, /*iterated=*/false, FixedModel(H, Vector::Zero(rows)));
    Vector delta;
    ASSERT_TRUE(update.Update(&state, &delta)) << step;
    const ErrorCovariance& P = *state->covariance;
    ASSERT_TRUE(P == P.transpose());
    // The eigenvalue solver reads only the lower triangle, hence the symmetry assertion before it.
    ASSERT_GT(Eigen::SelfAdjointEigenSolver<Matrix>(P).eigenvalues().minCoeff(), 0.0) << step;
  }
}

// The velocity's first component observed through z = h(v_x), whitened by sigma.
TestUpdate::Model CubicVelocityModel(double z, double sigma) {
  // Here h(v) = v^3, with slope 3 v^2 in error column 3. Both are evaluated at the state passed
  // in, so later passes really see a new linearisation.
  return [z, sigma](const VioState& state, TestUpdate::RowMajorMatrix* H, Vector* res,
                    int* rows) {
    const double v = state.inertial_state.velocity.x();
    *H = TestUpdate::RowMajorMatrix::Zero(1, kErrorStateSize);
    (*H)(0, 3) = 3.0 * v * v / sigma;
    *res = Vector::Constant(1, (z - v * v * v) / sigma);
    *rows = 1;
    return true;
  };
}

// Counting model calls shows where the loop ended: one call without iteration, two when the second
// point's cost is no lower, and more while the cost keeps falling.
TEST(FilterUpdateBaseTest, IteratedUpdateStopsWhenTheCostStopsFalling) {
  struct Case {
    const char* name;
    bool iterated;
    double start_v;
    double z;
    double sigma;
    int expected_calls;
  };
  // In the second case h = 3 * 0.01 / 0.01 = 3 and r = 0.999 / 0.01 = 99.9, so the first
  // correction is 299.7 / 10 = 29.97. That throws v from 0.1 to 30.07, where the cubic residual is
  // far larger, and the loop stops at the second call.
  const Case cases[] = {
      {"not iterated", false, 1.0, 1.2, 0.1, 1},
      // A flat start overshoots: the second point costs more than the first.
      {"second cost higher", true, 0.1, 1.0, 0.01, 2},
      {"cost falling", true, 0.1, 1.0, 0.5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = StateWithCovariance(ErrorCovariance::Identity());
    state->inertial_state.velocity.x() = c.start_v;
    const VioState before(*state);
    // The window of columns 3 to 5 contains the single non-zero column of the model.
    TestUpdate update(3, 3, c.iterated, CubicVelocityModel(c.z, c.sigma));
    update.set_has_observations(true);
    Vector delta;
    ASSERT_TRUE(update.Update(&state, &delta));
    EXPECT_EQ(update.calls, c.expected_calls);
    EXPECT_FALSE(update.has_observations());
    // The returned delta is the total move from the starting state, not the last pass's increment.
    EXPECT_DOUBLE_EQ(state->inertial_state.velocity.x(), c.start_v + delta(3));
    // The closed form below uses the slope at the start, so it does not apply to the case that
    // relinearises five times.
    if (c.expected_calls <= 2) {
      // The first pass's correction K1 r1, from the state before the update.
      const double h = 3.0 * c.start_v * c.start_v / c.sigma;
      const double r = (c.z - c.start_v * c.start_v * c.start_v) / c.sigma;
      EXPECT_NEAR(delta(3), h * r / (h * h + 1.0), 1e-12);
      ErrorCovariance expected = ErrorCovariance::Identity();
      // A unit prior variance shrinks to 1 - h^2 / (h^2 + 1) = 1 / (h^2 + 1), which is 0.1 for h =
      // 3. The identity prior has no cross terms, so the other entries keep their values.
      expected(3, 3) = 1.0 / (h * h + 1.0);
      EXPECT_LE((*state->covariance - expected).cwiseAbs().maxCoeff(), 1e-15);
    }
    EXPECT_EQ(before.inertial_state.velocity.x(), c.start_v);
  }
}

// Compares both forms of the cost with explicit inverses, on a covariance whose cross terms make
// the two forms differ.
TEST(FilterUpdateBaseTest, CostMatchesTheDirectFormula) {
  std::mt19937 rng(3);
  const Matrix P = RandomSpd(kErrorStateSize, &rng);
  auto state = StateWithCovariance(P);
  for (int l = 0; l < 3; ++l) {
    ASSERT_TRUE(state->landmarks.AddNewBlock(engine_data::LandmarkState(),
                                             P.block<3, 3>(58 + 3 * l, 58 + 3 * l)));
  }
  state->landmarks[0].waiting[0] = true;
  state->landmarks[1].waiting[0] = false;  // inactive: ignored by the decoupled cost
  state->landmarks[2].waiting[0] = true;
  const Vector delta = Vector::Random(kErrorStateSize);
  const Vector res = Vector::Random(4);

  double decoupled = res.squaredNorm() + delta.head(58).dot(P.topLeftCorner(58, 58).inverse() *
                                                           delta.head(58));
  // Landmark 1 is left out because its flag is false; landmarks 0 and 2 start at indices 58 and
  // 64.
  for (int l : {0, 2}) {
    const int i = 58 + 3 * l;
    decoupled += delta.segment(i, 3).dot(P.block(i, i, 3, 3).inverse() * delta.segment(i, 3));
  }
  const double full = res.squaredNorm() + delta.dot(P.inverse() * delta);

  // ComputeCost never evaluates the model, so empty matrices are enough.
  TestUpdate update(0, kErrorStateSize, true, FixedModel({}, {}));
  EXPECT_NEAR(update.ComputeCost(delta, *state, res), decoupled, 1e-9 * decoupled);
  // The flag is global to the process, so it is set back to true before the result is checked and
  // later tests see the decoupled form.
  FLAGS_decoupled_iekf_cost_computation = false;
  const double coupled_cost = update.ComputeCost(delta, *state, res);
  FLAGS_decoupled_iekf_cost_computation = true;
  EXPECT_NEAR(coupled_cost, full, 1e-9 * full);
}

// Both failures occur in the first pass, with and without iteration, before Update has touched the
// state, the output or the observation flag.
TEST(FilterUpdateBaseTest, FailuresLeaveEverythingUntouched) {
  std::mt19937 rng(5);
  const TestUpdate::RowMajorMatrix H = RandomWindowH(4, 9, 94, &rng);
  const Vector res = Vector::Ones(4);
  struct Case {
    const char* name;
    Matrix P;
    bool jacobian_ok;
    std::string first_line;
    std::string second_line;
  };
  // With P = -10 I, S becomes I - 10 H H^T. Each row of H has 94 unit-normal entries, so the
  // diagonal lies around 1 - 940 and the factorisation fails. The Jacobian failure returns before
  // that step, so it logs one line only.
  const Case cases[] = {
      {"indefinite innovation", -10.0 * Matrix::Identity(kErrorStateSize, kErrorStateSize), true,
       "Cholesky of innovation matrix fails.", "TestUpdate failed, due to failed LLT decomposition."},
      {"false Jacobian", RandomSpd(kErrorStateSize, &rng), false,
       "TestUpdate failed when computing its residual and Jacobian.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool iterated : {false, true}) {
      auto state = StateWithCovariance(c.P);
      state->inertial_state.velocity << 0.3, -0.2, 0.1;
      const VioState before(*state);
      const bool ok = c.jacobian_ok;
      TestUpdate update(9, 94, iterated,
                        [&](const VioState& s, TestUpdate::RowMajorMatrix* out_H, Vector* out_res,
                            int* rows) { return ok && FixedModel(H, res)(s, out_H, out_res, rows); });
      update.set_has_observations(true);
      // An arbitrary fill value that shows whether the output was written.
      Vector delta = Vector::Constant(kErrorStateSize, 42.0);
      // Remembers the object's address, because an iterated update that succeeds replaces the
      // object behind the pointer.
      const VioState* object = state.get();

      android_stand_in::ScopedLogCapture capture;
      EXPECT_FALSE(update.Update(&state, &delta));
      EXPECT_TRUE(testing::LoggedExactly(&capture, kLogError, c.first_line));
      if (!c.second_line.empty()) {
        EXPECT_TRUE(testing::LoggedExactly(&capture, kLogError, c.second_line));
      }
      EXPECT_EQ(state.get(), object);
      // Compares bytes, so even a change in the last bit of the covariance would be noticed.
      EXPECT_EQ(std::memcmp(state->covariance->data(), before.covariance->data(),
                            sizeof(ErrorCovariance)),
                0);
      EXPECT_TRUE(state->inertial_state.velocity == before.inertial_state.velocity);
      EXPECT_TRUE(delta == Vector::Constant(kErrorStateSize, 42.0));
      EXPECT_TRUE(update.has_observations());
    }
  }
}

// The check sits in the base constructor, so merely building the object ends the process.
TEST(FilterUpdateBaseDeathTest, SigmaMustBePositive) {
  EXPECT_DEATH(TestUpdate(3, 3, false, FixedModel({}, {}), 0.0),
               "Require positive sigma value for filter update\\.");
}

// In time order the slots run 2, 3, 4, 0, 1, so the jump between newest and oldest lies inside the
// array, away from the index wrap from 4 to 0. The cases can therefore test the two boundaries
// separately.
TEST(FilterUpdateBaseTest, NeighbourCloneIndexFollowsTimeAcrossTheRing) {
  VioState state(false, 0.0);
  // Slot 1 is the newest clone, slot 2 the oldest.
  const double timestamps[] = {5.0, 6.0, 2.0, 3.0, 4.0};
  for (int s = 0; s < 5; ++s) state.keyframes[s].timestamp = timestamps[s];
  struct Case {
    int clone_index, direction, expected;
  };
  const Case cases[] = {
      {0, 1, 1},   // next slot is later
      {1, 1, 0},   // newest: no later clone, fall back to the previous slot
      {4, 1, 0},   // next slot wraps to 0
      {2, -1, 3},  // oldest: no earlier clone, fall back to the next slot
      {0, -1, 4},  // previous slot wraps to 4
      {3, 0, 2},   // direction 0 looks backwards
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterUpdateBase::NeighbourCloneIndex(state, c.clone_index, c.direction),
              c.expected)
        << c.clone_index << " " << c.direction;
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
