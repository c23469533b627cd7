/*
 * Applies one measurement update of an error-state filter, in a single pass or iterated with
 * relinearisation. Update brings the covariance up to date, asks the virtual
 * ComputeJacobianAndResidual for H and the residual, gets a correction from
 * ComputeStateCorrection, and only after the last pass changes the state and its covariance.
 * M_transpose links the steps: ComputeInnovation fills it with P H^T, ComputeStateCorrection turns
 * it into a factor X, and UpdateCovariance subtracts X X^T. Each pass corrects from the prior
 * state and prior covariance, so the covariance is downdated once, with the factor belonging to
 * the applied correction.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"

#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kErrorStateSize;
using engine_data::kLandmarksStartIndex;
using engine_data::kNumberOfKeyframes;
using engine_data::VioState;

// x^T A^-1 x, by a rank-revealing solve rather than an inverse.
template <typename Matrix, typename Vector>
double MahalanobisSquared(const Matrix& A, const Vector& x) {
  const Eigen::MatrixXd dense = A;
  const Eigen::VectorXd v = x;
  return v.dot(dense.colPivHouseholderQr().solve(v));
}

// Rows of M^T that are not exactly zero: state entries without covariance with the measured
// columns get no correction and keep their covariance, so the solve and the downdate skip them.
std::vector<int> NonZeroRows(const Eigen::MatrixXd& M_transpose) {
  std::vector<int> rows;
  rows.reserve(M_transpose.rows());
  for (int i = 0; i < M_transpose.rows(); ++i) {
    // Zero tolerance drops a row only if it is exactly zero; a looser one would lose small but
    // real covariances.
    if (!M_transpose.row(i).isZero(0.0)) rows.push_back(i);
  }
  return rows;
}

// Row i of the result is row rows[i] of M, so the same list scatters results back.
Eigen::MatrixXd GatherRows(const Eigen::MatrixXd& M, const std::vector<int>& rows) {
  Eigen::MatrixXd gathered(rows.size(), M.cols());
  for (size_t i = 0; i < rows.size(); ++i) gathered.row(i) = M.row(rows[i]);
  return gathered;
}

}  // namespace

FilterUpdateBase::FilterUpdateBase(int leading_of_index_H, int width_of_H, bool iterated,
                                   double sigma)
    : sigma_(sigma),
      inverse_sigma_(1.0 / sigma),
      leading_of_index_H_(leading_of_index_H),
      width_of_H_(width_of_H),
      iterated_(iterated) {
  // NaN fails this test too, since NaN > 0.0 is false.
  CHECK(sigma_ > 0.0) << "Require positive sigma value for filter update.";
  CHECK(width_of_H_ > 0);
}

FilterUpdateBase::~FilterUpdateBase() = default;

// Reads only width_of_H_ columns from leading_of_index_H, so H must be zero elsewhere: entries
// outside the window would be ignored. Leading 9 and width 94 cover columns 9 to 102.
void FilterUpdateBase::ComputeInnovation(int leading_of_index_H, const ConstRowsRef& H,
                                         const ErrorCovariance& P, Eigen::MatrixXd* M_transpose,
                                         Eigen::MatrixXd* S) const {
  CHECK_NOTNULL(S);
  CHECK_NOTNULL(M_transpose);
  // A model that reports success with zero rows aborts here.
  CHECK(H.rows() > 0);
  const auto Hw = H.middleCols(leading_of_index_H, width_of_H_);
  M_transpose->noalias() = P.middleCols(leading_of_index_H, width_of_H_) * Hw.transpose();
  S->noalias() = Hw * M_transpose->middleRows(leading_of_index_H, width_of_H_);
  // The noise term is the identity, so H and the residual must already be divided by the
  // measurement sigma.
  S->diagonal().array() += 1.0;
}

bool FilterUpdateBase::CholeskyFactor(const Eigen::MatrixXd& A, Eigen::MatrixXd* L) {
  CHECK_NOTNULL(L);
  Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() != Eigen::Success) return false;
  *L = llt.matrixL();
  // A NaN slips through the factorisation's sign test.
  return L->allFinite();
}

// The gain is never formed. With S = L L^T, the correction is X times the whitened residual L^-1
// res. On success M_transpose holds X, not P H^T, which is what UpdateCovariance expects.
bool FilterUpdateBase::ComputeStateCorrection(const ConstRowsRef& H, const Eigen::VectorXd& res,
                                              const ErrorCovariance& P,
                                              Eigen::VectorXd* delta_state,
                                              Eigen::MatrixXd* M_transpose,
                                              double* nis) const {
  CHECK_NOTNULL(delta_state);
  CHECK_NOTNULL(M_transpose);
  const int r = static_cast<int>(H.rows());
  Eigen::MatrixXd S(r, r);
  M_transpose->resize(kErrorStateSize, r);
  ComputeInnovation(leading_of_index_H_, H, P, M_transpose, &S);

  Eigen::MatrixXd L;
  if (!CholeskyFactor(S, &L)) {
    LOG(ERROR) << "Cholesky of innovation matrix fails.";
    return false;
  }
  // X = M^T L^-T, so that K = X L^-1 and P H^T S^-1 H P = X X^T.
  const std::vector<int> active = NonZeroRows(*M_transpose);
  if (static_cast<int>(active.size()) == M_transpose->rows()) {
    L.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(*M_transpose);
  } else {
    Eigen::MatrixXd X = GatherRows(*M_transpose, active);
    L.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(X);
    // The skipped rows stay exactly zero, so UpdateCovariance finds the same active set again.
    for (size_t i = 0; i < active.size(); ++i) M_transpose->row(active[i]) = X.row(i);
  }
  const Eigen::VectorXd whitened = L.triangularView<Eigen::Lower>().solve(res);
  // The squared norm of L^-1 res equals res^T S^-1 res, so no second solve is needed.
  if (nis != nullptr) *nis = whitened.squaredNorm();
  *delta_state = (*M_transpose) * whitened;
  return true;
}

// Residual cost plus the prior cost of moving by delta_state. The decoupled form ignores
// covariance between landmarks and the rest, replacing one full-size solve by a leading block and
// a 3x3 block per landmark.
double FilterUpdateBase::ComputeCost(const Eigen::VectorXd& delta_state,
                                     const VioState& vio_state,
                                     const Eigen::VectorXd& res) const {
  const ErrorCovariance& P = *vio_state.covariance;
  double cost = res.squaredNorm();
  if (!FLAGS_decoupled_iekf_cost_computation) {
    return cost + MahalanobisSquared(P, delta_state);
  }
  cost += MahalanobisSquared(P.topLeftCorner<kLandmarksStartIndex, kLandmarksStartIndex>(),
                             delta_state.head<kLandmarksStartIndex>());
  for (int l = 0; l < static_cast<int>(vio_state.landmarks.size()); ++l) {
    // Landmarks with this flag unset add no prior cost in the decoupled form.
    if (!vio_state.landmarks[l].waiting[0]) continue;
    const int index = kLandmarksStartIndex + 3 * l;
    cost += MahalanobisSquared(P.block<3, 3>(index, index), delta_state.segment<3>(index));
  }
  return cost;
}

// Expects the X left by ComputeStateCorrection; passing P H^T would subtract the wrong amount.
void FilterUpdateBase::UpdateCovariance(const Eigen::MatrixXd& M_transpose,
                                        ErrorCovariance* covariance) {
  CHECK_NOTNULL(covariance);
  const std::vector<int> active = NonZeroRows(M_transpose);
  const int k = static_cast<int>(active.size());
  if (k == M_transpose.rows()) {
    covariance->selfadjointView<Eigen::Lower>().rankUpdate(M_transpose, -1.0);
  } else {
    const Eigen::MatrixXd X = GatherRows(M_transpose, active);
    Eigen::MatrixXd downdate = Eigen::MatrixXd::Zero(k, k);
    downdate.selfadjointView<Eigen::Lower>().rankUpdate(X, -1.0);
    for (int j = 0; j < k; ++j) {
      // The active indices ascend, so i >= j always lands in the lower triangle, the half that is
      // mirrored below.
      for (int i = j; i < k; ++i) (*covariance)(active[i], active[j]) += downdate(i, j);
    }
  }
  // The downdate touched only the lower triangle; copying it upwards makes the matrix exactly
  // symmetric, not just up to rounding.
  for (int col = 1; col < kErrorStateSize; ++col) {
    for (int row = 0; row < col; ++row) (*covariance)(row, col) = (*covariance)(col, row);
  }
}

bool FilterUpdateBase::Update(std::unique_ptr<VioState>* vio_state_ptr,
                              Eigen::VectorXd* delta_state_output) {
  CHECK_NOTNULL(vio_state_ptr);
  CHECK_NOTNULL(vio_state_ptr->get());
  CHECK_NOTNULL(delta_state_output);
  VioState* state = vio_state_ptr->get();
  // Must come before any read of the covariance. It also runs when the update later fails.
  state->PropagateCovariance();
  innovation_nis_ = 0.0;
  innovation_dof_ = 0;

  Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
  Eigen::VectorXd new_delta = Eigen::VectorXd::Zero(kErrorStateSize);
  Eigen::MatrixXd M_transpose;
  Eigen::MatrixXd new_M_transpose;
  std::unique_ptr<VioState> working;
  if (iterated_) working = std::make_unique<VioState>(*state);

  double best = std::numeric_limits<double>::max();
  const int max_iterations = FLAGS_number_of_iekf_iterations;
  for (int i = 1;; ++i) {
    int rows = 0;
    if (!ComputeJacobianAndResidual(i == 1 ? *state : *working, i, &H_, &res_, &rows)) {
      LOG(ERROR) << Name() << " failed when computing its residual and Jacobian.";
      return false;
    }
    const Eigen::VectorXd res = res_.head(rows);
    // Relinearised at state [+] delta, the correction from the state is the minimiser of the
    // linearised cost: K (res + H delta). Without H delta a linear measurement would be pulled
    // away from the Kalman solution by the second pass.
    const Eigen::VectorXd innovation =
        i == 1 ? res : Eigen::VectorXd(res + H_.topRows(rows) * delta);
    double nis = 0.0;
    if (!ComputeStateCorrection(H_.topRows(rows), innovation, *state->covariance, &new_delta,
                                &new_M_transpose, &nis)) {
      LOG(ERROR) << Name() << " failed, due to failed LLT decomposition.";
      return false;
    }
    // Only the first pass measures the innovation at the prior state, so later passes must not
    // overwrite these statistics.
    if (i == 1) {
      innovation_nis_ = nis;
      innovation_dof_ = rows;
    }
    if (!iterated_) {
      std::swap(delta, new_delta);
      std::swap(M_transpose, new_M_transpose);
      break;
    }
    // The cost of the point reached by the previous pass, measured with its own residual.
    const double cost = ComputeCost(delta, *state, res);
    // Leaving here drops new_delta and keeps the previous pass's delta and M_transpose, a matching
    // pair. The first pass has zero delta and a best of the largest double, so a finite cost below
    // that goes on.
    if (cost >= best) break;
    // Adds to the prior state, not to working, because new_delta is the whole correction and not
    // an increment.
    state->Plus(new_delta, /*include_landmarks=*/true, working.get());
    std::swap(delta, new_delta);
    std::swap(M_transpose, new_M_transpose);
    best = cost;
    if (i >= max_iterations) break;
  }

  if (iterated_) {
    state->Plus(delta, /*include_landmarks=*/true, working.get());
    // The caller's pointer now owns a different object and the old one dies on return, so raw
    // pointers to the earlier state dangle and state must be fetched again.
    vio_state_ptr->swap(working);
    state = vio_state_ptr->get();
  } else {
    state->PlusInPlace(delta, /*include_landmarks=*/true);
  }
  UpdateCovariance(M_transpose, state->covariance.get());
  // Reached only on success; a failed update keeps its observations flagged.
  has_observations_ = false;
  *delta_state_output = delta;
  return true;
}

// Positive direction asks for the later clone, zero or negative for the earlier one. At the newest
// or oldest clone the ring neighbour lies on the wrong side in time, so the other neighbour is
// returned.
int FilterUpdateBase::NeighbourCloneIndex(const VioState& state, int clone_index, int direction) {
  const int next = (clone_index + 1) % kNumberOfKeyframes;
  // Adding the ring size first keeps the remainder non-negative: with five slots, slot 0 gives 4
  // instead of -1.
  const int previous = (clone_index + kNumberOfKeyframes - 1) % kNumberOfKeyframes;
  const double t = state.keyframes[clone_index].timestamp;
  if (direction > 0) return state.keyframes[next].timestamp >= t ? next : previous;
  return state.keyframes[previous].timestamp <= t ? previous : next;
}

}  // namespace visual_inertial_odometry
