/*
 * Keeps a visual-inertial filter's state and the single error covariance that its calibration,
 * keyframe and landmark buffers work on through a pointer. IMU steps are folded into one
 * transition and one noise matrix; PropagateCovariance applies them together, and stamping the
 * newest keyframe triggers that. CloneNewestKeyframe duplicates the newest pose into the next ring
 * slot. Corrections arrive as a vector in covariance order and go through ApplyDelta, which serves
 * both Plus and PlusInPlace. The newest keyframe doubles as the current IMU pose, so its six pose
 * errors belong to the 15 inertial ones.
 */
#include "base/engine_data/vio_state.h"

#include <algorithm>
#include <cmath>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace engine_data {
namespace {

// Random-walk density of the time offset, s^2 per second.
constexpr double kTimeOffsetNoiseDensity = 1e-10;
// Below this half-angle the first-order quaternion is used.
constexpr double kSmallHalfAngle = 0.244;
// An extrinsics variance below this means the calibration is held fixed.
constexpr double kFixedCalibrationVariance = 1e-9;

// The corrected orientation dq (x) q and position p + dp of a pose block.
void CorrectPose(const double* d, Eigen::Vector4d* orientation, Eigen::Vector3d* position) {
  // The first three entries are a rotation vector, the next three a position step. For d = (0.2,
  // 0, 0, ...) the half-angle is 0.1, and the first-order branch gives dq = (0.1, 0, 0, 1) /
  // sqrt(1.01), about (0.0995, 0, 0, 0.995).
  const Eigen::Vector3d half_dtheta = 0.5 * Eigen::Vector3d(d[0], d[1], d[2]);
  const double h = half_dtheta.norm();
  Eigen::Vector4d dq;
  if (h < kSmallHalfAngle) {
    dq << half_dtheta, 1.0;
    dq.normalize();
  } else {
    // Here h is at least 0.244, so the division is well defined; a zero correction takes the other
    // branch and gives the identity quaternion.
    dq << std::sin(h) / h * half_dtheta, std::cos(h);
  }
  *orientation = geometry_toolbox::QuaternionMultiplication(dq, *orientation);
  *position += Eigen::Vector3d(d[3], d[4], d[5]);
}

std::vector<Eigen::VectorXd> DefaultIntrinsics() {
  return {Eigen::VectorXd::Zero(5)};
}

}  // namespace

// The three buffers receive covariance.get() while the members are being built, so the class must
// declare `covariance` before them. The accumulators start at identity and zero, the neutral
// values for AccumulateImuPropagation.
VioState::VioState(bool use_oc_constraints, double time_sync_integration_buffer)
    : covariance(std::make_unique<ErrorCovariance>(ErrorCovariance::Identity())),
      calibration_state(covariance.get(), kCalibrationStartIndex),
      keyframes(covariance.get(), kKeyframesStartIndex),
      landmarks(covariance.get(), kLandmarksStartIndex),
      accumulated_phi(std::make_unique<InertialMatrix>(InertialMatrix::Identity())),
      accumulated_noise(std::make_unique<InertialMatrix>(InertialMatrix::Zero())),
      use_oc_constraints(use_oc_constraints),
      time_sync_integration_buffer(time_sync_integration_buffer),
      estimate_time_offset(time_sync_integration_buffer > 0.0),
      camera_intrinsics(DefaultIntrinsics(), 1, {0.0}, 640.0, 480.0) {
  // Half the buffer bounds the offset on either side: a buffer of 0.01 s allows 0.005 s. A
  // negative buffer gives a bound of zero.
  time_offset.max_allowed_t_s = std::max(0.5 * time_sync_integration_buffer, 0.0);
}

