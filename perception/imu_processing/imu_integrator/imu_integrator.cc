/*
 * Propagates orientation, velocity and position from gyroscope and accelerometer samples, with the
 * error-state transition and noise matrices on request. A step takes the corrected rate and
 * specific force at both ends of an interval and advances by Simpson-rule closed forms
 * (PropagateClosedForm) or by a fourth-order Runge-Kutta step (RungeKutta with StageDerivative).
 * The multi-sample methods correct the samples with the biases of the starting state, chain the
 * steps and, where asked, fold each transition into the caller's accumulators. States that carry
 * the intrinsics take their matrices from the state itself and use Runge-Kutta throughout.
 */
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

#include <cmath>

#include "base/engine_data/imu_model_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace imu_integrator {

using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::SkewSymmetricMatrix;

namespace {

constexpr double kSmallRate = 0.001;  // rad/s: below it the first-order rotation update

// Runge-Kutta tableau shared by every Runge-Kutta step.
constexpr double kStageOffset[3] = {0.5, 0.5, 1.0};
// The weights sum to 1, so a constant derivative is integrated exactly. There is one offset fewer
// than weights because the first stage sits at the start of the interval.
constexpr double kStageWeight[4] = {1.0 / 6.0, 1.0 / 3.0, 1.0 / 3.0, 1.0 / 6.0};

// Negated when w < 0, then unit length; a zero quaternion stays zero.
template <typename Derived>
void NormalizeQuaternion(Eigen::MatrixBase<Derived>* q) {
  // q and -q are the same rotation; fixing the sign of the scalar part, stored last, gives each
  // rotation one form.
  if ((*q)(3) < 0.0) *q = -*q;
  const double n = q->norm();
  if (n > 0.0) *q /= n;
}

// Rotation matrix R = C(q)^T of a state's orientation.
Eigen::Matrix3d GlobalFromImu(const Eigen::Vector4d& q) {
  return QuaternionToRotationMatrix(q).transpose();
}

void LogNonPositiveInterval() { LOG(ERROR) << "IMU Integration interval should be larger than 0."; }

// The derivative of U(s, m) u with respect to (s_x, s_y, s_z, m_0, m_1, m_2).
Eigen::Matrix<double, 3, 6> ScaleMisalignmentJacobian(const Eigen::Vector3d& u) {
  // U is upper triangular: s on the diagonal, m_0 at (0, 1), m_1 at (0, 2) and m_2 at (1, 2). For
  // u = (1, 2, 3) the first row of J is (1, 0, 0, 2, 3, 0).
  Eigen::Matrix<double, 3, 6> J = Eigen::Matrix<double, 3, 6>::Zero();
  J(0, 0) = u.x();
  J(0, 3) = u.y();
  J(0, 4) = u.z();
  J(1, 1) = u.y();
  J(1, 5) = u.z();
  J(2, 2) = u.z();
  return J;
}

// The derivative of Gamma u with respect to Gamma's entries, row by row.
Eigen::Matrix<double, 3, 9> GSensitivityJacobian(const Eigen::Vector3d& u) {
  Eigen::Matrix<double, 3, 9> K = Eigen::Matrix<double, 3, 9>::Zero();
  // Row r of Gamma owns columns 3r to 3r + 2, the same order in which IntrinsicsOf reads Gamma
  // from the state.
  for (int r = 0; r < 3; ++r) K.block<1, 3>(r, 3 * r) = u.transpose();
  return K;
}

// What a Runge-Kutta derivative needs besides the stage values.
struct Model {
  // T_g and T_a turn bias-corrected readings into the rate and specific force that are integrated.
  // For states with intrinsics, T_a also includes the rotation C_gyro_q_accel.
  Eigen::Matrix3d T_g;
  Eigen::Matrix3d T_a;
  // Zero and identity stand for a state without these terms, so formulas that use them need no
  // separate case.
  Eigen::Matrix3d gamma = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d C_gyro_q_accel = Eigen::Matrix3d::Identity();
  bool intrinsics = false;
  bool g_sensitivity = false;
  // The variances and gravity have no defaults and must be filled before a Runge-Kutta step, as
  // ModelOf does.
  double gyro_noise_variance;
  double gyro_bias_variance;
  double accel_noise_variance;
  double accel_bias_variance;
  Eigen::Vector3d gravity;
};

// Evaluates the model at one stage and returns increments, not rates: each output is already
// multiplied by dt, so RungeKutta only applies offsets and weights. dP and dPhi are left unwritten
// when with_covariance is false.
template <int N, int E>
void StageDerivative(const Model& model, const ExtendedState<N>& y, const ExtendedMatrix<E>& P,
                     const ExtendedMatrix<E>& Phi, const Eigen::Vector3d& w,
                     const Eigen::Vector3d& a, double dt, bool with_covariance,
                     ExtendedState<N>* dy, ExtendedMatrix<E>* dP, ExtendedMatrix<E>* dPhi) {
  const Eigen::Vector4d q = y.template segment<4>(kStateQ);
  const Eigen::Matrix3d R = GlobalFromImu(q);
  // Entries not set below, the biases and intrinsics, keep a zero derivative and so stay constant
  // over the step.
  dy->setZero();
  dy->template segment<4>(kStateQ) = 0.5 * OmegaMatrix(w) * q;
  dy->template segment<3>(kStateV) = R * a + model.gravity;
  dy->template segment<3>(kStateP) = y.template segment<3>(kStateV);
  *dy *= dt;
  if (!with_covariance) return;

  // F is the error dynamics linearized at this stage's state, rate and force, so it is rebuilt for
  // each of the four stages.
  ExtendedMatrix<E> F = ExtendedMatrix<E>::Zero();
  F.template block<3, 3>(kErrorQ, kErrorQ) = -SkewSymmetricMatrix(w);
  F.template block<3, 3>(kErrorQ, kErrorBg) = -model.T_g;
  // An orientation error tilts the specific force, which is how it reaches velocity and, through
  // the identity block below, position.
  F.template block<3, 3>(kErrorV, kErrorQ) = -R * SkewSymmetricMatrix(a);
  F.template block<3, 3>(kErrorV, kErrorBa) = -R * model.T_a;
  F.template block<3, 3>(kErrorP, kErrorV).setIdentity();
  if constexpr (E > kErrorStateSize) {
    // The rotation C is applied last in T_a, so C^T takes the force back to the axes in which
    // scale and misalignment act.
    const Eigen::Vector3d a_tilde = model.C_gyro_q_accel.transpose() * a;
    F.template block<3, 6>(kErrorQ, kErrorGyroScale) = -model.T_g * ScaleMisalignmentJacobian(w);
    F.template block<3, 6>(kErrorV, kErrorAccelScale) =
        -R * model.T_a * ScaleMisalignmentJacobian(a_tilde);
    F.template block<3, 3>(kErrorV, kErrorGyroQAccel) = R * SkewSymmetricMatrix(a);
    if (model.g_sensitivity) {
      // The rate depends on the acceleration through Gamma.
      const Eigen::Matrix3d TgG = model.T_g * model.gamma;
      F.template block<3, 3>(kErrorQ, kErrorBa) = TgG * model.T_a;
      // R^T cancels the R in the velocity block and leaves the change of the force itself, which
      // reaches the rate through -T_g Gamma. It reads velocity blocks filled above, so it must
      // come after them.
      F.template block<3, 9>(kErrorQ, kErrorAccelScale) =
          -TgG * R.transpose() * F.template block<3, 9>(kErrorV, kErrorAccelScale);
      F.template block<3, 9>(kErrorQ, kErrorGSensitivity) = -model.T_g * GSensitivityJacobian(a);
    }
  }
  // Measurement noise passes through the same matrices as the measurements. Position has no noise
  // block of its own and gains uncertainty only from velocity through F.
  ExtendedMatrix<E> GQG = ExtendedMatrix<E>::Zero();
  const Eigen::Matrix3d RTa = R * model.T_a;
  GQG.template block<3, 3>(kErrorQ, kErrorQ) =
      model.gyro_noise_variance * model.T_g * model.T_g.transpose();
  GQG.template block<3, 3>(kErrorBg, kErrorBg).diagonal().setConstant(model.gyro_bias_variance);
  GQG.template block<3, 3>(kErrorV, kErrorV) = model.accel_noise_variance * RTa * RTa.transpose();
  GQG.template block<3, 3>(kErrorBa, kErrorBa).diagonal().setConstant(model.accel_bias_variance);
  *dP = (F * P + P * F.transpose() + GQG) * dt;
  *dPhi = (F * Phi) * dt;
}

// Quaternion blocks of a state: the orientation, and gyro_q_accel in the extended states.
template <int N>
void NormalizeStageQuaternions(ExtendedState<N>* y) {
  // Unlike NormalizeQuaternion, this never flips the sign. The increment is linear in q, so a
  // flipped stage would enter the weighted sum with the opposite sign and cancel the others.
  auto q = y->template segment<4>(kStateQ);
  const double n = q.norm();
  if (n > 0.0) q /= n;
  if constexpr (N > kStateSize) {
    auto r = y->template segment<4>(kStateGyroQAccel);
    const double nr = r.norm();
    if (nr > 0.0) r /= nr;
  }
}

// One Runge-Kutta step over [0, dt] with rate and specific force linear between m's ends.
template <int N, int E>
void RungeKutta(const Model& model, const ExtendedState<N>& x, const MeasurementVector& m,
                double dt, bool with_covariance, ExtendedState<N>* y_out, ExtendedMatrix<E>* phi,
                ExtendedMatrix<E>* gqgt) {
  const Eigen::Vector3d w0 = m.segment<3>(0), a0 = m.segment<3>(3);
  const Eigen::Vector3d w1 = m.segment<3>(6), a1 = m.segment<3>(9);
  ExtendedState<N> y = x;
  ExtendedMatrix<E> P, Phi;
  if (with_covariance) {
    P.setZero();
    Phi.setIdentity();
  }
  ExtendedState<N> ky[4];
  ExtendedMatrix<E> kP[4], kPhi[4];
  double tau = 0.0;
  for (int stage = 0; stage < 4; ++stage) {
    ExtendedState<N> ys = x;
    ExtendedMatrix<E> Ps, Phis;
    if (stage > 0) {
      const double c = kStageOffset[stage - 1];
      // Each stage starts again from x and moves by a fraction of the previous stage's increment;
      // the increments do not pile up from stage to stage.
      ys = x + c * ky[stage - 1];
      NormalizeStageQuaternions<N>(&ys);
      if (with_covariance) {
        Ps = P + c * kP[stage - 1];
        Phis = Phi + c * kPhi[stage - 1];
      }
      tau = c;
    } else if (with_covariance) {
      Ps = P;
      Phis = Phi;
    }
    // tau is the fraction of the interval already passed: 0, 0.5, 0.5 and 1 over the four stages.
    const Eigen::Vector3d w = w0 + (w1 - w0) * tau;
    const Eigen::Vector3d a = a0 + (a1 - a0) * tau;
    StageDerivative<N, E>(model, ys, Ps, Phis, w, a, dt, with_covariance, &ky[stage], &kP[stage],
                          &kPhi[stage]);
  }
  // The sum is not normalized here; the callers normalize the orientation before they hand it on.
  for (int stage = 0; stage < 4; ++stage) y += kStageWeight[stage] * ky[stage];
  *y_out = y;
  // The matrix outputs are null in a state-only step, so this return has to come before they are
  // touched.
  if (!with_covariance) return;
  gqgt->setZero();
  phi->setIdentity();
  for (int stage = 0; stage < 4; ++stage) {
    *gqgt += kStageWeight[stage] * kP[stage];
    *phi += kStageWeight[stage] * kPhi[stage];
  }
}

}  // namespace

