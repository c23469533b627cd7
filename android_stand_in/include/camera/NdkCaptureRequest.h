/*
 * Describes one capture as a set of tagged settings plus the windows that receive its image. A
 * window is first wrapped in an ACameraOutputTarget, which is then added to a request made by
 * ACameraDevice_createCaptureRequest. The finished request is handed to a capture session.
 */
#ifndef CAMERA_NDK_CAPTURE_REQUEST_H_
#define CAMERA_NDK_CAPTURE_REQUEST_H_

// Capture requests: the settings of a capture and the windows it fills.

#include <stdint.h>

#include "android/native_window.h"
#include "android_stand_in/export.h"
#include "camera/NdkCameraError.h"
#include "camera/NdkCameraMetadata.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraOutputTarget ACameraOutputTarget;
typedef struct ACaptureRequest ACaptureRequest;

ANDROID_STAND_IN_API camera_status_t ACameraOutputTarget_create(ANativeWindow* window,
                                                                ACameraOutputTarget** output);
ANDROID_STAND_IN_API void ACameraOutputTarget_free(ACameraOutputTarget* output);

// Adds a target without taking it over; the caller still frees it with ACameraOutputTarget_free.
ANDROID_STAND_IN_API camera_status_t ACaptureRequest_addTarget(ACaptureRequest* request,
                                                               const ACameraOutputTarget* output);
ANDROID_STAND_IN_API camera_status_t ACaptureRequest_removeTarget(
    ACaptureRequest* request, const ACameraOutputTarget* output);

// The count is in elements, not bytes, and the function must match the type of the tag: byte enums
// such as ACAMERA_CONTROL_AE_MODE go here with a count of 1.
ANDROID_STAND_IN_API camera_status_t ACaptureRequest_setEntry_u8(ACaptureRequest* request,
                                                                 uint32_t tag, uint32_t count,
                                                                 const uint8_t* data);
// ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, for example, takes two values, minimum then maximum: count
// 2 with {30, 30} asks for a fixed 30 fps.
ANDROID_STAND_IN_API camera_status_t ACaptureRequest_setEntry_i32(ACaptureRequest* request,
                                                                  uint32_t tag, uint32_t count,
                                                                  const int32_t* data);
ANDROID_STAND_IN_API camera_status_t ACaptureRequest_setEntry_float(ACaptureRequest* request,
                                                                    uint32_t tag, uint32_t count,
                                                                    const float* data);
ANDROID_STAND_IN_API void ACaptureRequest_free(ACaptureRequest* request);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_NDK_CAPTURE_REQUEST_H_
