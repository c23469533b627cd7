#ifndef PERCEPTION_IMU_PROCESSING_IMU_INTEGRATOR_IMU_INTEGRATOR_H_
#define PERCEPTION_IMU_PROCESSING_IMU_INTEGRATOR_IMU_INTEGRATOR_H_

// The inertial model of the engine: propagates orientation, velocity, position and the two biases
// between IMU samples, with the error-state transition and discrete process noise when asked.
//
//   imu_integrator::ImuIntegratorParameters params;
//   params.closed_form_quaternion_integration = true;
//   params.closed_form_state_integration = true;
//   params.gyro_noise_sigma = ...;   // all four sigmas must be set
//   params.gravity = Eigen::Vector3d(0, 0, -9.81);
//   imu_integrator::ImuIntegrator integrator(params);
//   integrator.IntegrateWithTransition(x, m, &x_next, &phi, &q_d, dt);
//
// State x (16): q (JPL [x, y, z, w], C(q) maps global vectors into the IMU frame, w >= 0), b_g,
// v (global), b_a, p (global). Error state (15): [dtheta, db_g, dv, db_a, dp] with
// q = dq (x) q_hat, dq = [dtheta / 2, 1].
// Interval measurement m (12): [w0, a0, w1, a1], already bias-corrected by the caller; rate and
// specific force are linear in time over the interval.
//
// Two schemes: closed form (rotation by the exponential of the mean rate, velocity and position
// by Simpson's rule, closed-form transition, trapezoid noise) and fourth-order Runge-Kutta of
// state, covariance and transition together. Two switches of the parameters choose them.
//
// States that also carry the IMU's intrinsics (32 elements: + scale, misalignment, gyro_q_accel;
// 41: + gyroscope g-sensitivity) integrate with IntegrateWithIntrinsics and the intrinsic form of
// IntegrateWithAccumulation; their intrinsic matrices come from the state.

#include <string>
#include <vector>

#include <Eigen/Core>

#include "base/audited_config/config_variable.h"
#include "base/engine_data/imu_measurement.h"

namespace imu_integrator {

struct ImuIntegratorParameters {
  audited_config::ConfigVariable<bool> closed_form_quaternion_integration;
  audited_config::ConfigVariable<bool> closed_form_state_integration;
  audited_config::ConfigVariable<double> gyro_noise_sigma;
  audited_config::ConfigVariable<double> gyro_bias_sigma;
  audited_config::ConfigVariable<double> accel_noise_sigma;
  audited_config::ConfigVariable<double> accel_bias_sigma;
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
};

constexpr int kStateSize = 16;
constexpr int kErrorStateSize = 15;
// Extended states with the IMU's intrinsics.
constexpr int kIntrinsicStateSize = 32;
constexpr int kIntrinsicErrorStateSize = 30;
constexpr int kGSensitivityStateSize = 41;
constexpr int kGSensitivityErrorStateSize = 39;

// Positions in the state vector.
constexpr int kStateQ = 0, kStateBg = 4, kStateV = 7, kStateBa = 10, kStateP = 13;
constexpr int kStateGyroScale = 16, kStateGyroMisalignment = 19, kStateAccelScale = 22,
              kStateAccelMisalignment = 25, kStateGyroQAccel = 28, kStateGSensitivity = 32;
// Positions in the error state.
constexpr int kErrorQ = 0, kErrorBg = 3, kErrorV = 6, kErrorBa = 9, kErrorP = 12;
constexpr int kErrorGyroScale = 15, kErrorGyroMisalignment = 18, kErrorAccelScale = 21,
              kErrorAccelMisalignment = 24, kErrorGyroQAccel = 27, kErrorGSensitivity = 30;

using StateVector = Eigen::Matrix<double, kStateSize, 1>;
using MeasurementVector = Eigen::Matrix<double, 12, 1>;
using ErrorStateMatrix = Eigen::Matrix<double, kErrorStateSize, kErrorStateSize>;
using ImuMeasurementVector = engine_data::ImuMeasurementVector;

template <int N>
using ExtendedState = Eigen::Matrix<double, N, 1>;
template <int E>
using ExtendedMatrix = Eigen::Matrix<double, E, E>;

struct BlockEntry {
  std::string name;
  int state_start = 0;
  int state_size = 0;
  int error_start = 0;
  int error_size = 0;
};

class ImuIntegrator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // Reads every sigma (all four must be set); T_g and T_a are the identity.
  explicit ImuIntegrator(const ImuIntegratorParameters& parameters);
  ImuIntegrator(const ImuIntegratorParameters& parameters, const Eigen::Matrix3d& T_g,
                const Eigen::Matrix3d& T_a);

  void SetIntrinsicMatrices(const Eigen::Matrix3d& T_g, const Eigen::Matrix3d& T_a);
  // 5, 7, 10 or 13 block names. A name without an internal block gets the IO index -1.
  void SetIoVariableOrder(const std::vector<std::string>& variable_order_IO);

