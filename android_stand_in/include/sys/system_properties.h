#ifndef SYS_SYSTEM_PROPERTIES_H_
#define SYS_SYSTEM_PROPERTIES_H_

// Android system properties: name/value pairs, values at most PROP_VALUE_MAX - 1 characters.

#include "android_stand_in/export.h"

#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the property's value (terminated) into `value`, which holds PROP_VALUE_MAX bytes, and
// returns its length; an unset property gives length 0 and an empty value.
ANDROID_STAND_IN_API int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif

#endif  // SYS_SYSTEM_PROPERTIES_H_