VioState::VioState(const VioState& other)
    : covariance(std::make_unique<ErrorCovariance>(*other.covariance)),
      inertial_state(other.inertial_state),
      time_offset(other.time_offset),
      tarnel_T_vio(other.tarnel_T_vio),
      calibration_state(other.calibration_state),
      keyframes(other.keyframes),
      landmarks(other.landmarks),
      gravity(other.gravity),
      accumulated_phi(std::make_unique<InertialMatrix>(*other.accumulated_phi)),
      accumulated_noise(std::make_unique<InertialMatrix>(*other.accumulated_noise)),
      accumulated_dt(other.accumulated_dt),
      covariance_propagated(other.covariance_propagated),
      use_oc_constraints(other.use_oc_constraints),
      time_interpolation(other.time_interpolation),
      time_sync_integration_buffer(other.time_sync_integration_buffer),
      estimate_time_offset(other.estimate_time_offset),
      camera_intrinsics(other.camera_intrinsics) {
  // Binds the copied buffers to this state's own matrix; a pointer carried over from `other` would
  // make two states edit one covariance.
  PointBuffersAtCovariance();
}

// The matrices are copied by value into the existing allocations, so their addresses do not
// change.
VioState& VioState::operator=(const VioState& other) {
  if (this == &other) return *this;
  *covariance = *other.covariance;
  inertial_state = other.inertial_state;
  time_offset = other.time_offset;
  tarnel_T_vio = other.tarnel_T_vio;
  calibration_state = other.calibration_state;
  keyframes = other.keyframes;
  landmarks = other.landmarks;
  gravity = other.gravity;
  *accumulated_phi = *other.accumulated_phi;
  *accumulated_noise = *other.accumulated_noise;
  accumulated_dt = other.accumulated_dt;
  covariance_propagated = other.covariance_propagated;
  use_oc_constraints = other.use_oc_constraints;
  time_interpolation = other.time_interpolation;
  time_sync_integration_buffer = other.time_sync_integration_buffer;
  estimate_time_offset = other.estimate_time_offset;
  camera_intrinsics = other.camera_intrinsics;
  PointBuffersAtCovariance();
  return *this;
}

void VioState::PointBuffersAtCovariance() {
  calibration_state.set_covariance(covariance.get());
  keyframes.set_covariance(covariance.get());
  landmarks.set_covariance(covariance.get());
}

// Folds one IMU step into the totals: Phi = Phi_k * Phi and Q = Phi_k * Q * Phi_k^T + Q_k. The new
// step multiplies from the left because it happens last. In scalar terms, Phi_k = 2, Q = 3 and Q_k
// = 1 give Q = 13. The covariance itself is only marked as stale, which spares the full update at
// every IMU step.
void VioState::AccumulateImuPropagation(const InertialMatrix& Phi_k, const InertialMatrix& Q_k,
                                        double dt) {
  InertialMatrix product;
  // The result goes to a temporary because noalias() must not write to a matrix that the product
  // still reads.
  product.noalias() = Phi_k * (*accumulated_phi);
  *accumulated_phi = product;
  product.noalias() = Phi_k * (*accumulated_noise);
  accumulated_noise->noalias() = product * Phi_k.transpose();
  *accumulated_noise += Q_k;
  covariance_propagated = false;
  accumulated_dt += dt;
}

// Overwrites the three blocks of the accumulated transition that map old orientation error to new
// orientation (row 9), velocity (row 3) and position (row 12). They are rebuilt from the current
// estimates and those saved at the last propagation. The orientation block, for example, takes R_p
// * gravity exactly to R_c * gravity, which keeps the unobservable rotation about gravity
// consistent between steps. There must be a newest keyframe, and accumulated_dt must still cover
// the whole interval.
void VioState::ApplyObservabilityConstraints(InertialMatrix* phi) const {
  CHECK_NOTNULL(phi);
  const KeyframeState& newest = keyframes.newest();
  const Eigen::Matrix3d R_c = geometry_toolbox::QuaternionToRotationMatrix(newest.orientation);
  const Eigen::Matrix3d R_p_T =
      geometry_toolbox::QuaternionToRotationMatrix(newest.propagated_orientation).transpose();
  const Eigen::Vector3d& v_c = inertial_state.velocity;
  const Eigen::Vector3d& v_p = inertial_state.propagated_velocity;
  const double dt = accumulated_dt;
  phi->block<3, 3>(9, 9) = R_c * R_p_T;
  phi->block<3, 3>(3, 9) = -geometry_toolbox::SkewSymmetricMatrix(v_c - v_p - gravity * dt) * R_p_T;
  phi->block<3, 3>(12, 9) =
      -geometry_toolbox::SkewSymmetricMatrix(newest.position - newest.propagated_position -
                                             v_p * dt - 0.5 * gravity * dt * dt) *
      R_p_T;
}

