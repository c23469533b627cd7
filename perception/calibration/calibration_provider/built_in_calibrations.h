#ifndef PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_BUILT_IN_CALIBRATIONS_H_
#define PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_BUILT_IN_CALIBRATIONS_H_

// XML calibrations compiled into the library, chosen by device type, for devices whose CAD
// calibration file cannot be read.
//
//   const std::string_view* xml = CadXmlStringFromHardcodedDeviceType(device_provider::kEmulator);
//   if (xml != nullptr) Parse(*xml);

#include <string_view>

#include "base/device_provider/device_provider.h"

namespace factory_cal_configs {

// Design values of the emulator: a 640x480 motion-tracking camera, two 1920x1080 cameras and a
// 320x180 depth camera.
extern const std::string_view kEmulatorCad;
// Design values of the first development kit.
extern const std::string_view kDevKitACad;
// The average calibration of one phone model sold under two device types.
extern const std::string_view kPhoneAAverage;

}  // namespace factory_cal_configs

namespace calibration_provider {

// The built-in text of the type (read-only, lives as long as the process), or null.
const std::string_view* CadXmlStringFromHardcodedDeviceType(const device_provider::DeviceType& type);

}  // namespace calibration_provider

#endif  // PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_BUILT_IN_CALIBRATIONS_H_
