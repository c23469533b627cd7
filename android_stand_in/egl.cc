#include <EGL/egl.h>

#include "android_stand_in/egl.h"

// As with real EGL, a context is current per thread.

namespace {
thread_local EGLContext g_current_context = EGL_NO_CONTEXT;
}  // namespace

extern "C" EGLContext eglGetCurrentContext(void) { return g_current_context; }

namespace android_stand_in {

void SetCurrentEglContext(EGLContext context) { g_current_context = context; }

}  // namespace android_stand_in