// Applies the accumulated IMU steps to the covariance. A second call without new steps returns at
// once, so callers may call it freely.
void VioState::PropagateCovariance() {
  if (covariance_propagated) return;
  InertialMatrix& phi = *accumulated_phi;
  if (use_oc_constraints) {
    // The constraint needs the estimates saved by the previous propagation, so they are replaced
    // only afterwards. The new ones become the reference for the next interval.
    ApplyObservabilityConstraints(&phi);
    KeyframeState& newest = keyframes.newest();
    newest.propagated_orientation = newest.orientation;
    newest.propagated_position = newest.position;
    inertial_state.propagated_velocity = inertial_state.velocity;
  }

  // Ranges around the newest keyframe's block k: [0, 9) and [k, k + 6) are inertial, [9, k) and
  // [k + 6, 103) are the rest, which only sees P_IR = Phi P_IR.
  const int k = keyframes.CovarianceIndex(keyframes.newest_index());
  // With k = 40 and 103 error states, the widths are 9, 31, 6 and 57.
  const int width1 = 9, width2 = k - 9, width3 = 6, width4 = kErrorStateSize - k - 6;
  CHECK_EQ(kErrorStateSize, width1 + width2 + width3 + width4);
  CHECK_EQ(kInertialErrorSize, width1 + width3);

  ErrorCovariance& P = *covariance;
  // The inertial rows as the upper triangle holds them: the triangle is authoritative and the
  // lower one is rebuilt from it below.
  Eigen::Matrix<double, kInertialErrorSize, kErrorStateSize> rows;
  // Collects the 15 inertial rows in full length. For row i, the entries left of the diagonal are
  // read from column i above it, the rest from the row itself.
  for (int r = 0; r < kInertialErrorSize; ++r) {
    const int i = r < width1 ? r : k + (r - width1);
    rows.row(r).head(i) = P.col(i).head(i).transpose();
    rows.row(r).tail(kErrorStateSize - i) = P.row(i).tail(kErrorStateSize - i);
  }
  Eigen::Matrix<double, kInertialErrorSize, kErrorStateSize> phi_rows;
  // The transition differs from identity only for the inertial states, so a 15-row product
  // replaces one over the full matrix.
  phi_rows.noalias() = phi * rows;

  // P_IR blocks above the diagonal: P12, P14, P23, P34.
  P.block(0, 9, width1, width2) = phi_rows.block(0, 9, width1, width2);
  P.block(0, k + 6, width1, width4) = phi_rows.block(0, k + 6, width1, width4);
  // This block lies above the diagonal with the keyframe as its columns, while phi_rows has the
  // keyframe as rows, hence the transpose.
  P.block(9, k, width2, width3) = phi_rows.block(width1, 9, width3, width2).transpose();
  P.block(k, k + 6, width3, width4) = phi_rows.block(width1, k + 6, width3, width4);

  // P_II = Phi P_II Phi^T + Q.
  InertialMatrix phi_P_II;
  // Picks the inertial columns out of the product, skipping the gap between column 9 and k, so
  // that the right-hand factor can be applied to a compact 15x15 matrix.
  phi_P_II.leftCols<9>() = phi_rows.leftCols<9>();
  phi_P_II.rightCols<6>() = phi_rows.middleCols<6>(k);
  InertialMatrix P_II;
  P_II.noalias() = phi_P_II * phi.transpose();
  P_II += *accumulated_noise;
  P.block<9, 9>(0, 0) = P_II.topLeftCorner<9, 9>();
  P.block<9, 6>(0, k) = P_II.topRightCorner<9, 6>();
  P.block<6, 6>(k, k) = P_II.bottomRightCorner<6, 6>();

  // The offset drifts as a random walk: 0.1 s of IMU data adds 1e-11 s^2. This has to come before
  // accumulated_dt is cleared.
  if (estimate_time_offset) {
    P(kTimeOffsetIndex, kTimeOffsetIndex) += accumulated_dt * kTimeOffsetNoiseDensity;
  }

  // Copies the finished upper triangle down, making the matrix exactly symmetric for readers of
  // either half.
  for (int j = 0; j < kErrorStateSize; ++j) {
    for (int i = j + 1; i < kErrorStateSize; ++i) P(i, j) = P(j, i);
  }

  // `phi` refers to the stored accumulator, so this starts a new interval. Without the reset the
  // same motion and noise would be applied again.
  phi.setIdentity();
  accumulated_noise->setZero();
  covariance_propagated = true;
  accumulated_dt = 0.0;
}

