/*
 * Declares the C logging calls, which take a priority from one shared scale, a tag, and either
 * finished text or a printf format with its arguments.
 */
#ifndef ANDROID_LOG_H_
#define ANDROID_LOG_H_

// The Android log: one call writes one entry (priority, tag, text).

#include <stdarg.h>

#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Only the first value is written out and the rest count up from it, so ANDROID_LOG_ERROR is 6;
// inserting an entry would renumber those after it.
typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

ANDROID_STAND_IN_API int __android_log_write(int prio, const char* tag, const char* text);
// The attribute makes the compiler check the arguments from the fourth on against `fmt`, the
// third.
ANDROID_STAND_IN_API int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
ANDROID_STAND_IN_API int __android_log_vprint(int prio, const char* tag, const char* fmt,
                                              va_list ap);
ANDROID_STAND_IN_API void android_set_abort_message(const char* msg);

#ifdef __cplusplus
}
#endif

#endif  // ANDROID_LOG_H_
