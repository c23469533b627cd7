/*
 * Gives the NDK's camera codes an error space, so that they travel inside util::Status unchanged.
 * CameraStatusToStatus only stores the number; its name and canonical code are looked up in a
 * table later, when a caller asks the space for them. The space is also registered with the status
 * library during static initialization.
 */
#include "kx/camera/camera_status.h"

#include <string>

#include "base/logging/logging.h"

namespace kx {
namespace camera {
namespace {

struct CodeInfo {
  const char* name;
  int canonical;
};

// Indexed by -code - 10000 for -10000 … -10013.
constexpr CodeInfo kErrors[] = {
    {"ACAMERA_ERROR_UNKNOWN", util::error::UNKNOWN},
    {"ACAMERA_ERROR_INVALID_PARAMETER", util::error::INVALID_ARGUMENT},
    {"ACAMERA_ERROR_CAMERA_DISCONNECTED", util::error::ABORTED},
    {"ACAMERA_ERROR_NOT_ENOUGH_MEMORY", util::error::RESOURCE_EXHAUSTED},
    {"ACAMERA_ERROR_METADATA_NOT_FOUND", util::error::NOT_FOUND},
    {"ACAMERA_ERROR_CAMERA_DEVICE", util::error::INTERNAL},
    {"ACAMERA_ERROR_CAMERA_SERVICE", util::error::INTERNAL},
    {"ACAMERA_ERROR_SESSION_CLOSED", util::error::FAILED_PRECONDITION},
    {"ACAMERA_ERROR_INVALID_OPERATION", util::error::UNAVAILABLE},
    {"ACAMERA_ERROR_STREAM_CONFIGURE_FAIL", util::error::FAILED_PRECONDITION},
    {"ACAMERA_ERROR_CAMERA_IN_USE", util::error::RESOURCE_EXHAUSTED},
    {"ACAMERA_ERROR_MAX_CAMERA_IN_USE", util::error::RESOURCE_EXHAUSTED},
    {"ACAMERA_ERROR_CAMERA_DISABLED", util::error::UNAVAILABLE},
    {"ACAMERA_ERROR_PERMISSION_DENIED", util::error::PERMISSION_DENIED},
};

// Kept apart from the table because 0 lies outside its index range.
constexpr CodeInfo kOk = {"ACAMERA_OK", util::error::OK};

// Null (after logging) for a code outside the table.
const CodeInfo* FindCode(int code) {
  if (code == 0) return &kOk;
  // Both bounds are tested before indexing: -10010 gives entry 10, ACAMERA_ERROR_CAMERA_IN_USE,
  // and -10013 gives 13, the last. A new code needs its entry in position and a lower bound here.
  if (code <= -10000 && code >= -10013) return &kErrors[-code - 10000];
  // Runs on each lookup, so asking for both text and canonical code logs twice. The test matches
  // this wording exactly.
  LOG(ERROR) << "Unknown anroid camera status " << code;
  return nullptr;
}

std::string SpaceName(const util::ErrorSpace*) { return "CameraStatusErrorSpaceClass"; }

std::string CodeText(const util::ErrorSpace*, int code) {
  const CodeInfo* info = FindCode(code);
  return info != nullptr ? info->name : "UNKNOWN";
}

int CanonicalCode(const util::ErrorSpace* space, const util::Status& status) {
  // Another space's numbers mean something else, so they are never looked up here, and nothing is
  // logged.
  if (status.error_space() != space) return util::error::UNKNOWN;
  const CodeInfo* info = FindCode(status.error_code());
  return info != nullptr ? info->canonical : util::error::UNKNOWN;
}

const util::ErrorSpace kCameraStatusErrorSpace = {&SpaceName, &CodeText, &CanonicalCode};

const util::ErrorSpace* Factory() { return &kCameraStatusErrorSpace; }
// The variable exists for its initializer, which performs the registration.
const bool kRegistered = util::RegisterErrorSpaceFactory(&Factory);

}  // namespace

const util::ErrorSpace* CameraStatusErrorSpace() { return &kCameraStatusErrorSpace; }

util::Status CameraStatusToStatus(camera_status_t status, absl::string_view operation) {
  if (status == ACAMERA_OK) return util::OkStatus();
  // An unlisted code is stored as it is, without a log line.
  return util::Status(&kCameraStatusErrorSpace, status, operation);
}

}  // namespace camera
}  // namespace kx
