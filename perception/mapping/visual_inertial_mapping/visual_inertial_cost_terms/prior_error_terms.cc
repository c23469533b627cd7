/*
 * Evaluates small anchoring terms on single states or pose pairs, each reading its values at fixed
 * offsets in the parameter blocks and scaling the error by an inverse standard deviation or an
 * inverse Cholesky factor. Residuals are written on each successful evaluation, Jacobians just for
 * the blocks Ceres asks for. The bias prior factors its constant covariance once in the
 * constructor, while the mapped landmark term must refactor at each evaluation because its
 * covariance depends on the pose.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/prior_error_terms.h"

#include <Eigen/Cholesky>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

using RowMajor2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using RowMajor2x4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
// Ceres stores Jacobian blocks row by row, so a map with Eigen's default column order would
// scramble the entries.
template <int R, int C>
using JacobianMap = Eigen::Map<Eigen::Matrix<double, R, C, Eigen::RowMajor>>;

// Ceres passes a null array when it wants residuals alone, and a null entry for a block whose
// Jacobian it does not need; both cases become one null check for the callers.
double* Block(double** jacobians, int i) { return jacobians == nullptr ? nullptr : jacobians[i]; }

}  // namespace

bool FirstStateFixedPositionError::Evaluate(double const* const* parameters, double* residuals,
                                            double** jacobians) const {
  const Eigen::Map<const Eigen::Vector3d> G_p_I(parameters[0] + 4);
  Eigen::Map<Eigen::Vector3d>{residuals} = inverse_sigma_ * (G_p_I - fixed_position_);
  if (double* J = Block(jacobians, 0)) {
    JacobianMap<3, 7> out(J);
    // The buffer's prior contents cannot be relied on, so the quaternion columns and the
    // off-diagonal entries have to be cleared explicitly.
    out.setZero();
    out.rightCols<3>().diagonal().setConstant(inverse_sigma_);
  }
  return true;
}

bool FixedPositionError::Evaluate(double const* const* parameters, double* residuals,
                                  double** jacobians) const {
  const Eigen::Map<const Eigen::Vector3d> p0(parameters[0] + 4);
  const Eigen::Map<const Eigen::Vector3d> p1(parameters[1] + 4);
  Eigen::Map<Eigen::Vector3d>{residuals} = inverse_sigma_ * (p1 - p0);
  for (int i = 0; i < 2; ++i) {
    if (double* J = Block(jacobians, i)) {
      JacobianMap<3, 7> out(J);
      out.setZero();
      // The residual is p1 - p0, so the first pose gets the negative sign. With sigma = 0.1, a gap
      // of 0.02 along x gives the residual 0.2 and diagonals of -10 and +10.
      out.rightCols<3>().diagonal().setConstant(i == 0 ? -inverse_sigma_ : inverse_sigma_);
    }
  }
  return true;
}

GaussianBiasPriorErrorTerm::GaussianBiasPriorErrorTerm(
    const Eigen::Vector3d& prior_gyro_bias, const Eigen::Vector3d& prior_accel_bias,
    const Eigen::Matrix<double, 6, 6>& covariance)
    : prior_gyro_bias_(prior_gyro_bias), prior_accel_bias_(prior_accel_bias) {
  const Eigen::LLT<Eigen::Matrix<double, 6, 6>> llt(covariance);
  if (llt.info() == Eigen::Success) {
    // With covariance = L L^T, multiplying the error by L^-1 gives it unit covariance. A diagonal
    // variance of 0.04 gives L = 0.2 and a weight of 5.
    sqrt_information_ = llt.matrixL().solve(Eigen::Matrix<double, 6, 6>::Identity());
    // A successful factorisation does not rule out NaN, since a NaN pivot does not compare as less
    // than or equal to zero; hence the separate check of the result.
    valid_ = sqrt_information_.allFinite();
  }
  if (!valid_) {
    sqrt_information_.setZero();
    LOG(ERROR) << "Bias prior covariance is not positive definite; the prior is unusable.";
  }
}

bool GaussianBiasPriorErrorTerm::Evaluate(double const* const* parameters, double* residuals,
                                          double** jacobians) const {
  if (!valid_) return false;
  const double* speed_and_bias = parameters[0];
  Eigen::Matrix<double, 6, 1> e;
  e.head<3>() = Eigen::Map<const Eigen::Vector3d>(speed_and_bias) - prior_gyro_bias_;
  // The accelerometer bias starts at value 6; values 3 to 5 are the velocity, which this prior
  // leaves free.
  e.tail<3>() = Eigen::Map<const Eigen::Vector3d>(speed_and_bias + 6) - prior_accel_bias_;
  Eigen::Map<Eigen::Matrix<double, 6, 1>>{residuals} = sqrt_information_ * e;
  if (double* J = Block(jacobians, 0)) {
    JacobianMap<6, 9> out(J);
    // The 6x6 factor is split over the 9 columns of the block: its gyro half goes to columns 0 to
    // 2, its accelerometer half to columns 6 to 8, with zeros for the velocity between them.
    out.leftCols<3>() = sqrt_information_.leftCols<3>();
    out.middleCols<3>(3).setZero();
    out.rightCols<3>() = sqrt_information_.rightCols<3>();
  }
  return true;
}

bool ZeroVelocityError::Evaluate(double const* const* parameters, double* residuals,
                                 double** jacobians) const {
  Eigen::Map<Eigen::Vector3d>{residuals} =
      inverse_sigma_ * Eigen::Map<const Eigen::Vector3d>(parameters[0] + 3);
  if (double* J = Block(jacobians, 0)) {
    JacobianMap<3, 9> out(J);
    out.setZero();
    out.middleCols<3>(3).diagonal().setConstant(inverse_sigma_);
  }
  return true;
}

MappedPointLandmarksErrorTerm::MappedPointLandmarksErrorTerm(
    const Eigen::Vector2d& keypoint, const Eigen::Vector3d& G_p_L,
    const Eigen::Matrix3d& landmark_covariance, const Eigen::Vector4d& I_q_C,
    const Eigen::Vector3d& I_p_C, const Eigen::Matrix<double, 5, 1>& camera_intrinsics,
    double sigma)
    : keypoint_(keypoint),
      sigma_(sigma),
      G_p_L_(G_p_L),
      landmark_covariance_(landmark_covariance),
      I_q_C_(I_q_C),
      I_p_C_(I_p_C),
      camera_intrinsics_(camera_intrinsics) {}

bool MappedPointLandmarksErrorTerm::Evaluate(double const* const* parameters, double* residuals,
                                             double** jacobians) const {
  const Eigen::Map<const Eigen::Vector4d> I_q_G(parameters[0]);
  const Eigen::Map<const Eigen::Vector3d> G_p_I(parameters[0] + 4);
  projection_toolbox::Matrix2x4 J_q;
  projection_toolbox::Matrix2x3 J_p, J_L;
  double* J_pose = Block(jacobians, 0);
  // J_L is requested even when Ceres wants no Jacobian, because S below needs it for the residual.
  // J_q and J_p stay unset in that case and are not read.
  const landmark_toolbox::QuaternionJacobians J{J_pose != nullptr ? &J_q : nullptr,
                                                J_pose != nullptr ? &J_p : nullptr, nullptr,
                                                nullptr, &J_L};
  const Eigen::Vector2d m = landmark_toolbox::ProjectGlobalLandmark(
      landmark_toolbox::Pose{I_q_G, G_p_I}, {I_q_C_, I_p_C_}, G_p_L_, J);
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_d;
  const Eigen::Vector2d pixel = projection_toolbox::DistortFisheye<double>(
      m, camera_intrinsics_, J_d, projection_toolbox::NoOutput<double, 2, 5>());
  const Eigen::Matrix<double, 2, 3> J_pixel_L = J_d * J_L;
  // The sigma^2 term keeps S positive definite when the landmark's projected covariance is
  // singular. With sigma = 1 and a projected covariance of diag(3, 0), S is diag(4, 1) and L is
  // diag(2, 1), so a pixel error of (2, 2) becomes the residual (1, 2).
  const Eigen::Matrix2d S = J_pixel_L * landmark_covariance_ * J_pixel_L.transpose() +
                            sigma_ * sigma_ * Eigen::Matrix2d::Identity();
  if (!S.allFinite()) return false;
  const Eigen::LLT<Eigen::Matrix2d> llt(S);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::Matrix2d L_inv = llt.matrixL().solve(Eigen::Matrix2d::Identity());
  Eigen::Map<Eigen::Vector2d>{residuals} = L_inv * (pixel - keypoint_);
  if (J_pose != nullptr) {
    JacobianMap<2, 7> out(J_pose);
    // Chain rule from pose to normalized point to distorted pixel, then the same whitening as the
    // residual. The four quaternion columns are with respect to the stored values; the block's
    // manifold reduces them to the tangent space.
    out.leftCols<4>() = L_inv * J_d * J_q;
    out.rightCols<3>() = L_inv * J_d * J_p;
  }
  return true;
}

}  // namespace bundle_error_terms