// Propagates first, so that the covariance belongs to the same moment as the pose being stamped.
// The time offset and velocity are saved as they stand now, since later updates change the live
// values.
void VioState::StampNewestKeyframe(const generic::UniqueId& frame_id, double timestamp) {
  PropagateCovariance();
  KeyframeState& newest = keyframes.newest();
  newest.frame_id = frame_id;
  newest.timestamp = timestamp;
  newest.t_s = time_offset.t_s;
  newest.velocity = inertial_state.velocity;
}

// Adds a copy of the newest keyframe and returns the frame id found in the slot it takes over. The
// copy gets neither frame id nor velocity, and its time is -1 until StampNewestKeyframe fills them
// in.
generic::UniqueId VioState::CloneNewestKeyframe() {
  CHECK_GT(keyframes.size(), 0);
  const KeyframeState& newest = keyframes.newest();
  KeyframeState keyframe;
  keyframe.orientation = newest.orientation;
  keyframe.position = newest.position;
  keyframe.propagated_orientation = newest.propagated_orientation;
  keyframe.propagated_position = newest.propagated_position;
  keyframe.timestamp = -1.0;

  // Both are taken by value before AddNewBlock, after which "newest" means the clone.
  const CrossCovariance6 clone_cross_covariance = keyframes.GetNewestBlockCrossCovariance();
  const Matrix6d diagonal = keyframes.GetNewestBlockCovariance();

  const int keyframe_idx_to_remove = keyframes.next_index();
  // Read before the insertion overwrites the slot.
  const generic::UniqueId removed_id = keyframes[keyframe_idx_to_remove].frame_id;
  // Only a full ring loses a live keyframe. Landmarks still parameterized in it would lose their
  // reference, so that count must already be zero.
  if (keyframes.size() == kNumberOfKeyframes) {
    CHECK(keyframes[keyframe_idx_to_remove].num_parameterized_landmarks == 0u)
        << "The keyframe to be removed in stochastic cloning should have 0 parameterized "
           "landmarks.";
  }
  CHECK(keyframes.AddNewBlock(keyframe, clone_cross_covariance) == true)
      << "Statistical cloning failed.";
  // The clone has the same error as its source, and therefore the same 6x6 covariance.
  keyframes.GetNewestBlockCovariance() = diagonal;
  keyframes.newest().num_parameterized_landmarks = 0;
  return removed_id;
}

// Packs 16 values: gyro bias at 0, velocity at 3, accelerometer bias at 6, quaternion at 9 and
// position at 13. The quaternion has four numbers but only three error states, hence 16 values
// against 15 errors.
void VioState::GetImuState(ImuStateVector* imu_state) const {
  CHECK_NOTNULL(imu_state);
  const KeyframeState& newest = keyframes.newest();
  *imu_state << inertial_state.gyro_bias, inertial_state.velocity, inertial_state.accel_bias,
      newest.orientation, newest.position;
}

// Reads the layout written by GetImuState. The covariance and the saved propagated estimates are
// not touched.
void VioState::SetImuState(const ImuStateVector& imu_state) {
  inertial_state.gyro_bias = imu_state.segment<3>(0);
  inertial_state.velocity = imu_state.segment<3>(3);
  inertial_state.accel_bias = imu_state.segment<3>(6);
  KeyframeState& newest = keyframes.newest();
  newest.orientation = imu_state.segment<4>(9);
  newest.position = imu_state.segment<3>(13);
}

