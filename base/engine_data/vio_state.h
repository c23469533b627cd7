#ifndef BASE_ENGINE_DATA_VIO_STATE_H_
#define BASE_ENGINE_DATA_VIO_STATE_H_

// The state of the visual-inertial odometry's extended Kalman filter: nominal values of every
// estimated quantity and the covariance of the 103-entry error state (see vio_state_types.h for
// the layout). Extrinsics, keyframe clones and landmarks sit in MatrixRingBuffers over the one
// covariance.
//
//   VioState state(/*use_oc_constraints=*/true, FLAGS_time_sync_integration_buffer);
//   for (each IMU step) state.AccumulateImuPropagation(Phi_k, Q_k, dt);   // 15 x 15 only
//   state.StampNewestKeyframe(frame_id, t);   // applies the pending propagation once
//   state.CloneNewestKeyframe();
//   state.PlusInPlace(delta, /*include_landmarks=*/true);
//
// The 15-entry inertial error is [gyro bias, velocity, accel bias, rotation, position], the last
// six being the newest keyframe's block; Phi and Q use this order. A copy is deep: it owns its own
// covariance and accumulators and its buffers point at them. No lock: one user at a time.

#include <memory>

#include <Eigen/Core>

#include "base/engine_data/matrix_ring_buffer.h"
#include "base/engine_data/vio_state_types.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace engine_data {

struct VioState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using Matrix6d = Eigen::Matrix<double, 6, 6>;
  using Matrix9d = Eigen::Matrix<double, 9, 9>;
  using CrossCovariance6 = Eigen::Matrix<double, kErrorStateSize, 6>;

  // `time_sync_integration_buffer` > 0 turns on the time-offset estimation, bounded by half of it.
  VioState(bool use_oc_constraints, double time_sync_integration_buffer);
  VioState(const VioState& other);
  VioState& operator=(const VioState& other);
  VioState(VioState&&) = default;
  VioState& operator=(VioState&&) = default;

  // Propagation. Steps only touch the 15 x 15 accumulators; PropagateCovariance applies them to
  // the inertial rows and columns of the covariance (a no-op when nothing is pending).
  void AccumulateImuPropagation(const InertialMatrix& Phi_k, const InertialMatrix& Q_k, double dt);
  void PropagateCovariance();
  // Rewrites Phi's rotation column blocks so that the propagation keeps the unobservable
  // directions (yaw, position) unobservable, about the pose and velocity of the last propagation.
  void ApplyObservabilityConstraints(InertialMatrix* phi) const;
  // PropagateCovariance, then stamps the newest keyframe with the id, time, t_s and velocity.
  void StampNewestKeyframe(const generic::UniqueId& frame_id, double timestamp);

  // Stochastic cloning: the newest pose becomes a new, fully correlated keyframe. Returns the
  // frame id of the keyframe it replaced (invalid while the window fills).
  generic::UniqueId CloneNewestKeyframe();

  // [gyro bias, velocity, accel bias, newest orientation, newest position].
  void GetImuState(ImuStateVector* imu_state) const;
  void SetImuState(const ImuStateVector& imu_state);
  void SetInertialState(const InertialState& new_inertial_state, const Matrix9d& P_inertial);
  InertialMatrix GetImuCovariance() const;

  void SetTimeOffset(double t_s, double t_s_cov);
  double ApplyTimeOffset(double timestamp) const;
  double GetTimeOffsetVariance() const;

  void SetTarnelTVio(const TarnelTVioState& state, const Matrix6d& P6);
  void InitializeTarnelTVio(const Eigen::Vector4d& quaternion, const Eigen::Vector3d& position,
                            const CrossCovariance6& cross_covariance, const Matrix6d& P6);
  void ClearTarnelTVio();
  Matrix6d GetTarnelTVioCovariance() const;

  // Adds both cameras' extrinsics. The second block's prior is the first's propagated through the
  // lever arm between them plus an isotropic rotation and translation spread (sigma_b, sigma_a);
  // `correlate` keeps their cross-covariance.
  void SetCameraImuExtrinsics(const CameraImuExtrinsicsState& I_state_C,
                              const CameraImuExtrinsicsState& I_state_C_2,
                              const Matrix6d& P_I_state_C, bool correlate, double sigma_a,
                              double sigma_b);
  Matrix6d GetExtrinsicsCovariance(int cam_index) const;
  Eigen::Vector4d& GetCameraImuOrientation(int cam_index);
  const Eigen::Vector4d& GetCameraImuOrientation(int cam_index) const;
  Eigen::Vector3d& GetCameraImuPosition(int cam_index);
  const Eigen::Vector3d& GetCameraImuPosition(int cam_index) const;
  geometry_toolbox::TypedTransformation<double> GetCameraImuTransformation(int cam_index) const;
  // When an extrinsics block has collapsed (a diagonal entry below 1e-9), decouples all extrinsics
  // from the rest of the state with unit covariance and returns true.
  bool DecoupleCalibrationIfFixed(int num_cameras);

  // Applies a 103-entry error-state correction (dies on any other length). Plus writes the
  // corrected blocks into *vio_state_plus and leaves this state unchanged.
  void PlusInPlace(const Eigen::VectorXd& delta, bool include_landmarks);
  void Plus(const Eigen::VectorXd& delta, bool include_landmarks, VioState* vio_state_plus) const;

  std::unique_ptr<ErrorCovariance> covariance;
  InertialState inertial_state;
  TimeOffsetState time_offset;
  TarnelTVioState tarnel_T_vio;
  MatrixRingBuffer<CameraImuExtrinsicsState, kNumberOfCameras> calibration_state;
  MatrixRingBuffer<KeyframeState, kNumberOfKeyframes> keyframes;
  MatrixRingBuffer<LandmarkState, kNumberOfLandmarks> landmarks;
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();  // world frame
  std::unique_ptr<InertialMatrix> accumulated_phi;    // identity when nothing is pending
  std::unique_ptr<InertialMatrix> accumulated_noise;  // zero when nothing is pending
  double accumulated_dt = 0.0;                        // seconds not yet applied
  bool covariance_propagated = false;
  bool use_oc_constraints;
  bool time_interpolation = false;
  double time_sync_integration_buffer;
  bool estimate_time_offset;
  VioCameraIntrinsics camera_intrinsics;

 private:
  // Writes source + delta into *target (which may be this state).
  void ApplyDelta(const Eigen::VectorXd& delta, bool include_landmarks, VioState* target) const;
  void PointBuffersAtCovariance();
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_VIO_STATE_H_
