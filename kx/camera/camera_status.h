#ifndef KX_CAMERA_CAMERA_STATUS_H_
#define KX_CAMERA_CAMERA_STATUS_H_

// The camera NDK's camera_status_t codes as util::Status values.
//
//   util::Status s = CameraStatusToStatus(ACameraManager_openCamera(...),
//   "ACameraManager_openCamera"); s.error_code();     // -10010, the NDK's code s.CanonicalCode();
//   // RESOURCE_EXHAUSTED s.error_message();  // "ACameraManager_openCamera"

#include <camera/NdkCameraError.h>

#include "absl/strings/string_view.h"
#include "util/task/status.h"

namespace kx {
namespace camera {

// "CameraStatusErrorSpaceClass": code texts are the NDK names ("ACAMERA_ERROR_CAMERA_IN_USE");
// an unlisted code reads "UNKNOWN", maps to UNKNOWN and logs "Unknown anroid camera status <code>".
const util::ErrorSpace* CameraStatusErrorSpace();

// OK for 0; otherwise a status of the camera space with `status` as code and `operation` (the
// NDK function's name) as message.
util::Status CameraStatusToStatus(camera_status_t status, absl::string_view operation);

}  // namespace camera
}  // namespace kx

#endif  // KX_CAMERA_CAMERA_STATUS_H_
