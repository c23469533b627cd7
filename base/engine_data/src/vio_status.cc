/*
 * Produces the records that report the odometry's outcome: a flat snapshot of the filter state and
 * a localization result that can be cleared for reuse. FillOdometryState reads the newest
 * keyframe, so the window must hold one before the call. It takes the filter state as const and
 * overwrites the output field by field.
 */
#include "base/engine_data/vio_status.h"

#include "base/engine_data/vio_state.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace engine_data {

// Quaternions keep w last, so (0, 0, 0, 1) is the identity rotation and not a half turn.
OdometryState::OdometryState()
    : position(Eigen::Vector3d::Zero()),
      orientation(0.0, 0.0, 0.0, 1.0),
      imu_biases_and_velocity(Eigen::Matrix<double, 9, 1>::Zero()),
      imu_scales(Eigen::Matrix<double, 6, 1>::Zero()),
      imu_misalignments(Eigen::Matrix<double, 6, 1>::Zero()),
      gyro_q_accel(0.0, 0.0, 0.0, 1.0),
      position_velocity_covariance(Eigen::Matrix<double, 6, 6>::Zero()) {}

void FillOdometryState(const VioState& vio_state, OdometryState* odometry_state) {
  CHECK(odometry_state);
  const KeyframeState& newest = vio_state.keyframes.newest();
  odometry_state->position = newest.position;
  odometry_state->orientation = geometry_toolbox::QuaternionInverse(newest.orientation);
  const InertialState& inertial = vio_state.inertial_state;
  // The values land in sequence: gyro bias in 0-2, velocity in 3-5, accel bias in 6-8, matching
  // the first nine entries of the inertial error.
  odometry_state->imu_biases_and_velocity << inertial.gyro_bias, inertial.velocity,
      inertial.accel_bias;
  odometry_state->t_s = vio_state.time_offset.t_s;
  const int num_cameras = static_cast<int>(vio_state.camera_intrinsics.camera_intrinsics.size());
  // Resizing on each call drops cameras left over from an earlier fill when the output object is
  // reused.
  odometry_state->I_T_C_vector.resize(num_cameras);
  for (int i = 0; i < num_cameras; ++i) {
    // Stored as they are: the state keeps its extrinsics normalised.
    *odometry_state->I_T_C_vector[i].mutable_translation() = vio_state.GetCameraImuPosition(i);
    *odometry_state->I_T_C_vector[i].mutable_quaternion() = vio_state.GetCameraImuOrientation(i);
  }
  const imu_toolbox::ImuIntrinsics& intrinsics = inertial.imu_intrinsics;
  odometry_state->imu_scales << intrinsics.gyro_scale, intrinsics.accel_scale;
  odometry_state->imu_misalignments << intrinsics.gyro_misalignment, intrinsics.accel_misalignment;
  odometry_state->gyro_q_accel = intrinsics.gyro_q_accel;
  // The inertial error is [gyro bias, velocity, accel bias, rotation, position].
  const InertialMatrix P = vio_state.GetImuCovariance();
  // Position starts at 12 and velocity at 3 in P, while the output puts position first. For r = 0,
  // c = 1 the block P(12, 3), position against velocity, goes to rows 0-2, columns 3-5.
  const int order[2] = {12, 3};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      odometry_state->position_velocity_covariance.block<3, 3>(3 * r, 3 * c) =
          P.block<3, 3>(order[r], order[c]);
    }
  }
}

LocalizationResult::LocalizationResult() {
  status = 1;
  Reset();
}

void LocalizationResult::Reset() {
  status = 0;
  num_corrupted_frames = 0;
  has_tarnel_T_vio = false;
  map_id.SetInvalid();
  candidates.clear();
  last_relocalization_timestamp = 0.0;
  relocalization_id.SetInvalid();
}

// A steady clock never goes backwards, so ages measured from this point do not jump when the wall
// clock is adjusted.
VioStatus::VioStatus() : creation_time(std::chrono::steady_clock::now()) {}

PlotGroup::PlotGroup(int num_series, double y_min, double y_max)
    : series(num_series), y_min(y_min), y_max(y_max) {}

VioDebugData::VioDebugData() = default;

}  // namespace engine_data
