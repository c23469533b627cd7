#ifndef EGL_EGL_H_
#define EGL_EGL_H_

// The EGL calls the runtime makes: which GL context is current on the calling thread.
//
//   if (eglGetCurrentContext() == EGL_NO_CONTEXT) return KX_ERROR_MISSING_GL_CONTEXT;

#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* EGLContext;

#define EGL_NO_CONTEXT ((EGLContext)0)

// The context current on the calling thread; EGL_NO_CONTEXT on a thread that made none current.
ANDROID_STAND_IN_API EGLContext eglGetCurrentContext(void);

#ifdef __cplusplus
}
#endif

#endif  // EGL_EGL_H_
