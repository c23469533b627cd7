#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_FEATURE_PROJECTION_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_FEATURE_PROJECTION_H_

// The per-observation rows of the visual updates: pixel residual r = z - h(x) and its Jacobians
// with respect to the error state (row-major, 103 columns) and the landmark, whitened by the
// update's 1 / sigma.
//
//   FilterUpdateBase::RowMajorMatrix H(2 * n, 103);  H.setZero();
//   Eigen::MatrixXd H_f = Eigen::MatrixXd::Zero(2 * n, 3);
//   Eigen::VectorXd r = Eigen::VectorXd::Zero(2 * n);
//   if (!BuildPerPointJacobian(update, bundle, state, /*G=*/0, &H, &H_f, &r)) { /* reject */ }
//
// Observation j writes rows G + 2j, G + 2j + 1 of H and of the residual, rows 2j, 2j + 1 of the
// landmark Jacobian. Blocks (rotation 3, position 3): observing keyframe 28 + 6 slot, base
// keyframe 28 + 6 base slot, observing and base camera extrinsics 16 + 6 camera (when the update
// calibrates extrinsics), time offset 9 (when the state estimates it), and with time terms on the
// keyframe next to the observing one in time.
//
// Time terms (rolling shutter or time-offset estimation): the observation is taken dt = dt_rs +
// dt_off away from the keyframe time and its pose is the bundle's `pose` entry; the observing
// Jacobian is spread over the keyframe s and its neighbour n as for the interpolated pose
// Exp(x delta) (x) q_s, p_s + x (p_n - p_s), x = dt / (t_n - t_s), delta = Log(q_n (x) q_s^-1).

#include <Eigen/Core>
#include <array>
#include <vector>

#include "base/engine_data/vio_state.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

namespace visual_inertial_odometry {

// The motion from keyframe s to its neighbour n in time that the time terms spread an observing
// Jacobian with: t_n - t_s, delta, p_n - p_s and C(Exp(delta)). It is the same for every
// observation of one state, so one pass over the bundles keeps it per slot and direction.
struct NeighbourMotion {
  int neighbour = -1;
  double delta_t = 0.0;
  Eigen::Vector3d delta = Eigen::Vector3d::Zero();
  Eigen::Vector3d delta_p = Eigen::Vector3d::Zero();
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};
struct NeighbourMotionCache {
  // Entry 2 s + 1 towards the newer neighbour, 2 s towards the older one; filled when first used.
  std::array<bool, 2 * engine_data::kNumberOfKeyframes> known{};
  std::array<NeighbourMotion, 2 * engine_data::kNumberOfKeyframes> motion;
  // The rotation matrices of the keyframes' orientations and of the camera extrinsics, formed
  // when first used.
  std::array<bool, engine_data::kNumberOfKeyframes> keyframe_rotation_known{};
  std::array<Eigen::Matrix3d, engine_data::kNumberOfKeyframes> keyframe_rotation;
  std::array<bool, engine_data::kNumberOfKeyframes> propagated_rotation_known{};
  std::array<Eigen::Matrix3d, engine_data::kNumberOfKeyframes> propagated_rotation;
  std::array<bool, engine_data::kNumberOfCameras> extrinsic_rotation_known{};
  std::array<Eigen::Matrix3d, engine_data::kNumberOfCameras> extrinsic_rotation;
};

// Temporal bundles: landmark (alpha, beta, rho) in the base camera. False as soon as one
// observation cannot be projected. `neighbour_slots` (may be null) receives the neighbour
// keyframe slot of every observation that has one. `motions` (may be null) keeps the neighbour
// motions for the next bundles of the same state.
bool BuildPerPointJacobian(const VisualUpdate& update, const ObservationBundle& bundle,
                           const engine_data::VioState& state, int G,
                           FilterUpdateBase::RowMajorMatrix* H_state,
                           Eigen::MatrixXd* H_C_base_p_fi, Eigen::VectorXd* residual,
                           std::vector<int>* neighbour_slots = nullptr,
                           NeighbourMotionCache* motions = nullptr);

// Map bundles: landmark position in the map frame, seen through the map alignment
// (tarnel_T_vio maps odometry coordinates into the map frame). Rows 2j, 2j + 1 of all three
// outputs. Whitened here only when the update adds no landmark covariance. False when a point
// is closer than 5 cm in depth.
bool BuildMapPointJacobian(const VisualUpdate& update, const ObservationBundle& bundle,
                           const engine_data::VioState& state,
                           FilterUpdateBase::RowMajorMatrix* H_state, Eigen::MatrixXd* H_feature,
                           Eigen::VectorXd* residual);

// First-estimate form of the observing keyframe's rotation and position Jacobians: evaluated at
// the observing and base keyframes' linearisation points, with the current extrinsics and
// landmark. J_q_k, J_p_k (may be null) receive the base keyframe's at the same point: both ends
// must share it for the track's rows to leave global yaw and position unobservable.
// `rotations` may give the quaternions' rotation matrices already formed.
void FirstEstimateObservingJacobians(
    const Eigen::Vector4d& linearization_q_s, const Eigen::Vector3d& linearization_p_s,
    const Eigen::Vector4d& q_eo, const Eigen::Vector3d& p_eo, const Eigen::Vector4d& h,
    const Eigen::Vector4d& linearization_q_k, const Eigen::Vector3d& linearization_p_k,
    const Eigen::Vector4d& q_ea, const Eigen::Vector3d& p_ea, bool same_camera,
    projection_toolbox::Matrix2x3* J_q_s, projection_toolbox::Matrix2x3* J_p_s,
    projection_toolbox::Matrix2x3* J_q_k = nullptr,
    projection_toolbox::Matrix2x3* J_p_k = nullptr,
    const landmark_toolbox::PoseRotations& rotations = {});

// Rotation vector of a unit quaternion (0 when |w - 1| < 1e-10) and its inverse, the identity
// below |v| = 1e-10.
Eigen::Vector3d QuaternionToRotationVector(const Eigen::Vector4d& q);
Eigen::Vector4d RotationVectorToQuaternion(const Eigen::Vector3d& v);

// Time of an observation relative to its keyframe's: rolling-shutter row time (relative to the
// image centre) plus the change of the time offset since the keyframe was stamped.
double ObservationTimeShift(const engine_data::VioState& state, int slot, int camera,
                            const Eigen::Vector2d& pixel);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_FEATURE_PROJECTION_H_
