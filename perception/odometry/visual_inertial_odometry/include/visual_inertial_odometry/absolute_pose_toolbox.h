#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_ABSOLUTE_POSE_TOOLBOX_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_ABSOLUTE_POSE_TOOLBOX_H_

// Links the odometry to a relocalisation map: the odometry-to-map transform of a relocalised
// camera pose with its Jacobians, and a Gauss-Newton refinement of a camera (or rig) pose in the
// map from pixel measurements of map points, with its covariance.
//
//   geometry_toolbox::TypedTransformation<double> vio_T_tarnel;
//   VioToTarnelJacobians J;
//   ComputeVioToTarnelTransform(tarnel_T_C, I_T_C, vio_T_I, &vio_T_tarnel, &J);
//
//   Eigen::Matrix<double, 6, 6> P;
//   geometry_toolbox::TypedTransformation<double> G_T_C;
//   if (RefineAbsolutePoseSingleCamera(pixels, G_p_l, C_T_C, indices, initial, intrinsics, 1.0,
//                                      &P, &G_T_C)) { ... }
//
// Orientation errors are JPL: q = dq (x) q_hat with dq = [dtheta / 2, 1], i.e. R(q) =
// (I - [dtheta]x) R(q_hat), on the quaternion each Jacobian names (I_q_vio is the inverse of
// vio_T_I's quaternion). Pose refinement perturbs G_T_C as q <- Exp(dtheta) (x) q, p <- p + dp.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/geometry_toolbox/typed_transformation.h"

namespace rolling_shutter_pose_integrator {
class RollingShutterPoseIntegrator;
}  // namespace rolling_shutter_pose_integrator

namespace visual_inertial_odometry {

// The nine 3 x 3 Jacobians of vio_T_tarnel (orientation error "q", position "p").
struct VioToTarnelJacobians {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Matrix3d H_q_wrt_tarnel_q_C;
  Eigen::Matrix3d H_q_wrt_I_q_C;
  Eigen::Matrix3d H_q_wrt_I_q_vio;
  Eigen::Matrix3d H_p_wrt_tarnel_q_C;
  Eigen::Matrix3d H_p_wrt_I_q_C;
  Eigen::Matrix3d H_p_wrt_I_q_vio;
  Eigen::Matrix3d H_p_wrt_tarnel_p_C;
  Eigen::Matrix3d H_p_wrt_I_p_C;
  Eigen::Matrix3d H_p_wrt_vio_p_I;
};

// vio_T_tarnel = vio_T_I * I_T_C * tarnel_T_C^-1.
void ComputeVioToTarnelTransform(const geometry_toolbox::TypedTransformation<double>& tarnel_T_C,
                                 const geometry_toolbox::TypedTransformation<double>& I_T_C,
                                 const geometry_toolbox::TypedTransformation<double>& vio_T_I,
                                 geometry_toolbox::TypedTransformation<double>* vio_T_tarnel,
                                 VioToTarnelJacobians* jacobians);

using TransformationList = std::vector<geometry_toolbox::TypedTransformation<double>,
                                       Eigen::aligned_allocator<geometry_toolbox::TypedTransformation<double>>>;

// The inputs of a rig pose refinement. Camera i sees measurements[i] (pixels, one column each)
// of the map points G_p_l.col(landmark_indices[i][j]); C_T_Ci[i] is its pose in the rig;
// camera_parameters[i] its 5 (field of view) or 7 (radial polynomial) intrinsics.
// For a rolling shutter, rolling_shutter_integrators[i] (empty list or null entry: global
// shutter) gives camera i's IMU poses over its readout, and rolling_shutter_reference[i] (I_T_Ci)
// carries that motion into the camera: each measurement is predicted from the pose of its row.
struct AbsolutePoseProblem {
  Eigen::Matrix3Xd G_p_l;
  std::vector<Eigen::Matrix2Xd> measurements;
  std::vector<std::vector<int>> landmark_indices;
  TransformationList C_T_Ci;
  std::vector<Eigen::VectorXd> camera_parameters;
  std::vector<std::shared_ptr<const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>>
      rolling_shutter_integrators;
  TransformationList rolling_shutter_reference;
};

// Gauss-Newton normal equations (6 x 6 information and J^T r, both divided by sigma^2) at G_T_C;
// returns sqrt(sum |r|^2) / n over the n points at least 1 cm in front of their camera.
double ComputeAbsolutePoseCost(const AbsolutePoseProblem& problem,
                               const geometry_toolbox::TypedTransformation<double>& G_T_C,
                               double pixel_sigma, Eigen::Matrix<double, 6, 6>* H_pose,
                               Eigen::Matrix<double, 6, 1>* Jt_r);

// Up to 10 Gauss-Newton steps from `initial`. False with at most 4 map points (outputs
// untouched), a NaN in the first covariance, or a NaN pose. When the cost rises, the initial pose
// and its covariance are returned.
bool RefineAbsolutePose(const AbsolutePoseProblem& problem,
                        const geometry_toolbox::TypedTransformation<double>& initial,
                        double pixel_sigma, Eigen::Matrix<double, 6, 6>* P_pose,
                        geometry_toolbox::TypedTransformation<double>* G_T_C_refined);

// One camera; with an integrator its motion reaches the camera through
// `rolling_shutter_reference` (I_T_C).
bool RefineAbsolutePoseSingleCamera(
    const Eigen::Matrix2Xd& measurements, const Eigen::Matrix3Xd& G_p_l,
    const geometry_toolbox::TypedTransformation<double>& C_T_C,
    const std::vector<int>& landmark_indices,
    const geometry_toolbox::TypedTransformation<double>& initial,
    const Eigen::VectorXd& camera_parameters, double pixel_sigma,
    Eigen::Matrix<double, 6, 6>* P_pose,
    geometry_toolbox::TypedTransformation<double>* G_T_C_refined,
    std::shared_ptr<const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>
        rolling_shutter_integrator = nullptr,
    const geometry_toolbox::TypedTransformation<double>& rolling_shutter_reference =
        geometry_toolbox::TypedTransformation<double>());

// The quaternion of a rotation vector: first order ([theta / 2, 1], normalised) while
// |theta| / 2 < 0.244, sine and cosine above.
Eigen::Vector4d QuaternionExp(const Eigen::Vector3d& theta);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_ABSOLUTE_POSE_TOOLBOX_H_
