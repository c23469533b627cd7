#ifndef ANDROID_STAND_IN_EGL_H_
#define ANDROID_STAND_IN_EGL_H_

// Control of the stand-in EGL, for tests and tools: which context is current on this thread.
//
//   android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
//   ... eglGetCurrentContext() now returns it on this thread only ...
//   android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);

#include <EGL/egl.h>

#include "android_stand_in/export.h"

namespace android_stand_in {

ANDROID_STAND_IN_API void SetCurrentEglContext(EGLContext context);

}  // namespace android_stand_in

#endif  // ANDROID_STAND_IN_EGL_H_
