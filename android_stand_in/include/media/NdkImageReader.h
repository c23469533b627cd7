#ifndef MEDIA_NDK_IMAGE_READER_H_
#define MEDIA_NDK_IMAGE_READER_H_

// An image reader: a window that a camera fills, with a listener called on the reader's own
// thread when a frame is ready.

#include <stdint.h>

#include "android/native_window.h"
#include "android_stand_in/export.h"
#include "media/NdkImage.h"
#include "media/NdkMediaError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AImageReader AImageReader;

typedef void (*AImageReader_ImageCallback)(void* context, AImageReader* reader);

typedef struct AImageReader_ImageListener {
  void* context;
  AImageReader_ImageCallback onImageAvailable;
} AImageReader_ImageListener;

ANDROID_STAND_IN_API media_status_t AImageReader_new(int32_t width, int32_t height,
                                                     int32_t format, int32_t max_images,
                                                     AImageReader** reader);
// Waits for a running listener, then frees the reader and every buffer, also those of images not
// yet deleted. Its window is abandoned (frames written to it are lost) and goes with its last
// reference.
ANDROID_STAND_IN_API void AImageReader_delete(AImageReader* reader);
// The reader's own window, without a reference for the caller.
ANDROID_STAND_IN_API media_status_t AImageReader_getWindow(AImageReader* reader,
                                                           ANativeWindow** window);
ANDROID_STAND_IN_API media_status_t AImageReader_acquireLatestImage(AImageReader* reader,
                                                                    AImage** image);
// A null listener removes it.
ANDROID_STAND_IN_API media_status_t AImageReader_setImageListener(
    AImageReader* reader, AImageReader_ImageListener* listener);

#ifdef __cplusplus
}
#endif

#endif  // MEDIA_NDK_IMAGE_READER_H_