// Replaces the 9x9 block of biases and velocity only; its correlations with the other states stay
// as they are.
void VioState::SetInertialState(const InertialState& new_inertial_state,
                                const Matrix9d& P_inertial) {
  inertial_state = new_inertial_state;
  covariance->block<9, 9>(0, 0) = P_inertial;
}

// Joins the two separate inertial ranges, [0, 9) and the newest keyframe's block at k, into one
// 15x15 matrix. IMU steps not yet propagated are not included, so call PropagateCovariance first
// if they matter.
InertialMatrix VioState::GetImuCovariance() const {
  const ErrorCovariance& P = *covariance;
  const int k = keyframes.CovarianceIndex(keyframes.newest_index());
  InertialMatrix result;
  result.topLeftCorner<9, 9>() = P.block<9, 9>(0, 0);
  result.topRightCorner<9, 6>() = P.block<9, 6>(0, k);
  result.bottomLeftCorner<6, 9>() = P.block<6, 9>(k, 0);
  result.bottomRightCorner<6, 6>() = P.block<6, 6>(k, k);
  return result;
}

// Sets the offset and drops its correlation with all other states. The variance is written last,
// because clearing the row and column also clears the diagonal entry.
void VioState::SetTimeOffset(double t_s, double t_s_cov) {
  CHECK_GT(t_s_cov, 0.0) << "t_s covariance should be larger than 0.";
  time_offset.t_s = t_s;
  covariance->row(kTimeOffsetIndex).setZero();
  covariance->col(kTimeOffsetIndex).setZero();
  (*covariance)(kTimeOffsetIndex, kTimeOffsetIndex) = t_s_cov;
}

double VioState::ApplyTimeOffset(double timestamp) const {
  return estimate_time_offset ? timestamp + time_offset.t_s : timestamp;
}

double VioState::GetTimeOffsetVariance() const {
  return (*covariance)(kTimeOffsetIndex, kTimeOffsetIndex);
}

// Clearing comes before the write, since it would otherwise erase P6 too. The transform ends up
// uncorrelated with the other states.
void VioState::SetTarnelTVio(const TarnelTVioState& state, const Matrix6d& P6) {
  tarnel_T_vio = state;
  ClearTarnelTVio();
  covariance->block<6, 6>(kTarnelTVioIndex, kTarnelTVioIndex) = P6;
}

// Unlike SetTarnelTVio, this keeps correlations: cross_covariance has one row per error state and
// six columns. Both strips cover the 6x6 diagonal block, so P6 has to be written after them.
void VioState::InitializeTarnelTVio(const Eigen::Vector4d& quaternion,
                                    const Eigen::Vector3d& position,
                                    const CrossCovariance6& cross_covariance, const Matrix6d& P6) {
  tarnel_T_vio.orientation = quaternion;
  tarnel_T_vio.position = position;
  tarnel_T_vio.second_orientation = quaternion;
  tarnel_T_vio.second_position = position;
  covariance->middleRows<6>(kTarnelTVioIndex) = cross_covariance.transpose();
  covariance->middleCols<6>(kTarnelTVioIndex) = cross_covariance;
  covariance->block<6, 6>(kTarnelTVioIndex, kTarnelTVioIndex) = P6;
}

// Only the covariance is cleared; the stored pose keeps its value.
void VioState::ClearTarnelTVio() {
  covariance->middleRows<6>(kTarnelTVioIndex).setZero();
  covariance->middleCols<6>(kTarnelTVioIndex).setZero();
}

VioState::Matrix6d VioState::GetTarnelTVioCovariance() const {
  return covariance->block<6, 6>(kTarnelTVioIndex, kTarnelTVioIndex);
}

