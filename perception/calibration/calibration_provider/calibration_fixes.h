#ifndef PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_CALIBRATION_FIXES_H_
#define PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_CALIBRATION_FIXES_H_

// What the calibration provider does to calibrations before it keeps one: checks the device
// frame against the CAD calibration, repairs known defects of some device types, hangs every
// camera off the IMU, merges the active calibration over the CAD one, and repairs a partner
// device's depth camera.
//
//   bool valid = ConvertCameraToCameraTransforms(&config.a_T_b_map);
//   MergeCalibrationConfigs(cad, active, &result);

#include <set>
#include <utility>

#include "base/device_provider/device_provider.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"

namespace calibration_provider {
namespace internal {

using CalibrationConfig = brenvik::QuarloCalibrationConfig<double>;
using ExtrinsicsMap = decltype(CalibrationConfig::a_T_b_map);

void CheckDeviceWrtIMUTransform(const CalibrationConfig& active, const CalibrationConfig& cad);

void ApplyDeviceSpecificActiveCalibrationFixes(const device_provider::DeviceType& device_type,
                                               CalibrationConfig* active_calibration_config);

// Afterwards no camera is the parent of an entry. False when an inconsistent camera-to-camera
// loop other than between cameras 0 and 4 makes the calibration unusable.
bool ConvertCameraToCameraTransforms(ExtrinsicsMap* a_T_b_map);

void MergeCalibrationConfigs(const CalibrationConfig& cad, const CalibrationConfig& active,
                             CalibrationConfig* out);

void LegacyDepthFixes(CalibrationConfig* calibration);

void AddOrReplaceExtrinsicsIntoCalibration(brenvik::SensorFrameId frame_a_id,
                                           brenvik::SensorFrameId frame_b_id,
                                           const geometry_toolbox::TypedTransformation<double>& a_T_b,
                                           CalibrationConfig* out);

void AddOrReplaceCameraIntoCalibration(int camera_id, const camera_models::CameraModel<double>& camera,
                                       CalibrationConfig* out);

}  // namespace internal
}  // namespace calibration_provider

#endif  // PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_CALIBRATION_FIXES_H_
