/*
 * Fits a camera rig's pose to known map points by Gauss-Newton on pixel errors, and chains three
 * poses into a VIO-from-tarnel transform with its Jacobians. The refinement asks the cost function
 * for the normal equations at the current pose, solves them for a step, applies it and asks again;
 * the cost then decides whether the new pose or the initial one is returned. The single-camera
 * entry packs its arguments into a one-camera problem and calls the same refinement. Rotation
 * errors multiply from the left throughout, and nothing is kept between calls.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/absolute_pose_toolbox.h"

#include <cmath>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

namespace visual_inertial_odometry {
namespace {

using geometry_toolbox::SkewSymmetricMatrix;
using geometry_toolbox::TypedTransformation;

// Tested against the columns of G_p_l, so it counts map points and not observations: 4 are
// refused, 5 accepted.
constexpr int kMinMapPoints = 5;
constexpr int kMaxIterations = 10;
// Compared with the norm of the whole step, in which radians and metres carry equal weight.
constexpr double kMinStep = 0.001;
constexpr double kMinDepth = 0.01;  // m
constexpr double kFirstOrderHalfAngle = 0.244;

bool HasNaN(const TypedTransformation<double>& T) {
  return T.quaternion().hasNaN() || T.translation().hasNaN();
}

// G_T_I of an integrator pose [I_q_G, G_p_I].
TypedTransformation<double> FromIntegratorPose(const rolling_shutter_pose_integrator::Pose& pose) {
  return TypedTransformation<double>(
      geometry_toolbox::QuaternionInverse(Eigen::Vector4d(pose.head<4>())), pose.tail<3>());
}

}  // namespace

// Turns a rotation vector into a unit quaternion with the scalar last. Short vectors use the
// normalized first-order form, which also keeps a zero vector away from sin(h) / h. The form turns
// slightly less than asked: a norm of 0.487 gives h = 0.2435 and a rotation of 2 atan(0.2435) =
// 0.478 rad.
Eigen::Vector4d QuaternionExp(const Eigen::Vector3d& theta) {
  const double h = 0.5 * theta.norm();
  Eigen::Vector4d q;
  if (h < kFirstOrderHalfAngle) {
    q << 0.5 * theta, 1.0;
    return q / q.norm();
  }
  q << 0.5 * theta * (std::sin(h) / h), std::cos(h);
  return q;
}

// Chains vio_T_I, I_T_C and the inverse of tarnel_T_C. The IMU rotation error belongs to I_q_vio,
// the inverse of the rotation in vio_T_I. The output is written before the inputs are last read,
// so it must not be the same object as one of them.
void ComputeVioToTarnelTransform(const TypedTransformation<double>& tarnel_T_C,
                                 const TypedTransformation<double>& I_T_C,
                                 const TypedTransformation<double>& vio_T_I,
                                 TypedTransformation<double>* vio_T_tarnel,
                                 VioToTarnelJacobians* jacobians) {
  CHECK(vio_T_tarnel != nullptr) << "'vio_T_tarnel' Must be non NULL";
  CHECK(jacobians != nullptr) << "'jacobians' Must be non NULL";
  const TypedTransformation<double> C_T_tarnel = tarnel_T_C.Inverse();
  const TypedTransformation<double> I_T_tarnel = I_T_C * C_T_tarnel;
  *vio_T_tarnel = vio_T_I * I_T_tarnel;
  const Eigen::Matrix3d R_v = vio_T_tarnel->R();
  const Eigen::Matrix3d R_I = vio_T_I.R();
  const Eigen::Vector3d& p_C = tarnel_T_C.translation();
  const Eigen::Vector3d& p_It = I_T_tarnel.translation();
  // R_I R_C p_C through the extrinsic rotation: the map origin's offset seen from the camera,
  // in the IMU frame.
  const Eigen::Vector3d I_C_p = I_T_C.R() * C_T_tarnel.R() * p_C;
  VioToTarnelJacobians& J = *jacobians;
  // An error a in tarnel_q_C enters through the inverse: R_v (I + [a]x) = (I + [R_v a]x) R_v.
  // Since an error e in the result means (I - [e]x), e = -R_v a. I_q_vio is inverted too and gets
  // the same sign; I_q_C is not and keeps plus.
  J.H_q_wrt_tarnel_q_C = -R_v;
  J.H_q_wrt_I_q_C = R_I;
  J.H_q_wrt_I_q_vio = -R_I;
  J.H_p_wrt_tarnel_q_C = R_v * SkewSymmetricMatrix(p_C);
  J.H_p_wrt_I_q_C = -R_I * SkewSymmetricMatrix(I_C_p);
  J.H_p_wrt_I_q_vio = -R_I * SkewSymmetricMatrix(p_It);
  J.H_p_wrt_tarnel_p_C = -R_v;
  J.H_p_wrt_I_p_C = R_I;
  J.H_p_wrt_vio_p_I.setIdentity();
}

// Fills H = J^T J / sigma^2 and J^T r / sigma^2 over the points used, and returns a pixel cost
// that does not depend on pixel_sigma. The per-camera lists must have equal lengths; the two
// rolling-shutter lists may be left empty when no camera needs them.
double ComputeAbsolutePoseCost(const AbsolutePoseProblem& problem,
                               const TypedTransformation<double>& G_T_C, double pixel_sigma,
                               Eigen::Matrix<double, 6, 6>* H_pose,
                               Eigen::Matrix<double, 6, 1>* Jt_r) {
  CHECK(H_pose != nullptr) << "'H_pose' Must be non NULL";
  CHECK(Jt_r != nullptr) << "'Jt_r' Must be non NULL";
  H_pose->setZero();
  Jt_r->setZero();
  const size_t num_cameras = problem.measurements.size();
  CHECK(num_cameras == problem.C_T_Ci.size()) << "num_cameras == C_T_Ci.size()";
  CHECK(num_cameras == problem.camera_parameters.size())
      << "num_cameras == camera_parameters.size()";
  CHECK(num_cameras == problem.landmark_indices.size())
      << "num_cameras == landmark_indices.size()";
  const bool rolling_shutter = !problem.rolling_shutter_integrators.empty();
  if (rolling_shutter) {
    CHECK(num_cameras == problem.rolling_shutter_integrators.size())
        << "num_cameras == rolling_shutter_integrators.size()";
    CHECK(num_cameras == problem.rolling_shutter_reference.size())
        << "num_cameras == rolling_shutter_reference.size()";
  }
  const Eigen::Matrix3d G_R_C = G_T_C.R();
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < num_cameras; ++i) {
    const int number_of_intrinsic_parameters =
        static_cast<int>(problem.camera_parameters[i].size());
    CHECK(number_of_intrinsic_parameters == 5 || number_of_intrinsic_parameters == 7)
        << "Check failed: number_of_intrinsic_parameters == 5 || number_of_intrinsic_parameters "
           "== 7 "
        << "number_of_intrinsic_parameters has to be 5 or 7.";
    // A null entry makes this one camera a global shutter while others may still use their
    // integrators.
    const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator* integrator =
        rolling_shutter ? problem.rolling_shutter_integrators[i].get() : nullptr;
    TypedTransformation<double> I_T_Ci, T_0_inverse;
    if (integrator != nullptr) {
      I_T_Ci = problem.rolling_shutter_reference[i];
      T_0_inverse = FromIntegratorPose(integrator->GetPoseAtTimeOffset(0.0)).Inverse();
    }
    const std::vector<int>& landmark_index = problem.landmark_indices[i];
    CHECK(landmark_index.size() <= static_cast<size_t>(problem.G_p_l.cols()))
        << "Number of observed landmarks in one camera should be smaller than or equal to the "
           "number of total landmarks.";
    CHECK(static_cast<Eigen::Index>(landmark_index.size()) == problem.measurements[i].cols());
    for (size_t j = 0; j < landmark_index.size(); ++j) {
      const int l = landmark_index[j];
      CHECK(l >= 0 && l < problem.G_p_l.cols()) << "Landmark index " << l << " out of range.";
      const Eigen::Vector2d z = problem.measurements[i].col(static_cast<Eigen::Index>(j));
      // The row's motion since the image's central time rides on the rig transform, which the
      // Jacobian below treats as fixed.
      TypedTransformation<double> C_T_Ci = problem.C_T_Ci[i];
      // Read right to left: camera to IMU at the row's time, to G, back to the IMU at time offset
      // 0, then to the camera and the rig. Without motion the middle cancels and C_T_Ci remains.
      // The measured row z.y() selects the pose, so the correction stays the same from one
      // iteration to the next.
      if (integrator != nullptr) {
        C_T_Ci = C_T_Ci * I_T_Ci.Inverse() * T_0_inverse *
                 FromIntegratorPose(integrator->GetPoseAtScanLine(z.y())) * I_T_Ci;
      }
      const TypedTransformation<double> G_T_Ci = G_T_C * C_T_Ci;
      const Eigen::Matrix3d Ci_R_G = G_T_Ci.R().transpose();
      const Eigen::Matrix3d Ci_R_C = C_T_Ci.R().transpose();
      const Eigen::Vector3d X = problem.G_p_l.col(l);
      const Eigen::Vector3d p = Ci_R_G * (X - G_T_Ci.translation());
      // Avoids dividing by a tiny or negative depth. A skipped point adds nothing to H, the sum or
      // n; one at exactly 0.01 m is used.
      if (p.z() < kMinDepth) continue;
      Eigen::Vector2d normalized;
      projection_toolbox::RowMajorMatrix<double, 2, 3> J_normalize;
      projection_toolbox::ProjectPointNormalized<double>(p, normalized, J_normalize);
      Eigen::Matrix2d J_distort;
      const Eigen::Vector2d pixel = projection_toolbox::DistortNormalizedPoint(
          normalized, problem.camera_parameters[i], &J_distort, nullptr);
      // d p / d(dtheta, dp) of G_T_C: R(q) = (I - [dtheta]x) R(q_hat), t = t_hat + dp.
      Eigen::Matrix<double, 3, 6> J_point;
      // R^T (X - t) with R = (I - [dtheta]x) R_hat changes by R_hat^T [dtheta]x (X - t), and
      // swapping the cross product brings the minus sign.
      J_point.leftCols<3>() = -Ci_R_C * G_R_C.transpose() *
                              SkewSymmetricMatrix(Eigen::Vector3d(X - G_T_C.translation()));
      J_point.rightCols<3>() = -Ci_R_C * G_R_C.transpose();
      const Eigen::Matrix<double, 2, 6> J = J_distort * J_normalize * J_point;
      const Eigen::Vector2d r = z - pixel;
      *Jt_r += J.transpose() * r;
      *H_pose += J.transpose() * J;
      sum += r.squaredNorm();
      ++n;
    }
  }
  *H_pose = 0.5 * (*H_pose + H_pose->transpose()).eval();
  // The factor cancels in the step H^-1 J^T r, so pixel_sigma scales the covariance and leaves the
  // path of the iterations alone.
  const double inverse_variance = 1.0 / (pixel_sigma * pixel_sigma);
  *H_pose *= inverse_variance;
  *Jt_r *= inverse_variance;
  // Errors of 3 and 4 px give sqrt(25) / 2 = 2.5. With no point used this is 0 / 0, a NaN.
  return std::sqrt(sum) / n;
}

// Returns false with the outputs untouched if there are too few map points or the first H has no
// finite inverse. True does not promise an improvement: a failed minimization hands back the
// initial pose and still returns true.
bool RefineAbsolutePose(const AbsolutePoseProblem& problem,
                        const TypedTransformation<double>& initial, double pixel_sigma,
                        Eigen::Matrix<double, 6, 6>* P_pose,
                        TypedTransformation<double>* G_T_C_refined) {
  CHECK(P_pose != nullptr) << "'P_pose' Must be non NULL";
  CHECK(G_T_C_refined != nullptr) << "'G_T_C_refined' Must be non NULL";
  if (problem.G_p_l.cols() < kMinMapPoints) return false;
  Eigen::Matrix<double, 6, 6> H;
  Eigen::Matrix<double, 6, 1> Jt_r;
  TypedTransformation<double> G_T_C = initial;
  const double first_cost = ComputeAbsolutePoseCost(problem, G_T_C, pixel_sigma, &H, &Jt_r);
  Eigen::Matrix<double, 6, 6> P = H.inverse();
  // No point in front of any camera leaves H zero: its inverse is not finite.
  if (P.hasNaN() || !P.allFinite()) {
    LOG(INFO) << "return, has nan";
    return false;
  }
  double cost = first_cost;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    P = H.inverse();
    const Eigen::Matrix<double, 6, 1> delta = P * Jt_r;
    // The step goes on the left of the quaternion, matching the error used in J_point; on the
    // right it would be expressed in the wrong frame.
    G_T_C = TypedTransformation<double>(
        geometry_toolbox::QuaternionMultiplication(QuaternionExp(delta.head<3>()),
                                                   G_T_C.quaternion()),
        G_T_C.translation() + delta.tail<3>());
    cost = ComputeAbsolutePoseCost(problem, G_T_C, pixel_sigma, &H, &Jt_r);
    // Tested after the step is applied, so the last small step counts. P then belongs to the pose
    // just before it.
    if (delta.norm() < kMinStep) break;
  }
  // A NaN cost fails this comparison as well, so iterations that lose all points end in the
  // fallback.
  if (cost <= first_cost) {
    *P_pose = P;
    *G_T_C_refined = G_T_C;
  } else {
    LOG(INFO) << "Gauss Newton absolute pose minimization failed." << "\n"
              << "current_cost " << cost << " first_cost " << first_cost;
    // H was overwritten by the iterations and has to be rebuilt at the initial pose for its
    // covariance.
    ComputeAbsolutePoseCost(problem, initial, pixel_sigma, &H, &Jt_r);
    *P_pose = H.inverse();
    *G_T_C_refined = initial;
  }
  return !HasNaN(*G_T_C_refined);
}

bool RefineAbsolutePoseSingleCamera(
    const Eigen::Matrix2Xd& measurements, const Eigen::Matrix3Xd& G_p_l,
    const TypedTransformation<double>& C_T_C, const std::vector<int>& landmark_indices,
    const TypedTransformation<double>& initial, const Eigen::VectorXd& camera_parameters,
    double pixel_sigma, Eigen::Matrix<double, 6, 6>* P_pose,
    TypedTransformation<double>* G_T_C_refined,
    std::shared_ptr<const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>
        rolling_shutter_integrator,
    const TypedTransformation<double>& rolling_shutter_reference) {
  AbsolutePoseProblem problem;
  problem.G_p_l = G_p_l;
  problem.measurements = {measurements};
  problem.landmark_indices = {landmark_indices};
  problem.C_T_Ci = {C_T_C};
  problem.camera_parameters = {camera_parameters};
  // Without an integrator both lists stay empty and the reference is ignored.
  if (rolling_shutter_integrator != nullptr) {
    problem.rolling_shutter_integrators = {std::move(rolling_shutter_integrator)};
    problem.rolling_shutter_reference = {rolling_shutter_reference};
  }
  return RefineAbsolutePose(problem, initial, pixel_sigma, P_pose, G_T_C_refined);
}

}  // namespace visual_inertial_odometry
