/*
 * Finds out which device the process runs on by searching the build fingerprint for known
 * substrings. The enumerators, their names and the substrings are generated from two .inc lists,
 * so a new device is added there. Instance() runs the detection once, and GetDeviceType() and
 * IsDeviceType11() answer from its stored result.
 */
#include "base/device_provider/device_provider.h"

#include <sys/system_properties.h>

#include <map>

#include "base/generic/properties.h"
#include "base/logging/logging.h"

namespace device_provider {
namespace {

struct FingerprintKey {
  const char* key;
  DeviceType type;
};

constexpr FingerprintKey kFingerprintKeys[] = {
#define VELTRO_FINGERPRINT_KEY(key, type) {key, type},
#include "base/device_provider/fingerprint_keys.inc"
#undef VELTRO_FINGERPRINT_KEY
};

}  // namespace

std::string ToString(const DeviceType& type) {
  switch (type) {
#define VELTRO_DEVICE_TYPE(name, number) \
  case name:                             \
    return #name;
#include "base/device_provider/device_types.inc"
#undef VELTRO_DEVICE_TYPE
  }
  // The cast to int is essential: streaming the DeviceType itself would call ToString again and
  // recurse without end.
  LOG(FATAL) << "Invalid DeviceType: " << static_cast<int>(type);
}

std::ostream& operator<<(std::ostream& out, const DeviceType& type) {
  return out << ToString(type);
}

DeviceType InferDeviceTypeFromAndroidProperties(const std::string& fingerprint) {
  // The map sorts the keys by bytes, so the order of the list does not affect which match wins.
  // For a key listed twice, emplace keeps the first type.
  const std::map<std::string, DeviceType> keys(
      [] {
        std::map<std::string, DeviceType> m;
        for (const FingerprintKey& k : kFingerprintKeys) m.emplace(k.key, k.type);
        return m;
      }());
  for (const auto& [key, type] : keys) {
    if (fingerprint.find(key) != std::string::npos) return type;
  }
  return kUnknownDevice;
}

bool DeviceProvider::InferDeviceTypeFromLiveStream() {
  char fingerprint[PROP_VALUE_MAX];
  // "0" is the fallback text; it contains no key and so ends up as kUnknownDevice.
  generic::exec_property_get("ro.build.fingerprint", fingerprint, "0");
  device_type_ = InferDeviceTypeFromAndroidProperties(fingerprint);
  if (device_type_ != kUnknownDevice) {
    LOG(INFO) << "Identified device type: " << ToString(device_type_);
    return true;
  }
  LOG(ERROR) << "Could not identify device type from build fingerprint '" << fingerprint << "'.";
  return false;
}

DeviceProvider& Instance() {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // detection. A failed detection is kept too and not retried.
  static DeviceProvider provider = [] {
    DeviceProvider p;
    p.InferDeviceTypeFromLiveStream();
    return p;
  }();
  return provider;
}

DeviceType GetDeviceType() { return Instance().device_type(); }

bool IsDeviceType11() { return GetDeviceType() == kPartnerPhoneA; }

}  // namespace device_provider
