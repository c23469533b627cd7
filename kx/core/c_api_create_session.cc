// The export that creates a session, with the perception graph as its engine.

#include <functional>
#include <memory>

#include "base/logging/logging.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/session_creation.h"

namespace kx {
namespace perception {

// Built with the perception graph. Weak until that is linked into the library: without it a
// session cannot run, and creation says so.
std::unique_ptr<MotionTrackingInterface> CreateMotionTrackingContext(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    const engine_data::DatasetId& dataset_id,
    std::function<void(logs::proto::vr::veltro::VeltroLog)> log_sink) __attribute__((weak));

}  // namespace perception
}  // namespace kx

extern "C" {

KxStatus KxSession_createImplementation(JNIEnv* env, jobject application_context,
                                        jobject class_loader, const char* sdk_version,
                                        KxSession** out_session) {
  if (out_session == nullptr) return KX_ERROR_INVALID_ARGUMENT;
  if (kx::perception::CreateMotionTrackingContext == nullptr) {
    LOG(ERROR) << "This library was built without the perception graph.";
    return KX_ERROR_FATAL;
  }
  return kx::core::CreateSession(env, application_context, class_loader, sdk_version,
                                 kx::perception::CreateMotionTrackingContext, out_session);
}

}  // extern "C"
