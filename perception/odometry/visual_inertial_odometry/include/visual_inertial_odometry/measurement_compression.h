#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_MEASUREMENT_COMPRESSION_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_MEASUREMENT_COMPRESSION_H_

// Orthogonal compression of whitened visual rows. Rows [c, b) of H over the 49 columns 9-57
// (time offset, map alignment, two extrinsics, five keyframes) and their residuals are replaced
// by Q^T [A | r] with Q^T A upper triangular, which leaves the EKF correction unchanged:
//
//   CompressRowsPlain(c, b, &H, &res);             // A^T A and A^T r are preserved
//   int rows = b;
//   if (!TrimCompressedRows(H, c + d, &rows)) { /* nothing informative left */ }
//
// The structured form skips the known zeros of the keyframe window's staircase: the keyframe
// k positions before the newest is non-zero only in the first non_zero_rows[k] rows (counted
// from row c), rows ordered by the most recent observation of their track, newest first.

#include <Eigen/Core>
#include <limits>
#include <vector>

#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"

namespace visual_inertial_odometry {

constexpr int kCompressedColumnsStart = 9;
constexpr int kCompressedColumns = 49;

// Plain column-by-column Householder QR over rows [c, b). Only rows [c, c + kept_rows) are
// final: reflections that touch later rows alone are skipped, so a caller that trims to
// `kept_rows` rows gets the same rows at less cost.
void CompressRowsPlain(int c, int b, FilterUpdateBase::RowMajorMatrix* H, Eigen::VectorXd* res,
                       int kept_rows = std::numeric_limits<int>::max());

// Structured Householder QR over rows [c, b). `accumulated_rows_per_clone`: entry k = number of
// rows (from c) of tracks last seen k keyframes before the newest; with `time_terms` the block
// of keyframe k also reaches down to entry min(k + 1, 4), since an observation shifted forward in
// time writes the next newer keyframe. Dies when the counts decrease. `kept_rows` as above.
void CompressRowsStructured(const std::vector<int>& accumulated_rows_per_clone,
                            int newest_keyframe_slot, bool time_terms, int c, int b,
                            FilterUpdateBase::RowMajorMatrix* H, Eigen::VectorXd* res,
                            int kept_rows = std::numeric_limits<int>::max());

// Keeps rows up to the last one (below `max_rows`) whose norm over the 49 columns exceeds
// 1e-7. False when no row, or only row 0, qualifies.
bool TrimCompressedRows(const FilterUpdateBase::RowMajorMatrix& H, int max_rows,
                        int* last_valid_H_row);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_MEASUREMENT_COMPRESSION_H_