// Rate matrix for a quaternion with its scalar part last: q' = 0.5 * OmegaMatrix(w) * q. The upper
// left 3x3 block is minus the cross-product matrix of w.
Eigen::Matrix4d OmegaMatrix(const Eigen::Vector3d& w) {
  Eigen::Matrix4d O;
  O << 0, w.z(), -w.y(), w.x(),  //
      -w.z(), 0, w.x(), w.y(),   //
      w.y(), -w.x(), 0, w.z(),   //
      -w.x(), -w.y(), -w.z(), 0;
  return O;
}

ImuIntegrator::ImuIntegrator(const ImuIntegratorParameters& parameters)
    : ImuIntegrator(parameters, Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity()) {}

// The sigmas are squared once here because the noise formulas need variances. T_g and T_a serve
// the plain states; states with intrinsics replace them with matrices built from the state.
ImuIntegrator::ImuIntegrator(const ImuIntegratorParameters& parameters,
                             const Eigen::Matrix3d& T_g, const Eigen::Matrix3d& T_a)
    : parameters_(parameters),
      gyro_noise_variance_(parameters.gyro_noise_sigma.value() * parameters.gyro_noise_sigma.value()),
      gyro_bias_variance_(parameters.gyro_bias_sigma.value() * parameters.gyro_bias_sigma.value()),
      accel_noise_variance_(parameters.accel_noise_sigma.value() *
                            parameters.accel_noise_sigma.value()),
      accel_bias_variance_(parameters.accel_bias_sigma.value() *
                           parameters.accel_bias_sigma.value()),
      gravity_(parameters.gravity),
      T_g_(T_g),
      T_a_(T_a) {
  BuildVariableOrder();
}