  const std::vector<BlockEntry>& variable_order() const { return variable_order_; }
  const std::vector<BlockEntry>& variable_order_IO() const { return variable_order_IO_; }
  const std::vector<int>& io_indices() const { return io_indices_; }
  const ImuIntegratorParameters& parameters() const { return parameters_; }
  const Eigen::Matrix3d& T_g() const { return T_g_; }
  const Eigen::Matrix3d& T_a() const { return T_a_; }

  // rates = [w_start, w_end]. False for dt <= 0 (logged; output untouched).
  bool IntegrateQuaternion(const Eigen::Vector4d& q, const Eigen::Matrix<double, 6, 1>& rates,
                           Eigen::Vector4d* q_out, double dt) const;
  // dt == 0 copies the state. dt < 0 is refused (logged; the output is the input).
  void IntegrateState(const StateVector& x, const MeasurementVector& m, StateVector* next_state,
                      double dt) const;
  // True on success; dt < 0 is refused with output = input, phi = I, gqgt = 0, and false.
  // Without gqgt only the transition.
  bool IntegrateWithTransition(const StateVector& x, const MeasurementVector& m,
                               StateVector* next_state, ErrorStateMatrix* phi,
                               ErrorStateMatrix* gqgt, double dt) const;
  // Over consecutive samples (at least two, strictly increasing times), each corrected as
  // T (sample - the state's bias), as IntegrateWithAccumulation does.
  void IntegrateMeasurements(const StateVector& x, const ImuMeasurementVector& samples,
                             StateVector* next_state) const;
  // x is the state at the last sample's time; the output is the state at the first one's.
  void IntegrateMeasurementsBackward(const StateVector& x, const ImuMeasurementVector& samples,
                                     StateVector* prev_state) const;
  // Samples corrected by T_g, T_a and x0's biases; phi_accum and gqgt_accum accumulate onto what
  // the caller passes (identity and zero to start). Without gqgt_accum only the transition.
  bool IntegrateWithAccumulation(const StateVector& x0, const ImuMeasurementVector& samples,
                                 StateVector* next_state, ErrorStateMatrix* phi_accum,
                                 ErrorStateMatrix* gqgt_accum) const;
  // From the identity pose with zero velocity; gravity must be exactly zero.
  bool PreIntegrate(const Eigen::Vector3d& gyro_bias, const Eigen::Vector3d& accel_bias,
                    const ImuMeasurementVector& samples, StateVector* next_state,
                    ErrorStateMatrix* phi_accum, ErrorStateMatrix* gqgt_accum) const;

  // N = 32 or 41 (E = 30 or 39). m holds measurements corrected by the state's intrinsics.
  // False, nothing written, when the state's scale factors are implausible.
  template <int N, int E>
  bool IntegrateWithIntrinsics(const ExtendedState<N>& x, const MeasurementVector& m,
                               ExtendedState<N>* next_state, ExtendedMatrix<E>* phi,
                               ExtendedMatrix<E>* gqgt, double dt) const;
  template <int N, int E>
  bool IntegrateWithAccumulation(const ExtendedState<N>& x0, const ImuMeasurementVector& samples,
                                 ExtendedState<N>* next_state, ExtendedMatrix<E>* phi_accum,
                                 ExtendedMatrix<E>* gqgt_accum) const;

  // The closed-form step; exposed for the rolling-shutter integrator. Phi and Q_d only forward;
  // Q_d only with phi.
  void PropagateClosedForm(const StateVector& x, const MeasurementVector& m, bool forward,
                           double dt, StateVector* next_state, ErrorStateMatrix* phi = nullptr,
                           ErrorStateMatrix* gqgt = nullptr) const;
  // The Runge-Kutta step of the state alone.
  void RungeKuttaStateStep(const StateVector& x, const MeasurementVector& m, double dt,
                           StateVector* next_state) const;
  // The Runge-Kutta step of state, covariance (from zero) and transition (from identity).
  void RungeKuttaStep(const StateVector& x, const MeasurementVector& m, double dt,
                      StateVector* next_state, ErrorStateMatrix* phi,
                      ErrorStateMatrix* gqgt) const;

 private:
  void BuildVariableOrder();
  bool UseClosedFormState() const;

  ImuIntegratorParameters parameters_;
  double gyro_noise_variance_;
  double gyro_bias_variance_;
  double accel_noise_variance_;
  double accel_bias_variance_;
  Eigen::Vector3d gravity_;
  std::vector<BlockEntry> variable_order_;
  std::vector<BlockEntry> variable_order_IO_;
  std::vector<int> io_indices_;
  Eigen::Matrix3d T_g_;
  Eigen::Matrix3d T_a_;
};

// Omega(w) of q_dot = 1/2 Omega(w) q (JPL).
Eigen::Matrix4d OmegaMatrix(const Eigen::Vector3d& w);

}  // namespace imu_integrator

#endif  // PERCEPTION_IMU_PROCESSING_IMU_INTEGRATOR_IMU_INTEGRATOR_H_
