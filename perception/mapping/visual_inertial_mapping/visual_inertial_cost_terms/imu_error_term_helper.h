#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_IMU_ERROR_TERM_HELPER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_IMU_ERROR_TERM_HELPER_H_

// The evaluation shared by the IMU terms: the begin keyframe's state is propagated through the
// samples to the end keyframe's time, and the residual is the end state's difference from that
// prediction, whitened by the propagated noise:
//
//   r = L^-1 [2 vec(q_end (x) q_pred^-1), b_g, v, b_a, p (end minus predicted)],   Q' = L L^T.
//
// Parameter blocks: begin pose [I_q_G, G_p_I] (7), begin speed/bias [b_g, G_v_I, b_a] (9), end
// pose (7), end speed/bias (9); with the calibrating modes also the IMU intrinsics (16) and the
// g-sensitivity (9, row-major 3x3). Jacobians are row-major 15 x (block size); quaternion columns
// are 4 J P(q)^T as for every other term (jpl_quaternion_parameterization.h).
//
// Each term keeps an ImuIntegrationInfo: the integration is repeated only when the begin state
// (or the calibration) changed, and the noise is refactored only when it moved by more than
// kRefactorThreshold (squared distance). A term must not be evaluated by two threads at once.

#include <vector>

#include <Eigen/Core>

#include "base/engine_data/imu_measurement.h"

namespace imu_integrator {
class ImuIntegrator;
}  // namespace imu_integrator

namespace bundle_error_terms {

enum ImuErrorTermMode : int {
  kImuStatesOnly = 0,
  kImuWithIntrinsics = 1,
  kImuWithIntrinsicsAndGSensitivity = 2,
};

using Matrix15d = Eigen::Matrix<double, 15, 15>;
using Vector16d = Eigen::Matrix<double, 16, 1>;

struct ImuIntegrationInfo {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  static constexpr double kRefactorThreshold = 1e-5;

  Matrix15d phi = Matrix15d::Identity();  // begin -> predicted end, times T
  Matrix15d J_end = Matrix15d::Identity();
  Eigen::MatrixXd J_calibration;  // 15 x 15 (mode 1) or 15 x 24 (mode 2), times T
  Matrix15d L_cholesky = Matrix15d::Zero();
  bool L_cholesky_initialized = false;
  bool L_cholesky_succeeded = false;
  Vector16d predicted_end_state = Vector16d::Zero();
  Vector16d begin_state = Vector16d::Zero();
  Vector16d end_state = Vector16d::Zero();
  Vector16d imu_intrinsics = Vector16d::Zero();
  Eigen::Matrix3d g_sensitivity = Eigen::Matrix3d::Zero();
};

// The states from blocks 0-3. Fatal for a pose quaternion whose squared norm is not strictly
// within (0.9999, 1.0001). Zero velocity in both blocks is warned about once per process.
void GetBeginAndEndStates(const double* const* parameters, Vector16d* begin_state,
                          Vector16d* end_state);
// Block 4, with the same check on gyro_q_accel (elements 12-15).
void GetImuIntrinsicsState(const double* const* parameters, Vector16d* intrinsic_state);

void ComputeWhitenedResiduals(const Matrix15d& L_cholesky, const Vector16d& predicted_end_state,
                              const Vector16d& end_state, double* whitened_residuals);

// Whitened 15x16 Jacobians with respect to the begin and end states (state order).
void ComputeImuJacobians(const Eigen::Vector4d& q_begin, const Eigen::Vector4d& q_end,
                         const Matrix15d& phi, const Matrix15d& J_end,
                         const Matrix15d& L_cholesky, Eigen::Matrix<double, 15, 16>* J_begin,
                         Eigen::Matrix<double, 15, 16>* J_end_out);
// The four keyframe blocks, each only when its pointer is set.
void ComputeImuStateJacobians(const Eigen::Vector4d& q_begin, const Eigen::Vector4d& q_end,
                              const Matrix15d& phi, const Matrix15d& J_end,
                              const Matrix15d& L_cholesky, double** jacobians);
// Block 4 (mode 1); blocks 4 and 5 (mode 2), each written when requested.
void ComputeImuIntrinsicsJacobian(const Eigen::Vector4d& gyro_q_accel,
                                  const Eigen::MatrixXd& J_calibration,
                                  const Matrix15d& L_cholesky, double** jacobians);
void ComputeImuIntrinsicsAndGSensitivityJacobians(const Eigen::Vector4d& gyro_q_accel,
                                                  const Eigen::MatrixXd& J_calibration,
                                                  const Matrix15d& L_cholesky,
                                                  double** jacobians);

// False when the integration fails, the mode is unknown, or the noise factor in use failed
// (logged at error level when factorised).
bool EvaluateImuErrorTerm(int mode, const engine_data::ImuMeasurementVector& imu_measurements,
                          const imu_integrator::ImuIntegrator& integrator,
                          ImuIntegrationInfo* stored_imu_integration_info,
                          const double* const* parameters, double* residuals,
                          double** jacobians);
// phi and gqgt pre-integrated in the begin IMU frame (ImuIntegrator::PreIntegrate); only the
// state is re-integrated when the begin state changes.
bool EvaluatePreIntegratedImuErrorTerm(const engine_data::ImuMeasurementVector& imu_measurements,
                                       const imu_integrator::ImuIntegrator& integrator,
                                       const Matrix15d& phi, const Matrix15d& gqgt,
                                       ImuIntegrationInfo* stored_imu_integration_info,
                                       const double* const* parameters, double* residuals,
                                       double** jacobians);

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_IMU_ERROR_TERM_HELPER_H_
