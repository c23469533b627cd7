/*
 * Gives a client its way into the camera API: create a manager, list the camera ids, read the
 * characteristics of a candidate, then open one by id to get an ACameraDevice. Availability
 * callbacks report cameras that come and go in the meantime. The manager, the id list and the
 * characteristics each have their own release function.
 */
#ifndef CAMERA_NDK_CAMERA_MANAGER_H_
#define CAMERA_NDK_CAMERA_MANAGER_H_

// The camera manager: lists the device's cameras, reads their characteristics, opens them.

#include "android_stand_in/export.h"
#include "camera/NdkCameraDevice.h"
#include "camera/NdkCameraError.h"
#include "camera/NdkCameraMetadata.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraManager ACameraManager;

// The strings belong to the list, so copy an id that must outlive
// ACameraManager_deleteCameraIdList.
typedef struct ACameraIdList {
  int numCameras;
  const char** cameraIds;
} ACameraIdList;

typedef void (*ACameraManager_AvailabilityCallback)(void* context, const char* camera_id);

// The struct tag and the typedef differ; the functions below take the typedef name.
typedef struct ACameraManager_AvailabilityListener {
  void* context;
  ACameraManager_AvailabilityCallback onCameraAvailable;
  ACameraManager_AvailabilityCallback onCameraUnavailable;
} ACameraManager_AvailabilityCallbacks;

ANDROID_STAND_IN_API ACameraManager* ACameraManager_create(void);
ANDROID_STAND_IN_API void ACameraManager_delete(ACameraManager* manager);
ANDROID_STAND_IN_API camera_status_t ACameraManager_getCameraIdList(ACameraManager* manager,
                                                                    ACameraIdList** camera_ids);
ANDROID_STAND_IN_API void ACameraManager_deleteCameraIdList(ACameraIdList* camera_ids);
ANDROID_STAND_IN_API camera_status_t ACameraManager_registerAvailabilityCallback(
    ACameraManager* manager, const ACameraManager_AvailabilityCallbacks* callback);
// In the NDK, a registration is matched by its context and function pointers, so pass the same
// values that were registered.
ANDROID_STAND_IN_API camera_status_t ACameraManager_unregisterAvailabilityCallback(
    ACameraManager* manager, const ACameraManager_AvailabilityCallbacks* callback);
// The caller owns the returned metadata and frees it with ACameraMetadata_free.
ANDROID_STAND_IN_API camera_status_t ACameraManager_getCameraCharacteristics(
    ACameraManager* manager, const char* camera_id, ACameraMetadata** characteristics);
ANDROID_STAND_IN_API camera_status_t ACameraManager_openCamera(
    ACameraManager* manager, const char* camera_id, ACameraDevice_StateCallbacks* callback,
    ACameraDevice** device);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_NDK_CAMERA_MANAGER_H_
