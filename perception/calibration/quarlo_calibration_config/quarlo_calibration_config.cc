/*
 * Implements copying of a calibration record and the queries on it. The extrinsics check and
 * getter share one search, so a pair reported as available is one the getter can deliver. The IMU
 * and extrinsics getters end the process when the entry is missing, which is why callers use the
 * checks first.
 */
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"

#include "base/logging/logging.h"

namespace brenvik {

using Transformation = geometry_toolbox::TypedTransformation<double>;

bool IsCameraFrame(SensorFrameId id) {
  for (SensorFrameId camera : kCameraFrames) {
    if (camera == id) return true;
  }
  return false;
}

// Builds the result in a local record and moves it into place last, so the source is read
// completely before the target changes, even if both are the same object.
void CopyCalibrationConfig(const QuarloCalibrationConfig<double>& from,
                           QuarloCalibrationConfig<double>* to) {
  CHECK_NOTNULL(to);
  QuarloCalibrationConfig<double> copy;
  copy.device_id = from.device_id;
  for (const auto& entry : from.id_to_camera) {
    // Camera models are held through unique_ptr and need Clone; an entry with a null model is left
    // out of the copy.
    if (entry.second != nullptr) copy.id_to_camera[entry.first] = entry.second->Clone();
  }
  copy.id_to_camera_hal_parameters = from.id_to_camera_hal_parameters;
  for (const auto& entry : from.id_to_imu) copy.id_to_imu.emplace(entry.first, entry.second);
  copy.id_to_imu_hal_parameters = from.id_to_imu_hal_parameters;
  for (const auto& row : from.a_T_b_map) {
    for (const auto& entry : row.second) copy.a_T_b_map[row.first].emplace(entry.first, entry.second);
  }
  *to = std::move(copy);
}

namespace {

const Transformation* Find(const QuarloCalibrationConfig<double>& config, int a, int b) {
  const auto row = config.a_T_b_map.find(a);
  if (row == config.a_T_b_map.end()) return nullptr;
  const auto entry = row->second.find(b);
  return entry == row->second.end() ? nullptr : &entry->second;
}

// Tries the stored pair, then the inverse of the reversed pair, then the way through the IMU. With
// only (100, 0) and (100, 1) stored, asking for 0 and 1 gives the inverse of 100_T_0 times
// 100_T_1. The output is left untouched on failure.
bool Lookup(const QuarloCalibrationConfig<double>& config, int a, int b, Transformation* a_T_b) {
  if (const Transformation* direct = Find(config, a, b)) {
    *a_T_b = *direct;
    return true;
  }
  if (const Transformation* inverse = Find(config, b, a)) {
    *a_T_b = inverse->Inverse();
    return true;
  }
  // Both legs must be stored in row 100; an entry stored as (a, 100) is not inverted for this
  // route.
  const Transformation* imu_T_a = Find(config, kImuId, a);
  const Transformation* imu_T_b = Find(config, kImuId, b);
  if (imu_T_a != nullptr && imu_T_b != nullptr) {
    *a_T_b = imu_T_a->Inverse() * *imu_T_b;
    return true;
  }
  return false;
}

}  // namespace

bool CheckExtrinsicsAvailable(const QuarloCalibrationConfig<double>& config, SensorFrameId a,
                              SensorFrameId b) {
  Transformation unused;
  return Lookup(config, a, b, &unused);
}

Transformation GetExtrinsics(const QuarloCalibrationConfig<double>& config, SensorFrameId a,
                             SensorFrameId b) {
  Transformation a_T_b;
  if (!Lookup(config, a, b, &a_T_b)) {
    LOG(FATAL) << "Failed to find extrinsic calibration for frame id: " << static_cast<int>(a)
               << " to frame id: " << static_cast<int>(b);
  }
  return a_T_b;
}

bool CheckIntrinsicsAvailable(const QuarloCalibrationConfig<double>& config,
                              SensorFrameId camera_id) {
  return config.id_to_camera.count(camera_id) > 0;
}

bool CheckImuAvailable(const QuarloCalibrationConfig<double>& config, int imu_id) {
  return config.id_to_imu.count(imu_id) > 0;
}

// Returns a copy, so changing the result does not alter the configuration.
imu_toolbox::LinearImuModel GetImuModel(const QuarloCalibrationConfig<double>& config,
                                        int imu_id) {
  const auto it = config.id_to_imu.find(imu_id);
  CHECK(it != config.id_to_imu.end()) << "Failed to find IMU calibration id: " << imu_id;
  return it->second;
}

}  // namespace brenvik
