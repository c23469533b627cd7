// The export that creates a session, with the perception graph as its engine.

#include <functional>
#include <memory>

#include "kx/core/kx_c_api.h"
#include "kx/core/session_creation.h"
#include "kx/perception/motion_tracking_context.h"

extern "C" {

KxStatus KxSession_createImplementation(JNIEnv* env, jobject application_context,
                                        jobject class_loader, const char* sdk_version,
                                        KxSession** out_session) {
  return kx::core::CreateSession(env, application_context, class_loader, sdk_version,
                                 kx::perception::CreateMotionTrackingContext, out_session);
}

}  // extern "C"