void ImuIntegrator::SetIntrinsicMatrices(const Eigen::Matrix3d& T_g, const Eigen::Matrix3d& T_a) {
  T_g_ = T_g;
  T_a_ = T_a;
}

void ImuIntegrator::BuildVariableOrder() {
  // Each entry holds the name, then offset and size in the state, then offset and size in the
  // error state. A quaternion takes four numbers in the first but three in the second.
  variable_order_ = {{"q", kStateQ, 4, kErrorQ, 3},
                     {"b_g", kStateBg, 3, kErrorBg, 3},
                     {"v", kStateV, 3, kErrorV, 3},
                     {"b_a", kStateBa, 3, kErrorBa, 3},
                     {"p", kStateP, 3, kErrorP, 3}};
}

void ImuIntegrator::SetIoVariableOrder(const std::vector<std::string>& variable_order_IO) {
  CHECK(variable_order_IO.size() == 5 || variable_order_IO.size() == 7 ||
        variable_order_IO.size() == 10 || variable_order_IO.size() == 13);
  // Cleared first, so a repeated call replaces the order instead of extending it.
  variable_order_IO_.clear();
  io_indices_.clear();
  int state_start = 0, error_start = 0;
  for (const std::string& name : variable_order_IO) {
    BlockEntry entry;
    entry.name = name;
    entry.state_start = state_start;
    // Offsets run in the caller's order: for q, p, v the state blocks start at 0, 4, 7 and the
    // error blocks at 0, 3, 6.
    entry.state_size = name == "q" || name == "gyro_q_accel" ? 4 : 3;
    entry.error_start = error_start;
    entry.error_size = 3;
    state_start += entry.state_size;
    error_start += entry.error_size;
    variable_order_IO_.push_back(entry);
    // A name that variable_order_ does not hold keeps -1. The others get their offset in the error
    // state, not in the state vector.
    int index = -1;
    for (const BlockEntry& internal : variable_order_) {
      if (internal.name == name) index = internal.error_start;
    }
    io_indices_.push_back(index);
  }
}

bool ImuIntegrator::UseClosedFormState() const {
  // Both flags are needed; with either one off, the state-only forward methods fall back to
  // Runge-Kutta.
  return parameters_.closed_form_quaternion_integration.value() &&
         parameters_.closed_form_state_integration.value();
}

// `rates` holds the rate at the start of the interval and then at its end. Returns false and
// leaves q_out unwritten when dt is not positive, so callers must rule that out before using the
// result.
bool ImuIntegrator::IntegrateQuaternion(const Eigen::Vector4d& q,
                                        const Eigen::Matrix<double, 6, 1>& rates,
                                        Eigen::Vector4d* q_out, double dt) const {
  CHECK_NOTNULL(q_out);
  if (dt <= 0.0) {
    LogNonPositiveInterval();
    return false;
  }
  const Eigen::Vector3d w_start = rates.head<3>(), w_end = rates.tail<3>();
  Eigen::Vector4d result;
  if (parameters_.closed_form_quaternion_integration.value()) {
    // The closed form treats the rate as constant at the mean of both ends, while the Runge-Kutta
    // branch follows its linear change.
    const Eigen::Vector3d w = 0.5 * (w_start + w_end);
    const double norm = w.norm();
    // Avoids dividing by a vanishing norm. At 0.0009 rad/s and dt = 0.01 the half angle is 4.5e-6,
    // so the dropped second-order term is about 1e-11.
    if (norm < kSmallRate) {
      result = (Eigen::Matrix4d::Identity() + 0.5 * dt * OmegaMatrix(w)) * q;
    } else {
      // The quaternion of a turn by norm * dt uses half that angle: w = (0, 0, 1) and dt = 0.1
      // give dq of about (0, 0, 0.04998, 0.99875).
      const double half = 0.5 * norm * dt;
      Eigen::Vector4d dq;
      dq.head<3>() = w / norm * std::sin(half);
      dq(3) = std::cos(half);
      result = geometry_toolbox::QuaternionLeftMultiplicationMatrix(dq) * q;
    }
  } else {
    Eigen::Vector4d k[4];
    double tau = 0.0;
    for (int stage = 0; stage < 4; ++stage) {
      Eigen::Vector4d qs = q;
      if (stage > 0) {
        tau = kStageOffset[stage - 1];
        // k already contains dt, so the offset alone scales it. The stage value is brought to unit
        // length without changing its sign, as in NormalizeStageQuaternions.
        qs = q + tau * k[stage - 1];
        const double n = qs.norm();
        if (n > 0.0) qs /= n;
      }
      const Eigen::Vector3d w = w_start + (w_end - w_start) * tau;
      k[stage] = dt * 0.5 * OmegaMatrix(w) * qs;
    }
    result = q;
    for (int stage = 0; stage < 4; ++stage) result += kStageWeight[stage] * k[stage];
  }
  NormalizeQuaternion(&result);
  *q_out = result;
  return true;
}

