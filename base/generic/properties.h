#ifndef BASE_GENERIC_PROPERTIES_H_
#define BASE_GENERIC_PROPERTIES_H_

// Android system properties with a default.
//
//   char value[PROP_VALUE_MAX];                       // 92 bytes
//   generic::exec_property_get("debug.veltro.level", value, "0");

#include <sys/system_properties.h>

namespace generic {

// Fills `value` (at least PROP_VALUE_MAX = 92 bytes) with the property `name` and returns its
// length. When the property is unset or empty, copies `default_value` instead, cut to 91
// characters and always terminated, and returns the copied length.
int exec_property_get(const char* name, char* value, const char* default_value);

}  // namespace generic

#endif  // BASE_GENERIC_PROPERTIES_H_
