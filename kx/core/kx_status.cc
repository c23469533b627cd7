/*
 * Maps KxStatus codes to names and canonical codes through two tables, and wraps them in an error
 * space built from three plain functions. MakeStatusError stamps a status with the address of that
 * space. The canonical lookup and the conversion back to a raw code both compare that address, so
 * the number in a status of another space is not read as a KxStatus.
 */
#include "kx/core/kx_status.h"

#include <string>

#include "base/logging/logging.h"

namespace kx {
namespace {

struct CodeInfo {
  const char* name;
  int canonical;
};

// Indexed by code + 12 for -12 … -1.
constexpr CodeInfo kErrors[] = {
    {"KX_ERROR_NOT_YET_AVAILABLE", util::error::FAILED_PRECONDITION},
    {"KX_ERROR_RESOURCE_EXHAUSTED", util::error::RESOURCE_EXHAUSTED},
    {"KX_ERROR_DEADLINE_EXCEEDED", util::error::DEADLINE_EXCEEDED},
    {"KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED", util::error::PERMISSION_DENIED},
    {"KX_ERROR_UNSUPPORTED_CONFIGURATION", util::error::INVALID_ARGUMENT},
    {"KX_ERROR_MISSING_GL_CONTEXT", util::error::FAILED_PRECONDITION},
    {"KX_ERROR_TEXTURE_NOT_SET", util::error::FAILED_PRECONDITION},
    {"KX_ERROR_NOT_TRACKING", util::error::FAILED_PRECONDITION},
    {"KX_ERROR_SESSION_NOT_PAUSED", util::error::FAILED_PRECONDITION},
    {"KX_ERROR_SESSION_PAUSED", util::error::FAILED_PRECONDITION},
    {"KX_ERROR_FATAL", util::error::INTERNAL},
    {"KX_ERROR_INVALID_ARGUMENT", util::error::INVALID_ARGUMENT},
};

// Indexed by code + 104 for -104 … -100.
constexpr CodeInfo kUnavailable[] = {
    {"KX_UNAVAILABLE_SDK_TOO_OLD", util::error::NOT_FOUND},
    {"KX_UNAVAILABLE_APK_TOO_OLD", util::error::NOT_FOUND},
    {"KX_UNAVAILABLE_ANDROID_VERSION_NOT_SUPPORTED", util::error::NOT_FOUND},
    {"KX_UNAVAILABLE_DEVICE_NOT_COMPATIBLE", util::error::NOT_FOUND},
    {"KX_UNAVAILABLE_VELTRO_NOT_INSTALLED", util::error::NOT_FOUND},
};

constexpr CodeInfo kSuccess = {"KX_SUCCESS", util::error::OK};

// Null for a code outside both tables. Code -5 reads kErrors[7], KX_ERROR_NOT_TRACKING, and -103
// reads kUnavailable[1], KX_UNAVAILABLE_APK_TOO_OLD. Rows must stay in ascending code order
// without gaps, and a new code needs the range bound and the offset changed with it.
const CodeInfo* FindCode(int code) {
  if (code == 0) return &kSuccess;
  if (code >= -12 && code <= -1) return &kErrors[code + 12];
  if (code >= -104 && code <= -100) return &kUnavailable[code + 104];
  return nullptr;
}

std::string SpaceName(const util::ErrorSpace*) { return "KxStatusErrorSpace"; }

// An unknown code logs here, so merely asking for the text can write an ERROR line.
std::string CodeText(const util::ErrorSpace*, int code) {
  if (const CodeInfo* info = FindCode(code)) return info->name;
  LOG(ERROR) << "Unknown KxStatus code " << code;
  return "Unknown Code";
}

int CanonicalCode(const util::ErrorSpace* space, const util::Status& status) {
  if (status.error_space() != space) return util::error::UNKNOWN;
  // A code outside the table is a failure of unknown kind, never OK.
  const CodeInfo* info = FindCode(status.error_code());
  return info != nullptr ? info->canonical : util::error::UNKNOWN;
}

const util::ErrorSpace kKxStatusErrorSpace = {&SpaceName, &CodeText, &CanonicalCode};

}  // namespace

const util::ErrorSpace* KxStatusErrorSpace() { return &kKxStatusErrorSpace; }

util::StatusBuilder MakeStatusError(int32_t code, util::SourceLocation location,
                                    absl::string_view message) {
  return util::StatusBuilder(util::Status(&kKxStatusErrorSpace, code, message), location);
}

int32_t ToKxStatus(const util::Status& status) {
  if (status.ok()) return KX_SUCCESS;
  // Returned unchecked: a code outside the tables, such as 7, leaves as 7.
  if (status.error_space() == &kKxStatusErrorSpace) return status.error_code();
  return status.CanonicalCode() == util::error::OK ? KX_SUCCESS : KX_ERROR_FATAL;
}

int32_t StatusToKxStatusLogged(const util::Status& status) {
  // The message is lost in the conversion to a number, so it is logged first.
  if (!status.ok()) LOG(ERROR) << status;
  return ToKxStatus(status);
}

}  // namespace kx
