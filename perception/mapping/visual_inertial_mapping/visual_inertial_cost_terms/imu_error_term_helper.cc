/*
 * Propagates the begin keyframe's state through the IMU samples and turns the gap to the end
 * keyframe's state into a whitened 15-vector, with Jacobians in Ceres' block layout. Both
 * evaluation entry points unpack the parameter blocks into 16-element states and compare them with
 * the caller's record. When the inputs changed, they integrate, bring transition and noise into
 * the residual's coordinates and store the result with a Cholesky factor. The outputs are then
 * formed from the record and the current states, so a repeat call at the same begin state and
 * calibration needs no integration.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_error_term_helper.h"

#include <atomic>
#include <cstring>

#include <Eigen/Cholesky>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"

namespace bundle_error_terms {
namespace {

using Matrix15x16 = Eigen::Matrix<double, 15, 16>;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The mapping and the merge threads both evaluate IMU terms.
std::atomic<bool> zero_velocity_warned{false};

// A norm of 1.0001 squares to 1.00020001 and is refused, so the norm itself may stray by only
// about 5e-5. A NaN component fails both comparisons and is refused as well.
bool IsValidQuaternion(const double* q) {
  const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  return n > 0.9999 && n < 1.0001;
}

// P(q)^T = (Xi(q) / 2)^T, 3x4.
Eigen::Matrix<double, 3, 4> PlusJacobianTransposed(const Eigen::Vector4d& q) {
  Eigen::Matrix<double, 4, 3> P;
  JPLQuaternionPlusJacobian(q.data(), P.data());
  return P.transpose();
}

// Computes L^-1 J by forward substitution and overwrites J, so no inverse is formed.
void Whiten(const Matrix15d& L, Eigen::Ref<Eigen::MatrixXd> J) {
  L.triangularView<Eigen::Lower>().solveInPlace(J);
}

// Ceres expects row-major blocks while J is column-major, so the assignment goes through a
// row-major map that reorders the elements. The block must hold rows times columns doubles.
void WriteBlock(const Eigen::MatrixXd& J, double* block) {
  Eigen::Map<RowMajor>(block, J.rows(), J.cols()) = J;
}

// M = w I - [v x] of the rotation error at the prediction.
Eigen::Matrix3d RotationErrorM(const Eigen::Vector4d& q_e, bool transposed) {
  // With q_e = [v, w], v = (0, 0, 0.6) and w = 0.8, the default form has rows (0.8, 0.6, 0),
  // (-0.6, 0.8, 0), (0, 0, 0.8). When q_e is the identity rotation, both forms are the identity
  // matrix.
  Eigen::Matrix3d skew;
  skew << 0, -q_e(2), q_e(1), q_e(2), 0, -q_e(0), -q_e(1), q_e(0), 0;
  return q_e(3) * Eigen::Matrix3d::Identity() + (transposed ? skew : Eigen::Matrix3d(-skew));
}

// Factorises Q into the record; false (logged) when it is not positive definite.
bool Refactor(const Matrix15d& Q, ImuIntegrationInfo* info) {
  // L_cholesky_initialized says that a factorisation was tried, not that it worked. It is set on
  // failure too, so L_cholesky_succeeded must be looked at before the factor is used.
  const Eigen::LLT<Matrix15d> llt(Q);
  info->L_cholesky = llt.matrixL();
  info->L_cholesky_initialized = true;
  info->L_cholesky_succeeded = llt.info() == Eigen::Success;
  if (!info->L_cholesky_succeeded) LOG(ERROR) << "Cholesky of Q_begin_state fails.";
  return info->L_cholesky_succeeded;
}

// Integrates with the calibration appended to the state, so one pass also yields the derivatives
// by the calibration. N counts state elements and E error elements; a quaternion takes four of the
// former but three of the latter, hence 15 error columns for 16 intrinsics. The outputs are
// written only on success.
template <int N, int E>
bool IntegrateExtended(const imu_integrator::ImuIntegrator& integrator,
                       const engine_data::ImuMeasurementVector& samples,
                       const Vector16d& begin_state, const Vector16d& intrinsics,
                       const Eigen::Matrix3d& g_sensitivity, Matrix15d* phi, Matrix15d* Q,
                       Vector16d* predicted, Eigen::MatrixXd* J_calibration) {
  imu_integrator::ExtendedState<N> x;
  x.template head<16>() = begin_state;
  x.template segment<16>(16) = intrinsics;
  if constexpr (N == imu_integrator::kGSensitivityStateSize) {
    // Element (r, c) lands at 32 + 3r + c, so (1, 2) goes to 37. This is the row-major order of
    // the parameter block.
    for (int r = 0; r < 3; ++r) x.template segment<3>(32 + 3 * r) = g_sensitivity.row(r);
  }
  imu_integrator::ExtendedState<N> next;
  imu_integrator::ExtendedMatrix<E> transition = imu_integrator::ExtendedMatrix<E>::Identity();
  imu_integrator::ExtendedMatrix<E> noise = imu_integrator::ExtendedMatrix<E>::Zero();
  // In the accumulated transition the top 15 rows are the end state's errors: the first 15 columns
  // are by the begin state, the other 15 or 24 by the calibration.
  if (!integrator.IntegrateWithAccumulation<N, E>(x, samples, &next, &transition, &noise)) {
    return false;
  }
  *phi = transition.template topLeftCorner<15, 15>();
  *Q = noise.template topLeftCorner<15, 15>();
  *predicted = next.template head<16>();
  *J_calibration = transition.template topRightCorner<15, E - 15>();
  return true;
}

}  // namespace

void GetBeginAndEndStates(const double* const* parameters, Vector16d* begin_state,
                          Vector16d* end_state) {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(begin_state);
  CHECK_NOTNULL(end_state);
  const Eigen::Map<const Eigen::Vector3d> v_begin(parameters[1] + 3), v_end(parameters[3] + 3);
  // The exchange is the last operand, so the flag is set only once both velocities are zero, and
  // the atomic swap lets just one of several concurrent callers log.
  if (v_begin.squaredNorm() == 0.0 && v_end.squaredNorm() == 0.0 &&
      !zero_velocity_warned.exchange(true)) {
    LOG(WARNING) << "The velocity at both keyframes is zero - did you forget to set the initial "
                    "values for velocity? This warning will only show once!";
  }
  const double* q_b = parameters[0];
  const double* q_e = parameters[2];
  const bool valid_begin_I_q_G = IsValidQuaternion(q_b);
  CHECK_EQ(valid_begin_I_q_G, true) << "invalid begin_I_q_G: " << q_b[0] << " " << q_b[1] << " "
                                    << q_b[2] << " " << q_b[3];
  const bool valid_end_I_q_G = IsValidQuaternion(q_e);
  CHECK_EQ(valid_end_I_q_G, true) << "invalid end_I_q_G: " << q_e[0] << " " << q_e[1] << " "
                                  << q_e[2] << " " << q_e[3];
  // State order is q 0-3, b_g 4-6, v 7-9, b_a 10-12, p 13-15: the position moves from behind the
  // quaternion to the end. The nine speed/bias elements stay together, so the Jacobian code can
  // take them as one slice from column 4.
  auto fill = [](const double* pose, const double* speed_bias, Vector16d* state) {
    state->head<4>() = Eigen::Map<const Eigen::Vector4d>(pose);
    state->segment<9>(4) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(speed_bias);
    state->tail<3>() = Eigen::Map<const Eigen::Vector3d>(pose + 4);
  };
  fill(parameters[0], parameters[1], begin_state);
  fill(parameters[2], parameters[3], end_state);
}

void GetImuIntrinsicsState(const double* const* parameters, Vector16d* intrinsic_state) {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(intrinsic_state);
  const double* q = parameters[4] + 12;
  const bool valid_gyro_q_accel = IsValidQuaternion(q);
  CHECK(valid_gyro_q_accel) << "invalid accel_gyro_rotation: " << q[0] << " " << q[1] << " "
                            << q[2] << " " << q[3];
  *intrinsic_state = Eigen::Map<const Vector16d>(parameters[4]);
}

void ComputeWhitenedResiduals(const Matrix15d& L_cholesky, const Vector16d& predicted_end_state,
                              const Vector16d& end_state, double* whitened_residuals) {
  CHECK_NOTNULL(whitened_residuals);
  const Eigen::Vector4d q_e = geometry_toolbox::QuaternionMultiplication(
      end_state.head<4>(), geometry_toolbox::QuaternionInverse(predicted_end_state.head<4>()));
  Eigen::Matrix<double, 15, 1> r;
  // Twice the vector part is 2 sin(a/2) along the axis, close to the angle a when small: 0.1 rad
  // gives 0.09996. Three numbers replace four, so from 3 on, residual row k belongs to state
  // element k + 1.
  r.head<3>() = 2.0 * q_e.head<3>();
  r.tail<12>() = end_state.tail<12>() - predicted_end_state.tail<12>();
  // After this solve the squared norm of r equals r^T (L L^T)^-1 r of the unwhitened r, the
  // noise-weighted cost.
  L_cholesky.triangularView<Eigen::Lower>().solveInPlace(r);
  Eigen::Map<Eigen::Matrix<double, 15, 1>>{whitened_residuals} = r;
}

void ComputeImuJacobians(const Eigen::Vector4d& q_begin, const Eigen::Vector4d& q_end,
                         const Matrix15d& phi, const Matrix15d& J_end,
                         const Matrix15d& L_cholesky, Eigen::Matrix<double, 15, 16>* J_begin,
                         Eigen::Matrix<double, 15, 16>* J_end_out) {
  CHECK_NOTNULL(J_begin);
  CHECK_NOTNULL(J_end_out);
  // Only two diagonal blocks are assigned below and Eigen leaves fresh matrices uninitialised, so
  // the rest must be cleared before the solve mixes the rows.
  J_end_out->setZero();
  // For a unit quaternion P^T P = I / 4, so 4 P^T undoes P: multiplying these four columns by P
  // gives the three rotation columns back.
  J_end_out->block<3, 4>(0, 0) =
      4.0 * J_end.topLeftCorner<3, 3>() * PlusJacobianTransposed(q_end);
  J_end_out->block<12, 12>(3, 4) = J_end.bottomRightCorner<12, 12>();
  J_begin->setZero();
  // The residual is end minus predicted, so whatever raises the prediction lowers it; hence the
  // minus signs.
  J_begin->leftCols<4>() = -4.0 * phi.leftCols<3>() * PlusJacobianTransposed(q_begin);
  J_begin->rightCols<12>() = -phi.rightCols<12>();
  L_cholesky.triangularView<Eigen::Lower>().solveInPlace(*J_begin);
  L_cholesky.triangularView<Eigen::Lower>().solveInPlace(*J_end_out);
}

void ComputeImuStateJacobians(const Eigen::Vector4d& q_begin, const Eigen::Vector4d& q_end,
                              const Matrix15d& phi, const Matrix15d& J_end,
                              const Matrix15d& L_cholesky, double** jacobians) {
  CHECK_NOTNULL(jacobians);
  Matrix15x16 J_begin, J_end_out;
  ComputeImuJacobians(q_begin, q_end, phi, J_end, L_cholesky, &J_begin, &J_end_out);
  const Matrix15x16* J[2] = {&J_begin, &J_end_out};
  // Ceres passes a null pointer for a block it holds constant, so each one is tested. In state
  // order the pose is split, quaternion in columns 0-3 and position in 13-15; the two parts are
  // rejoined here as pose columns 0-6.
  for (int k = 0; k < 2; ++k) {
    if (jacobians[2 * k] != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 15, 7, Eigen::RowMajor>> pose(jacobians[2 * k]);
      pose.leftCols<4>() = J[k]->leftCols<4>();
      pose.rightCols<3>() = J[k]->rightCols<3>();
    }
    if (jacobians[2 * k + 1] != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>>{jacobians[2 * k + 1]} =
          J[k]->middleCols<9>(4);
    }
  }
}

namespace {

// The 15 intrinsics columns (linear 0-11, gyro_q_accel lifted to 12-15) and, with 24
// calibration columns, the 9 g-sensitivity columns, whitened.
Eigen::MatrixXd CalibrationJacobian(const Eigen::Vector4d& gyro_q_accel,
                                    const Eigen::MatrixXd& J_calibration,
                                    const Matrix15d& L_cholesky) {
  // Input columns 12-14 widen to 12-15, which shifts 15-23 to 16-24. With 15 input columns extra
  // is 0 and J is 15x16; with 24 it is 15x25. The signs are negative because the calibration acts
  // through the prediction.
  const int extra = static_cast<int>(J_calibration.cols()) - 15;
  Eigen::MatrixXd J(15, 16 + extra);
  J.leftCols(12) = -J_calibration.leftCols(12);
  J.middleCols(12, 4) =
      -4.0 * J_calibration.middleCols(12, 3) * PlusJacobianTransposed(gyro_q_accel);
  if (extra > 0) J.rightCols(extra) = -J_calibration.rightCols(extra);
  Whiten(L_cholesky, J);
  return J;
}

}  // namespace

void ComputeImuIntrinsicsJacobian(const Eigen::Vector4d& gyro_q_accel,
                                  const Eigen::MatrixXd& J_calibration,
                                  const Matrix15d& L_cholesky, double** jacobians) {
  constexpr int residual_size = 15;
  CHECK_EQ(residual_size, L_cholesky.rows());
  CHECK_EQ(residual_size, L_cholesky.cols());
  CHECK_NOTNULL(jacobians);
  if (jacobians[4] == nullptr) return;
  // Cutting to 15 columns fixes the output at 15x16, the size of block 4.
  WriteBlock(CalibrationJacobian(gyro_q_accel, J_calibration.leftCols(15), L_cholesky),
             jacobians[4]);
}

void ComputeImuIntrinsicsAndGSensitivityJacobians(const Eigen::Vector4d& gyro_q_accel,
                                                  const Eigen::MatrixXd& J_calibration,
                                                  const Matrix15d& L_cholesky,
                                                  double** jacobians) {
  constexpr int residual_size = 15;
  CHECK_EQ(residual_size, L_cholesky.rows());
  CHECK_EQ(residual_size, L_cholesky.cols());
  CHECK_EQ(residual_size, 15) << "Invalid size for computing IMU intrinsic and G-Sensitivity "
                                 "Jacobians.";
  CHECK_NOTNULL(jacobians);
  if (jacobians[4] == nullptr && jacobians[5] == nullptr) return;
  // J_calibration must have 24 columns here: the left 16 columns of J then belong to the
  // intrinsics and the right 9 to the g-sensitivity. One solve whitens both, even if a single
  // block is requested.
  const Eigen::MatrixXd J = CalibrationJacobian(gyro_q_accel, J_calibration, L_cholesky);
  // Ceres rejects a requested block left unwritten: each one is written on its own.
  if (jacobians[4] != nullptr) WriteBlock(J.leftCols(16), jacobians[4]);
  if (jacobians[5] != nullptr) WriteBlock(J.rightCols(9), jacobians[5]);
}

namespace {

// Residuals and keyframe Jacobians from the record's integration; false when its factor failed.
bool EvaluateFromRecord(const ImuIntegrationInfo& info, const Vector16d& begin_state,
                        const Vector16d& end_state, const Matrix15d& J_end, double* residuals,
                        double** jacobians) {
  if (!info.L_cholesky_succeeded) return false;
  if (residuals != nullptr) {
    // The end state comes from the caller, since info.end_state is only as recent as the last
    // integration.
    ComputeWhitenedResiduals(info.L_cholesky, info.predicted_end_state, end_state, residuals);
  }
  if (jacobians != nullptr) {
    ComputeImuStateJacobians(begin_state.head<4>(), end_state.head<4>(), info.phi, J_end,
                             info.L_cholesky, jacobians);
  }
  return true;
}

}  // namespace

// Decides from the record what is out of date, integrates and refactors as needed, then writes the
// requested outputs. A record must stay with one mode: after mode 1, a mode 2 call at the same
// values with zero g-sensitivity would find nothing changed and use 15 calibration columns where
// 24 are needed.
bool EvaluateImuErrorTerm(int mode, const engine_data::ImuMeasurementVector& imu_measurements,
                          const imu_integrator::ImuIntegrator& integrator,
                          ImuIntegrationInfo* stored_imu_integration_info,
                          const double* const* parameters, double* residuals,
                          double** jacobians) {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(stored_imu_integration_info);
  ImuIntegrationInfo& info = *stored_imu_integration_info;
  // Checked before the parameters are read, because the mode decides whether blocks 4 and 5 exist.
  if (mode != kImuStatesOnly && mode != kImuWithIntrinsics &&
      mode != kImuWithIntrinsicsAndGSensitivity) {
    return false;
  }
  Vector16d begin_state, end_state;
  GetBeginAndEndStates(parameters, &begin_state, &end_state);
  Vector16d intrinsics = Vector16d::Zero();
  Eigen::Matrix3d g_sensitivity = Eigen::Matrix3d::Zero();
  if (mode != kImuStatesOnly) GetImuIntrinsicsState(parameters, &intrinsics);
  if (mode == kImuWithIntrinsicsAndGSensitivity) {
    CHECK_NOTNULL(parameters[5]);
    g_sensitivity = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(parameters[5]);
  }

  // The comparison is exact, so even the smallest step integrates again. A fresh record holds a
  // zero begin state, which no valid quaternion can match, so the first call integrates too.
  bool reintegrate = begin_state != info.begin_state;
  // The squared distance is summed over all 16 elements: moving one velocity component by 0.003
  // gives 9e-6 and keeps the factor, 0.004 gives 1.6e-5 and renews it. Calibration changes are
  // measured separately, not added to this sum.
  bool refactor = (begin_state - info.begin_state).squaredNorm() >
                      ImuIntegrationInfo::kRefactorThreshold ||
                  !info.L_cholesky_initialized;
  if (mode != kImuStatesOnly) {
    reintegrate = reintegrate || intrinsics != info.imu_intrinsics;
    refactor = refactor || (intrinsics - info.imu_intrinsics).squaredNorm() >
                               ImuIntegrationInfo::kRefactorThreshold;
  }
  if (mode == kImuWithIntrinsicsAndGSensitivity) {
    reintegrate = reintegrate || g_sensitivity != info.g_sensitivity;
    refactor = refactor || (g_sensitivity - info.g_sensitivity).squaredNorm() >
                               ImuIntegrationInfo::kRefactorThreshold;
  }

  if (reintegrate) {
    info.imu_intrinsics = intrinsics;
    info.g_sensitivity = g_sensitivity;
    Matrix15d phi = Matrix15d::Identity(), Q = Matrix15d::Zero();
    Vector16d predicted;
    Eigen::MatrixXd J_calibration;
    bool integrated = false;
    if (mode == kImuStatesOnly) {
      // The noise only feeds a new factor.
      integrated = integrator.IntegrateWithAccumulation(begin_state, imu_measurements, &predicted,
                                                        &phi, refactor ? &Q : nullptr);
    } else if (mode == kImuWithIntrinsics) {
      integrated = IntegrateExtended<imu_integrator::kIntrinsicStateSize,
                                     imu_integrator::kIntrinsicErrorStateSize>(
          integrator, imu_measurements, begin_state, intrinsics, g_sensitivity, &phi, &Q,
          &predicted, &J_calibration);
    } else {
      integrated = IntegrateExtended<imu_integrator::kGSensitivityStateSize,
                                     imu_integrator::kGSensitivityErrorStateSize>(
          integrator, imu_measurements, begin_state, intrinsics, g_sensitivity, &phi, &Q,
          &predicted, &J_calibration);
    }
    if (!integrated) {
      // The record must not claim the values it could not compute.
      info.begin_state.setZero();
      // With the begin state zeroed, the next call integrates again although the calibration was
      // already stored; clearing this flag makes it factorise too.
      info.L_cholesky_initialized = false;
      return false;
    }
    const Eigen::Vector4d q_e = geometry_toolbox::QuaternionMultiplication(
        end_state.head<4>(), geometry_toolbox::QuaternionInverse(predicted.head<4>()));
    // Turning q_end by a small angle changes 2 vec(q_e) by (w I + [v x]) times that angle; turning
    // the prediction changes it by -(w I - [v x]) times the angle. So N belongs to the end state
    // and M to everything that acts through the prediction.
    const Eigen::Matrix3d M = RotationErrorM(q_e, false);
    const Eigen::Matrix3d N = RotationErrorM(q_e, true);
    phi.topRows<3>() = (M * phi.topRows<3>()).eval();
    if (refactor) {
      // Rows take M and columns M^T. Both are needed to keep Q symmetric and to express the noise
      // in the coordinates of the residual it whitens.
      Q.topRows<3>() = (M * Q.topRows<3>()).eval();
      Q.leftCols<3>() = (Q.leftCols<3>() * M.transpose()).eval();
    }
    Matrix15d J_end = Matrix15d::Identity();
    J_end.topLeftCorner<3, 3>() = N;
    if (mode != kImuStatesOnly) {
      J_calibration.topRows(3) = (M * J_calibration.topRows(3)).eval();
      info.J_calibration = J_calibration;
    }
    info.phi = phi;
    info.J_end = J_end;
    info.predicted_end_state = predicted;
    info.end_state = end_state;
    info.begin_state = begin_state;
    // The record is already filled, so after a failed factorisation a call with the same inputs
    // returns false without integrating again. When refactor is not set, the earlier factor
    // whitens the new prediction.
    if (refactor) {
      if (!Refactor(Q, &info)) return false;
    }
  }
  if (!EvaluateFromRecord(info, begin_state, end_state, info.J_end, residuals, jacobians)) {
    return false;
  }
  if (jacobians != nullptr) {
    const Eigen::Vector4d gyro_q_accel = intrinsics.segment<4>(12);
    if (mode == kImuWithIntrinsics) {
      ComputeImuIntrinsicsJacobian(gyro_q_accel, info.J_calibration, info.L_cholesky, jacobians);
    } else if (mode == kImuWithIntrinsicsAndGSensitivity) {
      ComputeImuIntrinsicsAndGSensitivityJacobians(gyro_q_accel, info.J_calibration,
                                                   info.L_cholesky, jacobians);
    }
  }
  return true;
}

// Takes the transition and noise as given, so a new begin state costs one state integration, a
// change of frame and a factorisation. No threshold applies: the noise is rotated and factorised
// anew at each change.
bool EvaluatePreIntegratedImuErrorTerm(const engine_data::ImuMeasurementVector& imu_measurements,
                                       const imu_integrator::ImuIntegrator& integrator,
                                       const Matrix15d& phi, const Matrix15d& gqgt,
                                       ImuIntegrationInfo* stored_imu_integration_info,
                                       const double* const* parameters, double* residuals,
                                       double** jacobians) {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(stored_imu_integration_info);
  ImuIntegrationInfo& info = *stored_imu_integration_info;
  Vector16d begin_state, end_state;
  GetBeginAndEndStates(parameters, &begin_state, &end_state);
  if ((begin_state - info.begin_state).squaredNorm() > 0.0 || !info.L_cholesky_initialized) {
    imu_integrator::StateVector predicted;
    integrator.IntegrateMeasurements(begin_state, imu_measurements, &predicted);
    // The pre-integration ran in the begin IMU frame; velocity and position live in G.
    const Eigen::Matrix3d R =
        geometry_toolbox::QuaternionToRotationMatrix(begin_state.head<4>()).transpose();
    Matrix15d phi_G = phi;
    // R takes vectors from the begin IMU frame to G. Velocity (row 6) and position (row 12) errors
    // are turned where they stem from the rotation (0) or the biases (3, 9). Columns 6 and 12
    // stay: a multiple of the identity, such as elapsed time in position by velocity, reads the
    // same in either frame.
    for (int row : {6, 12}) {
      for (int col : {0, 3, 9}) {
        phi_G.block<3, 3>(row, col) = R * phi.block<3, 3>(row, col);
      }
    }
    Matrix15d Q = gqgt;
    // With T = diag(I, I, R, I, R) these two loops form T Q T^T: blocks among velocity and
    // position are turned on both sides, their cross blocks with rotation or bias once.
    for (int row : {6, 12}) Q.middleRows<3>(row) = (R * Q.middleRows<3>(row)).eval();
    for (int col : {6, 12}) Q.middleCols<3>(col) = (Q.middleCols<3>(col) * R.transpose()).eval();
    info.phi = phi_G;
    // Neither M nor N is applied on this path; the rotation derivative is exact where q_e is the
    // identity.
    info.J_end = Matrix15d::Identity();
    info.predicted_end_state = predicted;
    info.end_state = end_state;
    info.begin_state = begin_state;
    if (!Refactor(Q, &info)) return false;
  }
  return EvaluateFromRecord(info, begin_state, end_state, Matrix15d::Identity(), residuals,
                            jacobians);
}

}  // namespace bundle_error_terms