// Adds both cameras' extrinsics, deriving the second covariance from the first as J * P * J^T plus
// extra noise. sigma_b applies to orientation and sigma_a to position; a sigma_b of 0.01 adds a
// variance of 1e-4 per axis. Both insertions must succeed, otherwise the check aborts.
void VioState::SetCameraImuExtrinsics(const CameraImuExtrinsicsState& I_state_C,
                                      const CameraImuExtrinsicsState& I_state_C_2,
                                      const Matrix6d& P_I_state_C, bool correlate,
                                      double sigma_a, double sigma_b) {
  CHECK(calibration_state.AddNewBlock(I_state_C, P_I_state_C) == true)
      << "Failed to add the first camera to imu extrinsics.";
  const Eigen::Matrix3d R = geometry_toolbox::QuaternionToRotationMatrix(I_state_C.orientation);
  const Eigen::Matrix3d RRt = R * R.transpose();
  Matrix6d P2_calibration = Matrix6d::Zero();
  P2_calibration.topLeftCorner<3, 3>() = sigma_b * sigma_b * RRt;
  P2_calibration.bottomRightCorner<3, 3>() = sigma_a * sigma_a * RRt;
  Matrix6d J = Matrix6d::Identity();
  // This block carries the first camera's orientation error into the second camera's position
  // error.
  J.bottomLeftCorner<3, 3>() =
      geometry_toolbox::CrossProductMatrix(I_state_C_2.position, I_state_C.position);
  const Matrix6d J_P = J * P_I_state_C;
  P2_calibration += J_P * J.transpose();
  CHECK(calibration_state.AddNewBlock(I_state_C_2, P2_calibration) == true)
      << "Failed to add the second camera to imu extrinsic.";
  // Writes the cross terms on both sides of the diagonal, so the matrix stays symmetric. The
  // indices assume that the two cameras occupy slots 0 and 1.
  if (correlate) {
    covariance->block<6, 6>(kCalibrationStartIndex + 6, kCalibrationStartIndex) = J_P;
    covariance->block<6, 6>(kCalibrationStartIndex, kCalibrationStartIndex + 6) = J_P.transpose();
  }
}

VioState::Matrix6d VioState::GetExtrinsicsCovariance(int cam_index) const {
  CHECK_LT(cam_index, kNumberOfCameras);
  const int index = kCalibrationStartIndex + 6 * cam_index;
  return covariance->block<6, 6>(index, index);
}

Eigen::Vector4d& VioState::GetCameraImuOrientation(int cam_index) {
  CHECK_LT(cam_index, kNumberOfCameras);
  return calibration_state[cam_index].orientation;
}

const Eigen::Vector4d& VioState::GetCameraImuOrientation(int cam_index) const {
  CHECK_LT(cam_index, kNumberOfCameras);
  return calibration_state[cam_index].orientation;
}

Eigen::Vector3d& VioState::GetCameraImuPosition(int cam_index) {
  CHECK_LT(cam_index, kNumberOfCameras);
  return calibration_state[cam_index].position;
}

const Eigen::Vector3d& VioState::GetCameraImuPosition(int cam_index) const {
  CHECK_LT(cam_index, kNumberOfCameras);
  return calibration_state[cam_index].position;
}

geometry_toolbox::TypedTransformation<double> VioState::GetCameraImuTransformation(
    int cam_index) const {
  CHECK_LT(cam_index, kNumberOfCameras);
  return geometry_toolbox::TypedTransformation<double>(calibration_state[cam_index].orientation,
                                                       calibration_state[cam_index].position);
}

// One variance below 1e-9, a standard deviation of about 3.2e-5, in one of the first num_cameras
// cameras is enough to decouple the whole calibration block. All cameras then lose their
// correlations and get an identity covariance. Returns whether that happened.
bool VioState::DecoupleCalibrationIfFixed(int num_cameras) {
  bool fixed = false;
  for (int i = 0; i < num_cameras; ++i) {
    if (GetExtrinsicsCovariance(i).diagonal().minCoeff() < kFixedCalibrationVariance) fixed = true;
  }
  if (!fixed) return false;
  constexpr int kSize = 6 * kNumberOfCameras;
  covariance->middleRows<kSize>(kCalibrationStartIndex).setZero();
  covariance->middleCols<kSize>(kCalibrationStartIndex).setZero();
  covariance->block<kSize, kSize>(kCalibrationStartIndex, kCalibrationStartIndex).setIdentity();
  return true;
}