void ImuIntegrator::PropagateClosedForm(const StateVector& x, const MeasurementVector& m,
                                        bool forward, double dt, StateVector* next_state,
                                        ErrorStateMatrix* phi, ErrorStateMatrix* gqgt) const {
  // The transition with phi; the noise too with gqgt.
  const bool with_transition = phi != nullptr;
  // Noise needs the transition, so a gqgt passed without phi is left unwritten.
  const bool with_noise = with_transition && gqgt != nullptr;
  if (with_transition) {
    CHECK(forward) << "Cannot perform covariance propagation for backward propagation.";
  }
  // A zero interval changes nothing; a negative one is refused (the rotation step would not
  // write its output).
  if (dt <= 0.0) {
    if (dt < 0.0) LogNonPositiveInterval();
    *next_state = x;
    if (with_transition) phi->setIdentity();
    if (with_noise) gqgt->setZero();
    return;
  }
  const double sign = forward ? 1.0 : -1.0;
  // m holds rate and force at the end where x lies, then rate and force at the other end. For a
  // backward step the caller therefore passes the later sample first.
  const Eigen::Vector3d w0 = m.segment<3>(0), a0 = m.segment<3>(3);
  const Eigen::Vector3d w1 = m.segment<3>(6), a1 = m.segment<3>(9);
  // Linear interpolation at a quarter and at half of the interval: ends 0 and 4 give 1 and 2.
  const Eigen::Vector3d w_q = 0.75 * w0 + 0.25 * w1, w_h = 0.5 * w0 + 0.5 * w1;
  const Eigen::Vector3d a_q = 0.75 * a0 + 0.25 * a1, a_h = 0.5 * a0 + 0.5 * a1;
  // Negated rates over a positive dt undo the rotation, so the backward step can share the same
  // quaternion code.
  auto rates = [sign](const Eigen::Vector3d& s, const Eigen::Vector3d& e) {
    Eigen::Matrix<double, 6, 1> r;
    r << sign * s, sign * e;
    return r;
  };
  const Eigen::Vector4d q0 = x.segment<4>(kStateQ);
  Eigen::Vector4d q_q, q_h, q1;
  // The quarter and half orientations both start from q0; the end is reached from the half point.
  // dt is positive here, so each call writes its output.
  IntegrateQuaternion(q0, rates(w0, w_q), &q_q, dt / 4);
  IntegrateQuaternion(q0, rates(w0, w_h), &q_h, dt / 2);
  IntegrateQuaternion(q_h, rates(w_h, w1), &q1, dt / 2);
  const Eigen::Matrix3d R0 = GlobalFromImu(q0), Rq = GlobalFromImu(q_q), Rh = GlobalFromImu(q_h),
                        R1 = GlobalFromImu(q1);
  const Eigen::Vector3d R0a0 = R0 * a0, Rqaq = Rq * a_q, Rhah = Rh * a_h, R1a1 = R1 * a1;
  // Simpson's rule for the integral of R a over the interval, sampled at its start, middle and
  // end.
  const Eigen::Vector3d dv = dt / 6.0 * (R0a0 + 4.0 * Rhah + R1a1);
  // Simpson's rule applied to the velocity gain: zero at the start, dt / 12 * (R0a0 + 4 Rqaq +
  // Rhah) at the middle and dv at the end. A constant force f gives dt^2 / 3 * f + dt^2 / 6 * f,
  // the expected dt^2 / 2 * f.
  const Eigen::Vector3d dp = dt * dt / 18.0 * (R0a0 + 4.0 * Rqaq + Rhah) + dt / 6.0 * dv;

  StateVector out = x;
  out.segment<4>(kStateQ) = q1;
  const Eigen::Vector3d v = x.segment<3>(kStateV), p = x.segment<3>(kStateP);
  if (forward) {
    out.segment<3>(kStateV) = v + gravity_ * dt + dv;
    out.segment<3>(kStateP) = p + v * dt + 0.5 * gravity_ * dt * dt + dp;
  } else {
    // The velocity is stepped back first because the position step needs the velocity at the
    // earlier end.
    const Eigen::Vector3d v_prev = v - gravity_ * dt - dv;
    out.segment<3>(kStateV) = v_prev;
    out.segment<3>(kStateP) = p - v_prev * dt - 0.5 * gravity_ * dt * dt - dp;
  }
  *next_state = out;
  if (!with_transition) return;

  // O is minus the integral of R over the whole interval and P is plus the integral over its first
  // half. The opposite signs explain the mixed signs in the blocks below.
  const Eigen::Matrix3d O = -dt / 6.0 * (R0 + 4.0 * Rh + R1);
  const Eigen::Matrix3d P = dt / 12.0 * (R0 + 4.0 * Rq + Rh);
  // The integral of R over the first quarter (trapezoid).
  const Eigen::Matrix3d W = dt / 8.0 * (R0 + Rq);
  ErrorStateMatrix& F = *phi;
  F.setIdentity();
  // The error is expressed in the IMU frame, so it is carried from the frame at the start to the
  // one at the end.
  F.block<3, 3>(kErrorQ, kErrorQ) = R1.transpose() * R0;
  F.block<3, 3>(kErrorQ, kErrorBg) = R1.transpose() * O;
  F.block<3, 3>(kErrorV, kErrorQ) = -SkewSymmetricMatrix(dv) * R0;
  F.block<3, 3>(kErrorV, kErrorBa) = O;
  // Simpson's rule over the force change caused by the tilt that a gyro bias error builds up. That
  // tilt is zero at the start, so only the middle and end terms remain.
  const Eigen::Matrix3d dv_dbg =
      dt / 6.0 * (4.0 * SkewSymmetricMatrix(Rhah) * P - SkewSymmetricMatrix(R1a1) * O);
  F.block<3, 3>(kErrorV, kErrorBg) = dv_dbg;
  F.block<3, 3>(kErrorP, kErrorQ) = -SkewSymmetricMatrix(dp) * R0;
  F.block<3, 3>(kErrorP, kErrorV) = dt * Eigen::Matrix3d::Identity();
  // Simpson's rule over the velocity error, which is 0 at the start, -P at the middle and O at the
  // end.
  F.block<3, 3>(kErrorP, kErrorBa) = dt / 6.0 * (O - 4.0 * P);
  // Again the integral of the velocity error: the first term is its end value, and the other two
  // are four times its middle value, which is itself a Simpson sum over the first half using W at
  // the quarter point.
  F.block<3, 3>(kErrorP, kErrorBg) = dt / 6.0 * dv_dbg +
                                      dt * dt / 18.0 * SkewSymmetricMatrix(Rhah) * P +
                                      2.0 * dt * dt / 9.0 * SkewSymmetricMatrix(Rqaq) * W;
  // The blocks above are with respect to the corrected rates and forces; a bias error enters
  // them through the intrinsic matrices (m = T (raw - b)).
  F.middleCols<3>(kErrorBg).topRows<kErrorBg>() *= T_g_;
  // The rows skipped between the two products are the bias's own identity block: a bias error
  // carries over to itself unscaled. The accelerometer columns below follow the same pattern.
  F.middleCols<3>(kErrorBg).bottomRows<kErrorStateSize - kErrorBg - 3>() *= T_g_;
  F.middleCols<3>(kErrorBa).topRows<kErrorBa>() *= T_a_;
  F.middleCols<3>(kErrorBa).bottomRows<kErrorStateSize - kErrorBa - 3>() *= T_a_;
  if (!with_noise) return;

  Eigen::Matrix<double, kErrorStateSize, 1> qc;
  // The order must match the error state: q, b_g, v, b_a, p. Position has no noise source of its
  // own.
  qc << Eigen::Vector3d::Constant(gyro_noise_variance_),
      Eigen::Vector3d::Constant(gyro_bias_variance_),
      Eigen::Vector3d::Constant(accel_noise_variance_),
      Eigen::Vector3d::Constant(accel_bias_variance_), Eigen::Vector3d::Zero();
  // Trapezoid rule over the interval: the mean of the noise carried across by F and the noise
  // added at the end, times dt. For the gyro bias F is the identity, which leaves exactly variance
  // * dt.
  ErrorStateMatrix Qd = F * qc.asDiagonal() * F.transpose();
  Qd.diagonal() += qc;
  Qd *= 0.5 * dt;
  // Copies the lower triangle over the upper one, so that rounding in the product cannot leave the
  // matrix slightly asymmetric.
  for (int r = 0; r < kErrorStateSize; ++r) {
    for (int c = r + 1; c < kErrorStateSize; ++c) Qd(r, c) = Qd(c, r);
  }
  *gqgt = Qd;
}

