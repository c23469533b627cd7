#ifndef ANDROID_NATIVE_WINDOW_JNI_H_
#define ANDROID_NATIVE_WINDOW_JNI_H_

#include <jni.h>

#include "android/native_window.h"
#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The window behind a Java android.view.Surface, with one reference taken for the caller
// (ANativeWindow_release gives it back); null for a null surface.
ANDROID_STAND_IN_API ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface);

#ifdef __cplusplus
}
#endif

#endif  // ANDROID_NATIVE_WINDOW_JNI_H_
