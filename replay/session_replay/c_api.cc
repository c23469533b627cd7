/*
 * Opens a shared library and fills a table of function pointers by name, driven by the list macro
 * REPLAY_KX_FUNCTIONS, so adding a function to that list is enough to have it declared and
 * resolved. The pointers are gathered in a local table and handed over once all of them are found,
 * so a failed load leaves the caller's table as it was. A separate helper turns status codes into
 * text.
 */
#include "replay/session_replay/c_api.h"

#include <dlfcn.h>

namespace replay {

util::Status LoadCApi(const std::string& library_path, CApi* api) {
  // RTLD_NOW binds the library's undefined functions here, so an unresolved one fails this call
  // and not a later one; RTLD_LOCAL keeps its symbols from resolving references in libraries
  // loaded afterwards.
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Reading dlerror clears it, so the result is kept; a second call could return null.
    const char* why = dlerror();
    return util::FailedPreconditionError(library_path + ": cannot load" +
                                         (why != nullptr ? std::string(": ") + why : ""));
  }
  CApi loaded;
  std::string missing;
// The stringised name is both the symbol to look up and the text of the error. The loop-free
// expansion goes on after a miss, so one message lists all absent names, separated by commas.
#define REPLAY_KX_RESOLVE(name)                                                          \
  loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));              \
  if (loaded.name == nullptr) missing += missing.empty() ? #name : ", " #name;
  REPLAY_KX_FUNCTIONS(REPLAY_KX_RESOLVE)
#undef REPLAY_KX_RESOLVE
  if (!missing.empty()) {
    // Kept loaded: unloading a library whose initialisers ran is not safe in general.
    return util::FailedPreconditionError(library_path + ": does not export " + missing);
  }
  *api = loaded;
  return util::OkStatus();
}

std::string KxStatusName(int32_t status) {
  switch (status) {
    case KX_SUCCESS: return "KX_SUCCESS";
    case KX_ERROR_INVALID_ARGUMENT: return "KX_ERROR_INVALID_ARGUMENT";
    case KX_ERROR_FATAL: return "KX_ERROR_FATAL";
    case KX_ERROR_SESSION_PAUSED: return "KX_ERROR_SESSION_PAUSED";
    case KX_ERROR_SESSION_NOT_PAUSED: return "KX_ERROR_SESSION_NOT_PAUSED";
    case KX_ERROR_NOT_TRACKING: return "KX_ERROR_NOT_TRACKING";
    case KX_ERROR_TEXTURE_NOT_SET: return "KX_ERROR_TEXTURE_NOT_SET";
    case KX_ERROR_MISSING_GL_CONTEXT: return "KX_ERROR_MISSING_GL_CONTEXT";
    case KX_ERROR_UNSUPPORTED_CONFIGURATION: return "KX_ERROR_UNSUPPORTED_CONFIGURATION";
    case KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED: return "KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED";
    case KX_ERROR_DEADLINE_EXCEEDED: return "KX_ERROR_DEADLINE_EXCEEDED";
    case KX_ERROR_RESOURCE_EXHAUSTED: return "KX_ERROR_RESOURCE_EXHAUSTED";
    case KX_ERROR_NOT_YET_AVAILABLE: return "KX_ERROR_NOT_YET_AVAILABLE";
    case KX_UNAVAILABLE_VELTRO_NOT_INSTALLED: return "KX_UNAVAILABLE_VELTRO_NOT_INSTALLED";
    case KX_UNAVAILABLE_DEVICE_NOT_COMPATIBLE: return "KX_UNAVAILABLE_DEVICE_NOT_COMPATIBLE";
    case KX_UNAVAILABLE_ANDROID_VERSION_NOT_SUPPORTED:
      return "KX_UNAVAILABLE_ANDROID_VERSION_NOT_SUPPORTED";
    case KX_UNAVAILABLE_APK_TOO_OLD: return "KX_UNAVAILABLE_APK_TOO_OLD";
    case KX_UNAVAILABLE_SDK_TOO_OLD: return "KX_UNAVAILABLE_SDK_TOO_OLD";
    default: return std::to_string(status);
  }
}

}  // namespace replay