namespace {

Model ModelOf(const ImuIntegrator& integrator, double gyro_noise_variance,
              double gyro_bias_variance, double accel_noise_variance, double accel_bias_variance,
              const Eigen::Vector3d& gravity) {
  // gamma and C_gyro_q_accel keep their defaults here; IntegrateWithIntrinsics overwrites the
  // matrices afterwards from its state.
  Model model;
  model.T_g = integrator.T_g();
  model.T_a = integrator.T_a();
  model.gyro_noise_variance = gyro_noise_variance;
  model.gyro_bias_variance = gyro_bias_variance;
  model.accel_noise_variance = accel_noise_variance;
  model.accel_bias_variance = accel_bias_variance;
  model.gravity = gravity;
  return model;
}

}  // namespace

void ImuIntegrator::RungeKuttaStateStep(const StateVector& x, const MeasurementVector& m,
                                        double dt, StateVector* next_state) const {
  const Model model = ModelOf(*this, gyro_noise_variance_, gyro_bias_variance_,
                              accel_noise_variance_, accel_bias_variance_, gravity_);
  // The null outputs are allowed because RungeKutta returns before writing them when
  // with_covariance is false.
  RungeKutta<kStateSize, kErrorStateSize>(model, x, m, dt, false, next_state, nullptr, nullptr);
}

void ImuIntegrator::RungeKuttaStep(const StateVector& x, const MeasurementVector& m, double dt,
                                   StateVector* next_state, ErrorStateMatrix* phi,
                                   ErrorStateMatrix* gqgt) const {
  const Model model = ModelOf(*this, gyro_noise_variance_, gyro_bias_variance_,
                              accel_noise_variance_, accel_bias_variance_, gravity_);
  RungeKutta<kStateSize, kErrorStateSize>(model, x, m, dt, true, next_state, phi, gqgt);
}

