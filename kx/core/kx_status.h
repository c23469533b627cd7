#ifndef KX_CORE_KX_STATUS_H_
#define KX_CORE_KX_STATUS_H_

// The C API's status codes inside the runtime: a util::Status of KxStatusErrorSpace() carries a
// KxStatus code, and every status leaves the C boundary as a KxStatus.
//
//   util::Status Pause() {
//     if (paused_) return kx::MakeStatusError(KX_ERROR_SESSION_PAUSED, UTIL_LOC, "");
//     ...
//   }
//   return kx::StatusToKxStatusLogged(session->Pause());   // 0, or the code after an ERROR line
//
// Statuses of other spaces reach the application as KX_ERROR_FATAL; their text is only in the log.

#include <cstdint>

#include "absl/strings/string_view.h"
#include "kx/core/kx_c_api.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

namespace kx {

// The one space of KxStatus codes, named "KxStatusErrorSpace". A status belongs to it when its
// space is this very object; a space of the same name elsewhere is a different space.
const util::ErrorSpace* KxStatusErrorSpace();

// util::Status(KxStatusErrorSpace(), code, message), with the call site kept for diagnostics.
util::StatusBuilder MakeStatusError(int32_t code, util::SourceLocation location,
                                    absl::string_view message);

// OK: KX_SUCCESS. A KxStatusErrorSpace status: its code. Any other: KX_SUCCESS when its canonical
// code is OK, else KX_ERROR_FATAL.
int32_t ToKxStatus(const util::Status& status);

// ToKxStatus, after logging a failed status as one ERROR line.
int32_t StatusToKxStatusLogged(const util::Status& status);

}  // namespace kx

#endif  // KX_CORE_KX_STATUS_H_
