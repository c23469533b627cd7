#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_ZERO_VELOCITY_UPDATE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_ZERO_VELOCITY_UPDATE_H_

// The pseudo-measurement "the IMU's velocity is zero", applied while the device is still so that
// velocity and position stop drifting. Three rows on the velocity columns 3-5.
//
//   ZeroVelocityUpdate update(/*iterated=*/false, /*sigma=*/0.1);   // m/s
//   update.set_has_observations(true);
//   update.Update(&filter_state, &delta);

#include <string>

#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"

namespace visual_inertial_odometry {

// The strict update's sigma (m/s), used once the images show no parallax either, from the fourth
// consecutive still frame on.
inline constexpr double kStrictZeroVelocitySigma = 1.0 / 30.0;
inline constexpr int kMinStationaryFramesForStrict = 4;

class ZeroVelocityUpdate : public FilterUpdateBase {
 public:
  ZeroVelocityUpdate(bool iterated, double sigma);

  // res = -v / sigma, H = I / sigma at columns 3-5; three rows.
  bool ComputeJacobianAndResidual(const engine_data::VioState& state, int iteration,
                                  RowMajorMatrix* H, Eigen::VectorXd* res,
                                  int* last_valid_H_row) override;
  int MaxDimOfMeasurementInformation() const override { return 3; }
  std::string Name() const override { return "ZeroVelocityUpdate"; }
};

// The pseudo-measurement "the device did not move since the previous frame": the newest pose's
// position equals the previous clone's. Each frame's step is a new quantity between two states
// with their own covariance, so a rest held this way does not count one observation twice.
// Three rows on the keyframe columns; needs two keyframes.
class StillPositionUpdate : public FilterUpdateBase {
 public:
  StillPositionUpdate(bool iterated, double sigma);  // sigma in m

  bool ComputeJacobianAndResidual(const engine_data::VioState& state, int iteration,
                                  RowMajorMatrix* H, Eigen::VectorXd* res,
                                  int* last_valid_H_row) override;
  int MaxDimOfMeasurementInformation() const override { return 3; }
  std::string Name() const override { return "StillPositionUpdate"; }
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_ZERO_VELOCITY_UPDATE_H_