void ImuIntegrator::IntegrateState(const StateVector& x, const MeasurementVector& m,
                                   StateVector* next_state, double dt) const {
  CHECK_NOTNULL(next_state);
  // An empty interval is accepted silently and a negative one is logged; both hand back x as it
  // is, without normalizing its quaternion.
  if (dt == 0.0) {
    *next_state = x;
    return;
  }
  if (dt < 0.0) {
    LogNonPositiveInterval();
    *next_state = x;
    return;
  }
  StateVector out;
  if (UseClosedFormState()) {
    PropagateClosedForm(x, m, /*forward=*/true, dt, &out);
  } else {
    RungeKuttaStateStep(x, m, dt, &out);
  }
  // `auto` keeps a view into out, so normalizing q changes out itself. A Vector4d here would
  // normalize a copy.
  auto q = out.segment<4>(kStateQ);
  NormalizeQuaternion(&q);
  *next_state = out;
}

bool ImuIntegrator::IntegrateWithTransition(const StateVector& x, const MeasurementVector& m,
                                            StateVector* next_state, ErrorStateMatrix* phi,
                                            ErrorStateMatrix* gqgt, double dt) const {
  CHECK_NOTNULL(next_state);
  CHECK_NOTNULL(phi);
  // The outputs are filled even on failure, with an unchanged state, an identity transition and
  // zero noise, so a caller that ignores the result still reads defined values.
  if (dt < 0.0) {
    LogNonPositiveInterval();
    *next_state = x;
    phi->setIdentity();
    if (gqgt != nullptr) gqgt->setZero();
    return false;
  }
  StateVector out;
  // Only the state flag is looked at here; the rotation steps inside PropagateClosedForm follow
  // the quaternion flag through IntegrateQuaternion.
  if (parameters_.closed_form_state_integration.value()) {
    PropagateClosedForm(x, m, /*forward=*/true, dt, &out, phi, gqgt);
  } else if (dt == 0.0) {
    out = x;
    phi->setIdentity();
    if (gqgt != nullptr) gqgt->setZero();
  } else {
    // RungeKutta writes transition and noise together, so a caller without gqgt still needs
    // somewhere for the noise to go.
    ErrorStateMatrix unused_noise;
    RungeKuttaStep(x, m, dt, &out, phi, gqgt != nullptr ? gqgt : &unused_noise);
  }
  auto q = out.segment<4>(kStateQ);
  NormalizeQuaternion(&q);
  *next_state = out;
  return true;
}

namespace {

MeasurementVector IntervalMeasurement(const engine_data::ImuMeasurement& first,
                                      const engine_data::ImuMeasurement& second,
                                      const Eigen::Vector3d& b_g, const Eigen::Vector3d& b_a,
                                      const Eigen::Matrix3d& T_g, const Eigen::Matrix3d& T_a) {
  MeasurementVector m;
  // Bias is removed before the matrix is applied. The order rate, force, rate, force is what the
  // steps read back at offsets 0, 3, 6 and 9.
  m << T_g * (first.gyro.measurement - b_g), T_a * (first.accel.measurement - b_a),
      T_g * (second.gyro.measurement - b_g), T_a * (second.accel.measurement - b_a);
  return m;
}

}  // namespace

void ImuIntegrator::IntegrateMeasurements(const StateVector& x,
                                          const ImuMeasurementVector& imu_measurement_vector,
                                          StateVector* next_state) const {
  CHECK_NOTNULL(next_state);
  CHECK_GE(imu_measurement_vector.size(), 2u);
  // The biases are read once from x; the steps never change them, so they hold for the whole
  // range.
  const Eigen::Vector3d b_g = x.segment<3>(kStateBg), b_a = x.segment<3>(kStateBa);
  StateVector state = x;
  const bool closed_form = UseClosedFormState();
  for (auto it_imu_current = imu_measurement_vector.begin(),
            it_imu_next = std::next(imu_measurement_vector.begin());
       it_imu_next != imu_measurement_vector.end(); ++it_imu_current, ++it_imu_next) {
    // Strictly increasing timestamps keep dt positive, so a duplicate sample aborts instead of
    // giving an empty step.
    CHECK_GT(it_imu_next->timestamp, it_imu_current->timestamp);
    const MeasurementVector m =
        IntervalMeasurement(*it_imu_current, *it_imu_next, b_g, b_a, T_g_, T_a_);
    const double dt = it_imu_next->timestamp - it_imu_current->timestamp;
    StateVector out;
    if (closed_form) {
      PropagateClosedForm(state, m, /*forward=*/true, dt, &out);
    } else {
      RungeKuttaStateStep(state, m, dt, &out);
    }
    auto q = out.segment<4>(kStateQ);
    NormalizeQuaternion(&q);
    state = out;
  }
  *next_state = state;
}

