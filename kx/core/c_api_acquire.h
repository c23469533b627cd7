#ifndef KX_CORE_C_API_ACQUIRE_H_
#define KX_CORE_C_API_ACQUIRE_H_

// How an acquire export hands the session's answer to the application.
//
//   KxStatus KxFrame_acquirePointCloud(..., KxPointCloud** out_point_cloud) {
//     ... argument checks ...
//     return kx::core::HandOutAcquired(session->AcquirePointCloud(frame), out_point_cloud);
//   }

#include "kx/core/kx_c_api.h"
#include "kx/core/kx_status.h"
#include "kx/core/ref_counted.h"
#include "util/task/statusor.h"

namespace kx {
namespace core {

// Success: *out receives the object with a reference of its own, KX_SUCCESS. Failure: the status
// converted (and logged), *out left as it was. The reference `result` held goes with it either
// way, so the application ends with exactly one.
template <typename T>
KxStatus HandOutAcquired(util::StatusOr<RefPtr<T>> result, T** out) {
  if (!result.ok()) return StatusToKxStatusLogged(result.status());
  *out = AcquireReference(result.ValueOrDie().get());
  return KX_SUCCESS;
}

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_C_API_ACQUIRE_H_
