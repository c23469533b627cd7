#ifndef BASE_DEVICE_PROVIDER_DEVICE_PROVIDER_H_
#define BASE_DEVICE_PROVIDER_DEVICE_PROVIDER_H_

// The kinds of device the system knows, recognised from the Android build fingerprint.
//
//   device_provider::DeviceType type = device_provider::GetDeviceType();   // this device
//   device_provider::InferDeviceTypeFromAndroidProperties(fingerprint);     // any fingerprint
//   LOG(INFO) << type;                                                       // "kEmulator"
//
// The numbers are stable: the development kits and partner devices below 1000, the phones
// between the markers kLeQuarloStart (1000) and kLeQuarloEnd (1092).

#include <ostream>
#include <string>

namespace device_provider {

enum DeviceType {
#define VELTRO_DEVICE_TYPE(name, number) name = number,
#include "base/device_provider/device_types.inc"
#undef VELTRO_DEVICE_TYPE
};

// The enumerator's name; any other number is fatal ("Invalid DeviceType: <number>").
std::string ToString(const DeviceType& type);
std::ostream& operator<<(std::ostream& out, const DeviceType& type);

// The type whose fingerprint key occurs in `fingerprint` (case-sensitive substring); when several
// do, the key first in byte order decides. kUnknownDevice when none occurs.
DeviceType InferDeviceTypeFromAndroidProperties(const std::string& fingerprint);

class DeviceProvider {
 public:
  DeviceProvider() = default;
  // Reads "ro.build.fingerprint" and sets the type from it; false (with an ERROR line) when it
  // names no known device.
  bool InferDeviceTypeFromLiveStream();
  DeviceType device_type() const { return device_type_; }

 private:
  DeviceType device_type_ = kUnknownDevice;
};

// The process-wide provider; the property is read once, by the first call.
DeviceProvider& Instance();
DeviceType GetDeviceType();
bool IsDeviceType11();

}  // namespace device_provider

#endif  // BASE_DEVICE_PROVIDER_DEVICE_PROVIDER_H_
