#include "base/engine_data/vio_status.h"

namespace engine_data {

OdometryState::OdometryState()
    : position(Eigen::Vector3d::Zero()),
      orientation(0.0, 0.0, 0.0, 1.0),
      imu_biases_and_velocity(Eigen::Matrix<double, 9, 1>::Zero()),
      imu_scales(Eigen::Matrix<double, 6, 1>::Zero()),
      imu_misalignments(Eigen::Matrix<double, 6, 1>::Zero()),
      gyro_q_accel(0.0, 0.0, 0.0, 1.0) {}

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

VioStatus::VioStatus() : creation_time(std::chrono::steady_clock::now()) {}

PlotGroup::PlotGroup(int num_series, double y_min, double y_max)
    : series(num_series), y_min(y_min), y_max(y_max) {}

VioDebugData::VioDebugData() = default;

}  // namespace engine_data