// Takes the state at the last sample and returns the one at the first. Every step uses the closed
// form, whatever the parameters say.
void ImuIntegrator::IntegrateMeasurementsBackward(
    const StateVector& x, const ImuMeasurementVector& imu_measurement_vector,
    StateVector* prev_state) const {
  CHECK_NOTNULL(prev_state);
  CHECK_GE(imu_measurement_vector.size(), 2u)
      << "Integration with range requires at least two measurements.";
  const Eigen::Vector3d b_g = x.segment<3>(kStateBg), b_a = x.segment<3>(kStateBa);
  StateVector state = x;
  // Stops at i = 1, whose interval reaches sample 0, so the unsigned index never wraps.
  for (size_t i = imu_measurement_vector.size() - 1; i >= 1; --i) {
    const engine_data::ImuMeasurement* it_imu_current = &imu_measurement_vector[i];
    const engine_data::ImuMeasurement* it_imu_prev = &imu_measurement_vector[i - 1];
    CHECK_LT(it_imu_prev->timestamp, it_imu_current->timestamp)
        << "Timestamp of previous imu measurement should be lower than that of the current "
           "measurement.";
    // The later sample goes first because the step starts from the later end.
    const MeasurementVector m =
        IntervalMeasurement(*it_imu_current, *it_imu_prev, b_g, b_a, T_g_, T_a_);
    StateVector out;
    PropagateClosedForm(state, m, /*forward=*/false,
                        it_imu_current->timestamp - it_imu_prev->timestamp, &out);
    auto q = out.segment<4>(kStateQ);
    NormalizeQuaternion(&q);
    state = out;
  }
  *prev_state = state;
}

// phi_accum and gqgt_accum are updated, not reset, so the caller must set them beforehand:
// identity for a plain transition, and zero to collect noise alone. A covariance of x0 passed in
// gqgt_accum comes out propagated to the last sample. gqgt_accum may be null.
bool ImuIntegrator::IntegrateWithAccumulation(const StateVector& x0,
                                              const ImuMeasurementVector& imu_measurement_vector,
                                              StateVector* next_state,
                                              ErrorStateMatrix* phi_accum,
                                              ErrorStateMatrix* gqgt_accum) const {
  CHECK_NOTNULL(next_state);
  CHECK_NOTNULL(phi_accum);
  CHECK_GE(imu_measurement_vector.size(), 2u);
  CHECK(!imu_measurement_vector.empty());
  const Eigen::Vector3d b_g = x0.segment<3>(kStateBg), b_a = x0.segment<3>(kStateBa);
  auto corrected = [&](const engine_data::ImuMeasurement& s) {
    Eigen::Matrix<double, 6, 1> c;
    c << T_g_ * (s.gyro.measurement - b_g), T_a_ * (s.accel.measurement - b_a);
    return c;
  };
  StateVector state = x0;
  // The corrected end of one interval becomes the start of the next, so each sample is corrected
  // only once.
  Eigen::Matrix<double, 6, 1> previous = corrected(imu_measurement_vector.front());
  double prior_timestamp = imu_measurement_vector.front().timestamp;
  ErrorStateMatrix phi, gqgt;
  for (auto imu_iterator = std::next(imu_measurement_vector.begin());
       imu_iterator != imu_measurement_vector.end(); ++imu_iterator) {
    CHECK_GT(imu_iterator->timestamp, prior_timestamp);
    const Eigen::Matrix<double, 6, 1> current = corrected(*imu_iterator);
    MeasurementVector m;
    m << previous, current;
    StateVector out;
    IntegrateWithTransition(state, m, &out, &phi, gqgt_accum != nullptr ? &gqgt : nullptr,
                            imu_iterator->timestamp - prior_timestamp);
    state = out;
    // The newest transition multiplies from the left because it acts last; the noise of this
    // interval is added after the older noise has been carried across it.
    if (gqgt_accum != nullptr) *gqgt_accum = phi * *gqgt_accum * phi.transpose() + gqgt;
    *phi_accum = phi * *phi_accum;
    previous = current;
    prior_timestamp = imu_iterator->timestamp;
  }
  *next_state = state;
  return true;
}

bool ImuIntegrator::PreIntegrate(const Eigen::Vector3d& gyro_bias,
                                 const Eigen::Vector3d& accel_bias,
                                 const ImuMeasurementVector& samples, StateVector* next_state,
                                 ErrorStateMatrix* phi_accum,
                                 ErrorStateMatrix* gqgt_accum) const {
  CHECK_NOTNULL(next_state);
  CHECK_NOTNULL(phi_accum);
  CHECK_NOTNULL(gqgt_accum);
  // With gravity in the model the result would depend on the true orientation, while the start
  // below is a fixed identity.
  CHECK(gravity_.squaredNorm() == 0.)
      << "Gravity vector should be identical to zero when directly integrating.";
  // Starts from the identity rotation at rest at the origin, so next_state holds the motion
  // relative to the first sample. The accumulators are passed on as the caller set them.
  StateVector x0 = StateVector::Zero();
  x0(kStateQ + 3) = 1.0;
  x0.segment<3>(kStateBg) = gyro_bias;
  x0.segment<3>(kStateBa) = accel_bias;
  return IntegrateWithAccumulation(x0, samples, next_state, phi_accum, gqgt_accum);
}

// ---- States with the IMU's intrinsics ----

namespace {

template <int N>
bool HasInvalidScaleFactors(const ExtendedState<N>& x) {
  return imu_model_toolbox::AreScaleFactorsInvalid(x.template segment<3>(kStateGyroScale)) ||
         imu_model_toolbox::AreScaleFactorsInvalid(x.template segment<3>(kStateAccelScale));
}

template <int N>
void IntrinsicsOf(const ExtendedState<N>& x, Model* model) {
  model->intrinsics = true;
  model->T_g = imu_model_toolbox::IntrinsicMatrix(x.template segment<3>(kStateGyroScale),
                                                  x.template segment<3>(kStateGyroMisalignment));
  model->C_gyro_q_accel = QuaternionToRotationMatrix(x.template segment<4>(kStateGyroQAccel));
  // The accelerometer correction is followed by the rotation into the gyro's axes, so rate and
  // force share one frame.
  model->T_a = model->C_gyro_q_accel *
               imu_model_toolbox::IntrinsicMatrix(x.template segment<3>(kStateAccelScale),
                                                  x.template segment<3>(kStateAccelMisalignment));
  // Only the larger state stores Gamma, row by row; for the smaller one gamma keeps its zero
  // default.
  if constexpr (N == kGSensitivityStateSize) {
    model->g_sensitivity = true;
    for (int r = 0; r < 3; ++r) {
      model->gamma.row(r) = x.template segment<3>(kStateGSensitivity + 3 * r).transpose();
    }
  }
}

}  // namespace

