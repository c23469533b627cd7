#ifndef ANDROID_STAND_IN_PROPERTIES_H_
#define ANDROID_STAND_IN_PROPERTIES_H_

// Control of the stand-in system-property table, for tests and tools.

#include <string>

#include "android_stand_in/export.h"

namespace android_stand_in {

ANDROID_STAND_IN_API void SetSystemProperty(const std::string& name, const std::string& value);
ANDROID_STAND_IN_API void ClearSystemProperty(const std::string& name);
ANDROID_STAND_IN_API void ClearAllSystemProperties();
// How many times __system_property_get was called for `name` since the last clear.
ANDROID_STAND_IN_API int SystemPropertyReads(const std::string& name);

}  // namespace android_stand_in

#endif  // ANDROID_STAND_IN_PROPERTIES_H_