void VioState::PlusInPlace(const Eigen::VectorXd& delta, bool include_landmarks) {
  ApplyDelta(delta, include_landmarks, this);
}

// Only corrected fields and ring blocks are written, so vio_state_plus should start as a copy of
// this state. Its covariance is left alone.
void VioState::Plus(const Eigen::VectorXd& delta, bool include_landmarks,
                    VioState* vio_state_plus) const {
  CHECK_NOTNULL(vio_state_plus);
  ApplyDelta(delta, include_landmarks, vio_state_plus);
}

// Reads from this state and writes to `target`, which may be the same object: every value is
// computed from its old one before being stored.
void VioState::ApplyDelta(const Eigen::VectorXd& delta, bool include_landmarks,
                          VioState* target) const {
  // A short vector would be read past its end.
  CHECK_EQ(delta.size(), kErrorStateSize);
  const double* d = delta.data();
  int state_index = 0;

  target->inertial_state.gyro_bias = inertial_state.gyro_bias + delta.segment<3>(0);
  target->inertial_state.velocity = inertial_state.velocity + delta.segment<3>(3);
  target->inertial_state.accel_bias = inertial_state.accel_bias + delta.segment<3>(6);
  state_index += 9;

  if (estimate_time_offset) {
    // The sum is held within the allowed range: with a bound of 0.005, an offset of 0.004
    // corrected by 0.003 gives 0.005, not 0.007.
    double t_s = time_offset.t_s + d[state_index];
    const double max_t_s = time_offset.max_allowed_t_s;
    if (t_s > 0.0 && t_s > max_t_s) {
      LOG(ERROR) << "Updated t_s is larger than expected, please increase max_allowed_t_s.";
      t_s = max_t_s;
    } else if (t_s < 0.0 && t_s < -max_t_s) {
      LOG(ERROR) << "Updated t_s is larger than expected, please increase max_allowed_t_s.";
      t_s = -max_t_s;
    }
    target->time_offset.t_s = t_s;
  }
  // The vector has an entry for the offset even when it is not estimated, so the index moves on
  // regardless.
  state_index += 1;

  {
    Eigen::Vector4d q = tarnel_T_vio.orientation;
    Eigen::Vector3d p = tarnel_T_vio.position;
    CorrectPose(d + state_index, &q, &p);
    target->tarnel_T_vio.orientation = q;
    target->tarnel_T_vio.position = p;
    state_index += 6;
  }

  // Ring blocks read their entries at their slot's fixed index: with a buffer not yet full, a
  // running index would hand the next buffer's corrections to the wrong blocks.
  for (int i = 0; i < static_cast<int>(calibration_state.size()); ++i) {
    CameraImuExtrinsicsState block = calibration_state[i];
    CorrectPose(d + calibration_state.CovarianceIndex(i), &block.orientation, &block.position);
    target->calibration_state[i] = block;
  }

  for (int i = 0; i < static_cast<int>(keyframes.size()); ++i) {
    // The whole block is copied, so the target also receives the fields that have no correction,
    // such as the frame id.
    KeyframeState block = keyframes[i];
    CorrectPose(d + keyframes.CovarianceIndex(i), &block.orientation, &block.position);
    target->keyframes[i] = block;
  }

  // On this path the target's landmarks keep the values they had.
  if (!include_landmarks) return;
  for (int i = 0; i < static_cast<int>(landmarks.size()); ++i) {
    LandmarkState block = landmarks[i];
    const Eigen::Vector3d correction = delta.segment<3>(landmarks.CovarianceIndex(i));
    // The three entries mean alpha, beta and rho for an inverse-depth landmark and x, y and z
    // otherwise. The flag must therefore match the parameterization that the correction was
    // computed for.
    if (block.is_inverse_depth) {
      block.alpha += correction(0);
      block.beta += correction(1);
      block.rho += correction(2);
    } else {
      block.position += correction;
    }
    target->landmarks[i] = block;
  }
}

}  // namespace engine_data
