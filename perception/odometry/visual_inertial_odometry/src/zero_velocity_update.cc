/*
 * Supplies the filter with two measurements for a device at rest: that its velocity is zero, and
 * that the newest clone stands where the one before it stood. Each fills three rows already
 * divided by sigma, with the residual as zero minus the predicted value, and leaves the correction
 * itself to the base class's Update.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/zero_velocity_update.h"

#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

constexpr int kVelocityIndex = 3;

}  // namespace

ZeroVelocityUpdate::ZeroVelocityUpdate(bool iterated, double sigma)
    : FilterUpdateBase(kVelocityIndex, 3, iterated, sigma) {
  H_ = RowMajorMatrix::Zero(3, engine_data::kErrorStateSize);
  res_ = Eigen::VectorXd::Zero(3);
}

bool ZeroVelocityUpdate::ComputeJacobianAndResidual(const engine_data::VioState& state,
                                                    int iteration, RowMajorMatrix* H,
                                                    Eigen::VectorXd* res,
                                                    int* last_valid_H_row) {
  CHECK_NOTNULL(H);
  CHECK_NOTNULL(res);
  CHECK_NOTNULL(last_valid_H_row);
  *res = -state.inertial_state.velocity * inverse_sigma_;
  // Sizes the matrix as well as clearing it, so a caller may pass an empty one.
  H->setZero(3, engine_data::kErrorStateSize);
  H->block<3, 3>(0, kVelocityIndex).diagonal().setConstant(inverse_sigma_);
  *last_valid_H_row = 3;
  return true;
}

// Hands the base the whole range of clone columns, because which two clones are involved depends
// on the state.
StillPositionUpdate::StillPositionUpdate(bool iterated, double sigma)
    : FilterUpdateBase(engine_data::kKeyframesStartIndex,
                       engine_data::kLandmarksStartIndex - engine_data::kKeyframesStartIndex,
                       iterated, sigma) {
  H_ = RowMajorMatrix::Zero(3, engine_data::kErrorStateSize);
  res_ = Eigen::VectorXd::Zero(3);
}

bool StillPositionUpdate::ComputeJacobianAndResidual(const engine_data::VioState& state,
                                                     int iteration, RowMajorMatrix* H,
                                                     Eigen::VectorXd* res,
                                                     int* last_valid_H_row) {
  CHECK_NOTNULL(H);
  CHECK_NOTNULL(res);
  CHECK_NOTNULL(last_valid_H_row);
  (void)iteration;
  *last_valid_H_row = 0;
  // A single clone has no step to hold; the row count is already zero by then.
  if (state.keyframes.size() < 2) return false;
  const int newest = state.keyframes.newest_index();
  const int previous = newest - 1;
  *res = -(state.keyframes[newest].position - state.keyframes[previous].position) * inverse_sigma_;
  H->setZero(3, engine_data::kErrorStateSize);
  // Position takes the last three of a clone's six columns. The step is newest minus previous,
  // hence the opposite signs.
  H->block<3, 3>(0, state.keyframes.CovarianceIndex(newest) + 3).diagonal().setConstant(
      inverse_sigma_);
  H->block<3, 3>(0, state.keyframes.CovarianceIndex(previous) + 3).diagonal().setConstant(
      -inverse_sigma_);
  *last_valid_H_row = 3;
  return true;
}

}  // namespace visual_inertial_odometry
