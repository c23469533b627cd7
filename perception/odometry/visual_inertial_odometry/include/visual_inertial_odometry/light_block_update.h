#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_BLOCK_UPDATE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_BLOCK_UPDATE_H_

// The light filter's single-pass visual update between full updates: the rows of a
// LightVisualUpdate are compressed by a QR of a few listed Jacobian column blocks only, and the
// Kalman correction is applied to a few listed state blocks only. The covariance is left as it
// is: the light filter's state is discarded at the next full update.
//
//   const BlockList newest_two = {{KeyframeColumn(newest - 1), 6}, {KeyframeColumn(newest), 6}};
//   BlockList state_blocks = newest_two;
//   state_blocks.emplace_back(3, 3);   // velocity
//   Eigen::VectorXd delta;
//   if (!BlockRestrictedUpdate(&light_update, newest_two, state_blocks, &state, &delta)) ...

#include <Eigen/Core>
#include <utility>
#include <vector>

#include "base/engine_data/vio_state.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {

// (first error-state column, width) pairs.
using BlockList = std::vector<std::pair<int, int>>;

// On success applies the correction to *vio_state, clears the update's pending flag and writes
// the correction (zero outside `state_blocks`) to *delta_state_output. On failure nothing
// changes.
bool BlockRestrictedUpdate(VisualUpdate* update, const BlockList& jacobian_blocks,
                           const BlockList& state_blocks, engine_data::VioState* vio_state,
                           Eigen::VectorXd* delta_state_output);

// Q^T of the QR of the listed columns of rows [0, b) applied to H (from the update's first
// column) and res; keeps at most as many rows as there are listed columns. Unchanged when the
// rows already fit. False when no row, or only row 0, is left above 1e-7.
bool CompressMeasurementInBlocks(const VisualUpdate& update, const BlockList& jacobian_blocks,
                                 int* last_valid_H_row, FilterUpdateBase::RowMajorMatrix* H,
                                 Eigen::VectorXd* res);

// delta = P H^T S^-1 res on the listed state blocks only (dense innovation). False when S cannot
// be factorised.
bool ComputeBlockStateCorrection(const VisualUpdate& update, const BlockList& state_blocks,
                                 const FilterUpdateBase::ConstRowsRef& H,
                                 const Eigen::VectorXd& res, const engine_data::ErrorCovariance& P,
                                 Eigen::VectorXd* delta_state);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LIGHT_BLOCK_UPDATE_H_
