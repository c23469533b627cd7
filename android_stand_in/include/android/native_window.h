#ifndef ANDROID_NATIVE_WINDOW_H_
#define ANDROID_NATIVE_WINDOW_H_

// A native window: a reference-counted producer endpoint that cameras render into.

#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ANativeWindow ANativeWindow;

ANDROID_STAND_IN_API void ANativeWindow_acquire(ANativeWindow* window);
ANDROID_STAND_IN_API void ANativeWindow_release(ANativeWindow* window);

#ifdef __cplusplus
}
#endif

#endif  // ANDROID_NATIVE_WINDOW_H_
