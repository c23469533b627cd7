/*
 * Turns an open camera into something that can stream: it makes requests from templates and builds
 * a session from a set of output windows. The order is to wrap each window in an
 * ACaptureSessionOutput, add the outputs to a container, and pass that container to
 * ACameraDevice_createCaptureSession. The device itself comes from ACameraManager_openCamera and
 * is given up with ACameraDevice_close.
 */
#ifndef CAMERA_NDK_CAMERA_DEVICE_H_
#define CAMERA_NDK_CAMERA_DEVICE_H_

// An open camera device: it creates capture requests and capture sessions.

#include <stdint.h>

#include "android/native_window.h"
#include "android_stand_in/export.h"
#include "camera/NdkCameraCaptureSession.h"
#include "camera/NdkCameraError.h"
#include "camera/NdkCaptureRequest.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraDevice ACameraDevice;

typedef void (*ACameraDevice_StateCallback)(void* context, ACameraDevice* device);
typedef void (*ACameraDevice_ErrorStateCallback)(void* context, ACameraDevice* device, int error);

// Passed when the camera is opened, so the handlers are in place before the device can fail or
// vanish.
typedef struct ACameraDevice_StateCallbacks {
  void* context;
  ACameraDevice_StateCallback onDisconnected;
  ACameraDevice_ErrorStateCallback onError;
} ACameraDevice_StateCallbacks;

// The values are those of the NDK and start at 1, so a zeroed variable names no template.
typedef enum {
  TEMPLATE_PREVIEW = 1,
  TEMPLATE_STILL_CAPTURE = 2,
  TEMPLATE_RECORD = 3,
  TEMPLATE_VIDEO_SNAPSHOT = 4,
  TEMPLATE_ZERO_SHUTTER_LAG = 5,
  TEMPLATE_MANUAL = 6,
} ACameraDevice_request_template;

typedef struct ACaptureSessionOutput ACaptureSessionOutput;
typedef struct ACaptureSessionOutputContainer ACaptureSessionOutputContainer;

ANDROID_STAND_IN_API camera_status_t ACameraDevice_close(ACameraDevice* device);
// The template picks the starting settings; the caller then adjusts them with the
// ACaptureRequest_setEntry functions and frees the request with ACaptureRequest_free.
ANDROID_STAND_IN_API camera_status_t ACameraDevice_createCaptureRequest(
    const ACameraDevice* device, ACameraDevice_request_template template_id,
    ACaptureRequest** request);

ANDROID_STAND_IN_API camera_status_t ACaptureSessionOutputContainer_create(
    ACaptureSessionOutputContainer** container);
ANDROID_STAND_IN_API void ACaptureSessionOutputContainer_free(
    ACaptureSessionOutputContainer* container);
ANDROID_STAND_IN_API camera_status_t ACaptureSessionOutput_create(ANativeWindow* window,
                                                                  ACaptureSessionOutput** output);
ANDROID_STAND_IN_API void ACaptureSessionOutput_free(ACaptureSessionOutput* output);
// Outputs are told apart by the ACaptureSessionOutput object, so keep the pointer that was added
// in order to remove it later.
ANDROID_STAND_IN_API camera_status_t ACaptureSessionOutputContainer_add(
    ACaptureSessionOutputContainer* container, const ACaptureSessionOutput* output);
ANDROID_STAND_IN_API camera_status_t ACaptureSessionOutputContainer_remove(
    ACaptureSessionOutputContainer* container, const ACaptureSessionOutput* output);

// In the NDK, a device has one session at a time, and creating another closes the one before it. A
// window must be among these outputs before a request of the session may target it.
ANDROID_STAND_IN_API camera_status_t ACameraDevice_createCaptureSession(
    ACameraDevice* device, const ACaptureSessionOutputContainer* outputs,
    const ACameraCaptureSession_stateCallbacks* callbacks, ACameraCaptureSession** session);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_NDK_CAMERA_DEVICE_H_