// One Runge-Kutta step with covariance. m must already be corrected with the intrinsics of x,
// because the matrices rebuilt here serve the Jacobians and noise and are not applied to m.
template <int N, int E>
bool ImuIntegrator::IntegrateWithIntrinsics(const ExtendedState<N>& x, const MeasurementVector& m,
                                            ExtendedState<N>* next_state, ExtendedMatrix<E>* phi,
                                            ExtendedMatrix<E>* gqgt, double dt) const {
  static_assert((N == kIntrinsicStateSize && E == kIntrinsicErrorStateSize) ||
                    (N == kGSensitivityStateSize && E == kGSensitivityErrorStateSize),
                "32/30 or 41/39");
  CHECK_NOTNULL(next_state);
  CHECK_NOTNULL(phi);
  CHECK_NOTNULL(gqgt);
  // Refused before any output is written, so on false the caller's state and matrices are
  // unchanged.
  if (HasInvalidScaleFactors<N>(x)) return false;
  Model model = ModelOf(*this, gyro_noise_variance_, gyro_bias_variance_, accel_noise_variance_,
                        accel_bias_variance_, gravity_);
  IntrinsicsOf<N>(x, &model);
  ExtendedState<N> out;
  RungeKutta<N, E>(model, x, m, dt, true, &out, phi, gqgt);
  auto q = out.template segment<4>(kStateQ);
  NormalizeQuaternion(&q);
  *next_state = out;
  return true;
}

template <int N, int E>
bool ImuIntegrator::IntegrateWithAccumulation(const ExtendedState<N>& x0,
                                              const ImuMeasurementVector& imu_measurement_vector,
                                              ExtendedState<N>* next_state,
                                              ExtendedMatrix<E>* phi_accum,
                                              ExtendedMatrix<E>* gqgt_accum) const {
  CHECK_NOTNULL(next_state);
  CHECK_NOTNULL(phi_accum);
  CHECK_NOTNULL(gqgt_accum);
  CHECK_GE(imu_measurement_vector.size(), 2u);
  CHECK(!imu_measurement_vector.empty());
  // Checking the start is enough for the whole range, because the scale factors have a zero
  // derivative and pass through each step unchanged.
  if (HasInvalidScaleFactors<N>(x0)) return false;
  // Used only to correct the samples, so the noise fields stay unset; each step builds its own
  // full model from the state.
  Model model;
  IntrinsicsOf<N>(x0, &model);
  const Eigen::Vector3d b_g = x0.template segment<3>(kStateBg);
  const Eigen::Vector3d b_a = x0.template segment<3>(kStateBa);
  auto corrected = [&](const engine_data::ImuMeasurement& s) {
    Eigen::Matrix<double, 6, 1> c;
    // The force is corrected first because the rate correction needs it: Gamma times the force is
    // taken off together with the bias. With a zero Gamma this is the plain correction.
    const Eigen::Vector3d a = model.T_a * (s.accel.measurement - b_a);
    c << model.T_g * (s.gyro.measurement - b_g - model.gamma * a), a;
    return c;
  };
  ExtendedState<N> state = x0;
  Eigen::Matrix<double, 6, 1> previous = corrected(imu_measurement_vector.front());
  double prior_timestamp = imu_measurement_vector.front().timestamp;
  ExtendedMatrix<E> phi, gqgt;
  for (auto imu_iterator = std::next(imu_measurement_vector.begin());
       imu_iterator != imu_measurement_vector.end(); ++imu_iterator) {
    CHECK_GT(imu_iterator->timestamp, prior_timestamp);
    const Eigen::Matrix<double, 6, 1> current = corrected(*imu_iterator);
    MeasurementVector m;
    m << previous, current;
    ExtendedState<N> out;
    // The accumulators are updated as in the plain version, so they too must be set by the caller
    // beforehand; here the noise one is required.
    IntegrateWithIntrinsics<N, E>(state, m, &out, &phi, &gqgt,
                                  imu_iterator->timestamp - prior_timestamp);
    state = out;
    *gqgt_accum = phi * *gqgt_accum * phi.transpose() + gqgt;
    *phi_accum = phi * *phi_accum;
    previous = current;
    prior_timestamp = imu_iterator->timestamp;
  }
  *next_state = state;
  return true;
}

// The template bodies live in this source file, so the two supported size pairs are instantiated
// here for other files to link against. 32 and 30 are the state and error sizes with intrinsics;
// 41 and 39 add the nine entries of Gamma.
template bool ImuIntegrator::IntegrateWithIntrinsics<32, 30>(
    const ExtendedState<32>&, const MeasurementVector&, ExtendedState<32>*, ExtendedMatrix<30>*,
    ExtendedMatrix<30>*, double) const;
template bool ImuIntegrator::IntegrateWithIntrinsics<41, 39>(
    const ExtendedState<41>&, const MeasurementVector&, ExtendedState<41>*, ExtendedMatrix<39>*,
    ExtendedMatrix<39>*, double) const;
template bool ImuIntegrator::IntegrateWithAccumulation<32, 30>(
    const ExtendedState<32>&, const ImuMeasurementVector&, ExtendedState<32>*,
    ExtendedMatrix<30>*, ExtendedMatrix<30>*) const;
template bool ImuIntegrator::IntegrateWithAccumulation<41, 39>(
    const ExtendedState<41>&, const ImuMeasurementVector&, ExtendedState<41>*,
    ExtendedMatrix<39>*, ExtendedMatrix<39>*) const;

}  // namespace imu_integrator
