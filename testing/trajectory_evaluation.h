#ifndef TESTING_TRAJECTORY_EVALUATION_H_
#define TESTING_TRAJECTORY_EVALUATION_H_

// Errors of estimated states against the truth, in the gauge the estimators leave free
// (position and rotation about gravity):
//
//   double deg = testing_vio::GravityDirectionErrorDeg(I_q_G_estimate, I_q_G_truth);
//   double scale = testing_vio::Sim3Scale(estimated_positions, true_positions);
//
// Quaternions are JPL I_q_G (C(q) maps global vectors into the IMU frame), gravity along -z.

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace testing_vio {

using PositionVector = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// Angle (degrees) between the gravity directions the two orientations put in the IMU frame.
double GravityDirectionErrorDeg(const Eigen::Vector4d& I_q_G_estimate,
                                const Eigen::Vector4d& I_q_G_truth);

// |C(q_est) v_est - C(q_true) v_true|: the velocity error in the IMU frame, free of the yaw gauge.
double BodyVelocityError(const Eigen::Vector4d& I_q_G_estimate, const Eigen::Vector3d& G_v_estimate,
                         const Eigen::Vector4d& I_q_G_truth, const Eigen::Vector3d& G_v_truth);

// The rotation about z and translation taking the truth's frame to the estimate's so that the
// reference pose's position and heading agree: G_est = R_z (G_true - p_true) + p_est.
struct YawGauge {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p_true = Eigen::Vector3d::Zero();
  Eigen::Vector3d p_est = Eigen::Vector3d::Zero();

  Eigen::Vector3d Position(const Eigen::Vector3d& G_p_true) const { return R * (G_p_true - p_true) + p_est; }
  Eigen::Vector3d Vector(const Eigen::Vector3d& G_v_true) const { return R * G_v_true; }
  // The true orientation I_q_G expressed in the estimate's frame.
  Eigen::Vector4d Orientation(const Eigen::Vector4d& I_q_G_true) const;
};
YawGauge GaugeOf(const Eigen::Vector4d& I_q_G_estimate, const Eigen::Vector3d& G_p_estimate,
                 const Eigen::Vector4d& I_q_G_truth, const Eigen::Vector3d& G_p_truth);

// Rotation angle (degrees) between two orientations.
double RotationErrorDeg(const Eigen::Vector4d& q_a, const Eigen::Vector4d& q_b);

// Scale of the similarity that best maps the true positions onto the estimated ones (Umeyama);
// 1 for a perfect metric estimate. Needs at least three positions that are not all equal.
double Sim3Scale(const PositionVector& estimated, const PositionVector& truth);

// Largest distance of any position from the first.
double Travel(const PositionVector& positions);

}  // namespace testing_vio

#endif  // TESTING_TRAJECTORY_EVALUATION_H_
