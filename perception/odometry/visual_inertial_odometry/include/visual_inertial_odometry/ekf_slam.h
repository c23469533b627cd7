#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_EKF_SLAM_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_EKF_SLAM_H_

// EKF-SLAM landmarks of the odometry filter: up to 15 long-lived points held in the state in
// inverse depth (alpha, beta, rho) relative to an anchor clone and camera. A sliding-window track
// seen in the whole window is promoted after the temporal update; the landmark is then updated
// with every sighting, memorised in the short-term memory when its track is lost, handed over to
// a new track that the memory recognises, moved to the newest clone before its anchor leaves the
// window, and removed when it ages out, is rejected, goes out of range or becomes a map point.
//
// Per frame, the filter calls (all on its thread, all state in the arguments):
//   DeleteSlamLandmarksUsedByBundles(config, map_bundles, state, memory, points);  // map update
//   QuerySlamLocalLoopClosure(config, frame, state, memory, points);   // before building bundles
//   ... temporal update ...
//   HandleSlamLandmarks(config, bundles, active, state, memory, points);
//   InitializeSlamLandmarks(config, bundles, delta, state);            // temporal update succeeded
//   ReparameterizeLandmarks(calibrate_extrinsics, state);              // any landmark held

#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_state.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/local_loop_closure.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {

using StateRows3 = Eigen::Matrix<double, 3, engine_data::kErrorStateSize>;

// The landmark's covariance P_ff and cross-covariance P_fs from the three rows H (3 x 103) that
// eliminated it, its factor A (upper triangular) and the noise factor R; only the extrinsic and
// clone columns 16-57 of H enter. False, outputs untouched, when the information A^T S^-1 A has
// an eigenvalue ratio above 1e8 or a NaN.
bool InitializeLandmarkCovariance(const StateRows3& H, const Eigen::Matrix3d& A,
                                  const Eigen::Matrix3d& R, const engine_data::ErrorCovariance& P,
                                  Eigen::Matrix3d* P_feature_feature, StateRows3* P_feature_state);

// Promotes the SLAM candidates among `bundles` (the temporal update's, whose correction is
// `delta_state`) while a landmark block is free.
void InitializeSlamLandmarks(const FilterConfig& config, const ObservationVector& bundles,
                             const Eigen::VectorXd& delta_state, engine_data::VioState* vio_state);

// Ages the landmarks, marks those seen in `bundles` (SLAM bundles first), memorises the ones lost
// in this frame and removes those that must go.
void HandleSlamLandmarks(const FilterConfig& config, const ObservationVector& bundles,
                         const ActiveImageMeasurements& active_image_measurements,
                         engine_data::VioState* vio_state, LocalLoopClosure* local_loop_closure,
                         LinearizationPointMap* inverse_depth_linearization_points);

// Removes the landmarks with these feature ids; unknown ids are ignored.
void DeleteSlamLandmarks(const FilterConfig& config, const std::vector<int>& feature_ids,
                         engine_data::VioState* vio_state, LocalLoopClosure* local_loop_closure,
                         LinearizationPointMap* inverse_depth_linearization_points);

// Removes the landmarks whose features a (map) update has just used.
void DeleteSlamLandmarksUsedByBundles(const FilterConfig& config, const ObservationVector& bundles,
                                      engine_data::VioState* vio_state,
                                      LocalLoopClosure* local_loop_closure,
                                      LinearizationPointMap* inverse_depth_linearization_points);

// The landmark in block `block` re-expressed at clone `new_anchor` (same camera): its new
// (alpha, beta, rho) and the Jacobian J (3 x 103) of those with respect to the error state. The
// new clone's columns use the first-estimate poses when the state keeps them.
void ReanchorLandmark(const engine_data::VioState& vio_state, int block, int new_anchor,
                      bool calibrate_extrinsics, Eigen::Vector3d* alpha_beta_rho, StateRows3* J);

// Moves every landmark anchored on the clone that the next cloning overwrites to the newest one.
void ReparameterizeLandmarks(bool calibrate_extrinsics, engine_data::VioState* vio_state);

// Matches the newest frame's features against the short-term memory and hands each re-found
// landmark over to its new track id.
void QuerySlamLocalLoopClosure(const FilterConfig& config,
                               const engine_data::FeatureTracksAndIMUMeasurements& feature_data,
                               engine_data::VioState* vio_state,
                               LocalLoopClosure* local_loop_closure,
                               LinearizationPointMap* inverse_depth_linearization_points);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_EKF_SLAM_H_
