/*
 * Shrinks a tall stack of measurement rows to a bounded number by applying Householder reflections
 * to the Jacobian H and the residual together. VisualUpdate::CompressMeasurement leaves short
 * stacks alone and otherwise picks one of two routines: a plain one, or one that exploits how few
 * rows touch the newest keyframes. Both work on rows [c, b) and the compressed columns, and
 * TrimCompressedRows then lowers the valid row count. As reflections are orthogonal, the
 * information in those columns moves into the top rows, provided each one is applied to H and the
 * residual alike.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/measurement_compression.h"

#include <algorithm>
#include <cmath>

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {
namespace {

using RowMajorMatrix = FilterUpdateBase::RowMajorMatrix;

constexpr double kReflectionTolerance = 1e-7;
constexpr double kEmptyRowTolerance = 1e-7;
constexpr double kZeroColumnTolerance = 1e-12;
constexpr double kAbsentBlockTolerance = 1e-8;

// Column blocks of the 49 compressed columns, in state order.
constexpr int kTimeOffsetBlock = 0;
constexpr int kAlignmentBlock = 1;
constexpr int kCamera0Block = 2;
constexpr int kCamera1Block = 3;
constexpr int kFirstKeyframeBlock = 4;
// Block k covers kBlockWidth[k] columns from kBlockStart[k]; the last starts at 43 and is 6 wide,
// which gives 49. Both tables must change together.
constexpr int kBlockStart[9] = {0, 1, 7, 13, 19, 25, 31, 37, 43};
constexpr int kBlockWidth[9] = {1, 6, 6, 6, 6, 6, 6, 6, 6};

// Reflects rows [j, j + h) of columns [l, A.cols()) and of r so that column l is zero below
// row j. `scratch` holds at least h entries, `w_scratch` at least A.cols().
template <typename Matrix>
void HouseholderStep(int j, int l, int h, Matrix* A, Eigen::Ref<Eigen::VectorXd> r,
                     Eigen::VectorXd* scratch, Eigen::VectorXd* w_scratch) {
  auto v = scratch->head(h);
  v = A->col(l).segment(j, h);
  const double g = v.norm();
  // A column that is already nearly zero gives no usable direction to normalise, so the step
  // leaves the matrix and the residual as they are.
  if (g < kReflectionTolerance) return;
  // Adding the norm with the sign of the first entry avoids cancellation. For (3, 4) the norm is
  // 5, v becomes (8, 4) before scaling, and the reflection turns the column into (-5, 0).
  if (v(0) > 0.0) {
    v(0) += g;
  } else {
    v(0) -= g;
  }
  const double norm = v.norm();
  if (norm > 0.0) v /= norm;
  // The projections on v in one matrix-vector product, then the reflections column by column;
  // columns that are zero in these rows stay as they are.
  auto rows = A->block(j, l, h, A->cols() - l);
  auto w = w_scratch->head(rows.cols());
  // All projections are taken before any column changes. Columns left of l are not visited, so
  // they must already be zero from row j down.
  w.noalias() = rows.transpose() * v;
  for (Eigen::Index k = 0; k < rows.cols(); ++k) {
    if (w(k) != 0.0) rows.col(k).noalias() -= (2.0 * w(k)) * v;
  }
  auto r_rows = r.segment(j, h);
  r_rows -= 2.0 * v.dot(r_rows) * v;
}

}  // namespace

void CompressRowsPlain(int c, int b, RowMajorMatrix* H, Eigen::VectorXd* res, int kept_rows) {
  const int rows = b - c;
  auto block = H->block(c, kCompressedColumnsStart, rows, kCompressedColumns);
  // Skips leading columns that are practically zero, so that the first pivot row goes to a column
  // with content. If all are, s reaches the column count and nothing is reflected.
  int s = 0;
  while (s < kCompressedColumns && block.col(s).cwiseAbs().maxCoeff() <= kZeroColumnTolerance) ++s;
  // A column that is exactly zero stays zero under every reflection and reflects nothing as a
  // pivot: the work copy holds the other columns only (columns are contiguous there, rows are
  // in H).
  int live[kCompressedColumns];
  int work_column[kCompressedColumns];
  int n = 0;
  for (int k = s; k < kCompressedColumns; ++k) {
    // Written before the test, so a zero column gets the index of the next live one. If column 1
    // is zero and column 2 is not, both map to 1 and live[1] is 2; the comparison in the loop
    // below then skips column 1, yet t still advances, which keeps column s + t on row t.
    work_column[k] = n;
    if (!block.col(k).isZero(0.0)) live[n++] = k;
  }
  Eigen::MatrixXd A(rows, n);
  for (int k = 0; k < n; ++k) A.col(k) = block.col(live[k]);
  Eigen::VectorXd scratch(rows);
  Eigen::VectorXd w_scratch(n);
  for (int t = 0; s + t < kCompressedColumns && t < kept_rows; ++t) {
    if (rows - t < 2) break;
    const int l = work_column[s + t];
    if (l < n && live[l] == s + t) {
      HouseholderStep(t, l, rows - t, &A, res->segment(c, rows), &scratch, &w_scratch);
    }
  }
  // Just the kept rows are copied back. Below them H holds its old values while the residual has
  // been reflected throughout, so those rows must not be used afterwards.
  const int final_rows = std::min(rows, kept_rows);
  for (int k = 0; k < n; ++k) block.col(live[k]).head(final_rows) = A.col(k).head(final_rows);
}

// Orders the columns so that their non-zero row counts do not decrease, giving a staircase: absent
// blocks, keyframes from newest to oldest, the time offset, then the blocks that are present. A
// reflection can then stop at its column's count, since the rows below are zero and earlier pivots
// reached no further.
void CompressRowsStructured(const std::vector<int>& accumulated_rows_per_clone,
                            int newest_keyframe_slot, bool time_terms, int c, int b,
                            RowMajorMatrix* H, Eigen::VectorXd* res, int kept_rows) {
  const int rows = b - c;
  const int clones = static_cast<int>(accumulated_rows_per_clone.size());
  CHECK(clones == engine_data::kNumberOfKeyframes);
  auto A = H->block(c, kCompressedColumnsStart, rows, kCompressedColumns);
  CHECK(A.cols() == kCompressedColumns);

  // Blocks in processing order with their non-zero row counts.
  std::vector<std::pair<int, int>> order;
  std::vector<int> present;
  for (int block : {kAlignmentBlock, kCamera0Block, kCamera1Block}) {
    const int last = kBlockStart[block] + kBlockWidth[block] - 1;
    // The last column stands for the whole block: if it is practically zero, the block is treated
    // as absent and takes no part as a pivot.
    if (A.col(last).squaredNorm() < kAbsentBlockTolerance) {
      order.emplace_back(block, 0);
    } else {
      present.push_back(block);
    }
  }
  int previous = 0;
  for (int k = 0; k < clones; ++k) {
    // Time terms make a keyframe's block reach into the rows of the next entry as well, so the
    // count is read one step ahead. With five clones the entries are 1, 2, 3, 4, 4.
    const int entry = time_terms ? std::min(k + 1, clones - 1) : k;
    const int non_zero_rows = accumulated_rows_per_clone[entry];
    CHECK(non_zero_rows >= previous)
        << "non_zero_rows_per_clone[clone_idx] >= non_zero_rows_per_clone[clone_idx - 1]";
    previous = non_zero_rows;
    const int slot = KeyframeSlot(newest_keyframe_slot - k);
    order.emplace_back(kFirstKeyframeBlock + slot, non_zero_rows);
  }
  order.emplace_back(kTimeOffsetBlock, rows);
  for (int block : present) order.emplace_back(block, rows);

  Eigen::MatrixXd work(rows, kCompressedColumns);
  std::vector<int> column_rows;
  column_rows.reserve(kCompressedColumns);
  int column = 0;
  for (const auto& [block, count] : order) {
    work.middleCols(column, kBlockWidth[block]) =
        A.middleCols(kBlockStart[block], kBlockWidth[block]);
    for (int i = 0; i < kBlockWidth[block]; ++i) column_rows.push_back(count);
    column += kBlockWidth[block];
  }

  auto r = res->segment(c, rows);
  Eigen::VectorXd scratch(rows);
  Eigen::VectorXd w_scratch(kCompressedColumns);
  int first = 0;
  while (first < kCompressedColumns && column_rows[first] < 1) ++first;
  for (int l = first; l < kCompressedColumns; ++l) {
    const int t = l - first;
    if (t >= kept_rows) break;
    const int R = std::min(column_rows[l], rows);
    // With a count of 4, pivots 0, 1 and 2 reflect 4, 3 and 2 rows, and pivots 3 to 5 have nothing
    // below them to clear. The loop still goes on, because later blocks reach more rows; it stops
    // once fewer than two rows remain in total.
    if (R - t > 1) {
      HouseholderStep(t, l, R - t, &work, r, &scratch, &w_scratch);
    } else if (rows - t < 2) {
      break;
    }
  }

  // The columns return to state order, so the kept rows are triangular in the processing order and
  // not in H's own.
  column = 0;
  for (const auto& [block, count] : order) {
    A.middleCols(kBlockStart[block], kBlockWidth[block]) =
        work.middleCols(column, kBlockWidth[block]);
    column += kBlockWidth[block];
  }
}

// Scans up from the last kept row for one with content and makes it the last valid row: with 49
// kept rows of which 45 to 48 are empty, the count becomes 45. If nothing below row 0 has content,
// it returns false and leaves the count unchanged.
bool TrimCompressedRows(const RowMajorMatrix& H, int max_rows, int* last_valid_H_row) {
  const int rows_to_check = std::min(max_rows, *last_valid_H_row);
  CHECK(rows_to_check <= H.rows());
  for (int i = rows_to_check - 1; i >= 0; --i) {
    if (H.block(i, kCompressedColumnsStart, 1, kCompressedColumns).norm() > kEmptyRowTolerance) {
      if (i == 0) return false;
      *last_valid_H_row = i + 1;
      return true;
    }
  }
  return false;
}

bool VisualUpdate::CompressMeasurement(const engine_data::VioState& state, int* last_valid_H_row,
                                       RowMajorMatrix* H, Eigen::VectorXd* res) {
  CHECK(H != nullptr) << "'H' Must be non NULL";
  CHECK(res != nullptr) << "'res' Must be non NULL";
  CHECK(last_valid_H_row != nullptr) << "'last_valid_H_row' Must be non NULL";
  const int col_width = kLastCompressedColumn - leading_of_index_H_;
  CHECK(col_width > 0)
      << "Columns being updated in H are less than zero. Check leading_of_index_H_.";
  const int b = *last_valid_H_row;
  CHECK(H->rows() >= b) << "Number of rows in H should be larger than or equal to the number of "
                           "valid rows.";
  const int c = number_of_compressed_measurement_;
  const int d = MaxDimOfMeasurementInformation();
  // The rows already fit behind the c compressed earlier, so there is nothing to gain and the
  // inputs stay untouched.
  if (b <= c + d) return true;

  const std::vector<int>& accumulated = accumulated_measurement_per_clone_;
  // The size test comes first because front() and back() need a non-empty list. The structured
  // routine is chosen when the counts of the first and last clone differ by at least 36 rows.
  const bool structured = process_temporal_features_ && accumulated.size() >= 2 &&
                          accumulated.back() - accumulated.front() >= 36;
  if (structured) {
    CompressRowsStructured(accumulated, state.keyframes.newest_index(), state.time_interpolation, c,
                           b, H, res, d);
  } else {
    CompressRowsPlain(c, b, H, res, d);
  }
  return TrimCompressedRows(*H, c + d, last_valid_H_row);
}

// The light variant does no compression: it reports success and leaves the rows, the residual and
// the count as they were.
bool LightVisualUpdate::CompressMeasurement(const engine_data::VioState& /*state*/,
                                            int* /*last_valid_H_row*/, RowMajorMatrix* /*H*/,
                                            Eigen::VectorXd* /*res*/) {
  return true;
}

}  // namespace visual_inertial_odometry
