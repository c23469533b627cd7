/*
 * Lets the system lookup write straight into the caller's buffer, then overwrites it with the
 * default if no characters came back.
 */
#include "base/generic/properties.h"

#include <cstring>

namespace generic {

int exec_property_get(const char* name, char* value, const char* default_value) {
  const int length = __system_property_get(name, value);
  if (length > 0) return length;
  std::strncpy(value, default_value, PROP_VALUE_MAX);
  // strncpy adds no terminator when the default has 92 or more characters.
  value[PROP_VALUE_MAX - 1] = '\0';
  return static_cast<int>(std::strlen(value));
}

}  // namespace generic
