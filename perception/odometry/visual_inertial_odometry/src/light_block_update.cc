/*
 * Applies a visual measurement to the filter state while limiting which parts of the state may
 * move. BlockRestrictedUpdate obtains the Jacobian and residual, has them compressed by a QR over
 * the given Jacobian blocks, solves for a correction in the given state blocks, and adds it to the
 * state. The row count ties the stages together: after compression, rows beyond it must be
 * ignored.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_block_update.h"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::kErrorStateSize;
using RowMajorMatrix = FilterUpdateBase::RowMajorMatrix;

constexpr double kEmptyRowTolerance = 1e-7;

}  // namespace

// On a false return the correction has not been applied, and delta_state_output and the
// observation flag are left as they were. The covariance feeds the solve but is not written here.
bool BlockRestrictedUpdate(VisualUpdate* update, const BlockList& jacobian_blocks,
                           const BlockList& state_blocks, engine_data::VioState* vio_state,
                           Eigen::VectorXd* delta_state_output) {
  CHECK(update != nullptr);
  CHECK(vio_state != nullptr) << "'vio_state' Must be non NULL";
  CHECK(delta_state_output != nullptr) << "'delta_state_output' Must be non NULL";
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
  RowMajorMatrix H = RowMajorMatrix::Zero(update->max_rows(), kErrorStateSize);
  Eigen::VectorXd res = Eigen::VectorXd::Zero(update->max_rows());
  int rows = 0;
  if (!update->ComputeJacobianAndResidual(*vio_state, 1, &H, &res, &rows)) {
    LOG(ERROR) << update->Name() << " failed when computing its residual and Jacobian.";
    return false;
  }
  if (!CompressMeasurementInBlocks(*update, jacobian_blocks, &rows, &H, &res)) return false;
  if (!ComputeBlockStateCorrection(*update, state_blocks, H.topRows(rows), res.head(rows),
                                   *vio_state->covariance, &delta)) {
    LOG(ERROR) << update->Name() << " failed, due to failed LLT decomposition.";
    return false;
  }
  vio_state->PlusInPlace(delta, /*include_landmarks=*/true);
  update->set_has_observations(false);
  *delta_state_output = delta;
  return true;
}

// Needs H to be zero outside jacobian_blocks, since rows past their total width are dropped. With
// 40 rows and blocks of widths 6 and 3, at most 9 rows remain. H and res may already be rotated
// when it returns false.
bool CompressMeasurementInBlocks(const VisualUpdate& update, const BlockList& jacobian_blocks,
                                 int* last_valid_H_row, RowMajorMatrix* H, Eigen::VectorXd* res) {
  CHECK(H != nullptr) << "'H' Must be non NULL";
  CHECK(res != nullptr) << "'res' Must be non NULL";
  CHECK(last_valid_H_row != nullptr) << "'last_valid_H_row' Must be non NULL";
  const int last_H_row = *last_valid_H_row;
  CHECK(H->rows() >= last_H_row)
      << "Number of rows in H should be larger than or equal to the number of valid rows.";
  int compression_cols = 0;
  for (const auto& block : jacobian_blocks) compression_cols += block.second;
  CHECK(compression_cols >= 0);
  // With no more rows than columns, QR would save nothing, so the input stays as it is.
  if (compression_cols >= last_H_row) return true;
  const int first = update.leading_of_index_H();
  const int col_width = kErrorStateSize - first;
  CHECK(col_width >= 0);
  CHECK(compression_cols <= H->cols());

  // Gathers the separate blocks side by side, so the factorisation works on a narrow matrix
  // instead of the full width of H.
  Eigen::MatrixXd C(last_H_row, compression_cols);
  int column = 0;
  for (const auto& [start, width] : jacobian_blocks) {
    C.middleCols(column, width) = H->block(0, start, last_H_row, width);
    column += width;
  }
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(C);
  Eigen::MatrixXd rows = H->block(0, first, last_H_row, col_width);
  rows.applyOnTheLeft(qr.householderQ().adjoint());
  H->block(0, first, last_H_row, col_width) = rows;
  // The residual gets the same rotation as H, otherwise its rows would no longer match.
  Eigen::VectorXd r = res->head(last_H_row);
  r.applyOnTheLeft(qr.householderQ().adjoint());
  res->head(last_H_row) = r;

  // Searches upwards for the last row with content. At least two rows must be kept: if row 0 alone
  // has content, or none does, the result is false.
  for (int i = compression_cols - 1; i >= 0; --i) {
    if (H->block(i, first, 1, col_width).norm() > kEmptyRowTolerance) {
      if (i == 0) return false;
      *last_valid_H_row = i + 1;
      return true;
    }
  }
  return false;
}

bool ComputeBlockStateCorrection(const VisualUpdate& update, const BlockList& state_blocks,
                                 const FilterUpdateBase::ConstRowsRef& H,
                                 const Eigen::VectorXd& res, const engine_data::ErrorCovariance& P,
                                 Eigen::VectorXd* delta_state) {
  CHECK(delta_state != nullptr) << "'delta_state' Must be non NULL";
  const int m = static_cast<int>(H.rows());
  Eigen::MatrixXd M_transpose = Eigen::MatrixXd::Zero(kErrorStateSize, m);
  Eigen::MatrixXd S(m, m);
  // The qualified name runs the base class version even if the update's class overrides it.
  update.FilterUpdateBase::ComputeInnovation(update.leading_of_index_H(), H, P, &M_transpose, &S);
  const Eigen::LLT<Eigen::MatrixXd> llt(S);
  // The finite check catches NaN, which can pass through the factorisation without being reported.
  if (llt.info() != Eigen::Success || !llt.matrixLLT().allFinite()) {
    LOG(ERROR) << "Cholesky of innovation matrix fails.";
    return false;
  }
  const Eigen::VectorXd y = llt.solve(res);
  // Entries outside state_blocks stay zero, so those states do not move. Solving for y first
  // avoids forming a gain matrix.
  delta_state->setZero(kErrorStateSize);
  for (const auto& [first, width] : state_blocks) {
    delta_state->segment(first, width) = M_transpose.middleRows(first, width) * y;
  }
  return true;
}

}  // namespace visual_inertial_odometry
