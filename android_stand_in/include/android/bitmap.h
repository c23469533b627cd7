#ifndef ANDROID_BITMAP_H_
#define ANDROID_BITMAP_H_

// The Android bitmap API: the shape of a Java android.graphics.Bitmap and access to its pixels.
//
//   AndroidBitmapInfo info;
//   void* pixels = nullptr;
//   if (AndroidBitmap_getInfo(env, bitmap, &info) >= 0 &&
//       AndroidBitmap_lockPixels(env, bitmap, &pixels) >= 0) {
//     ... info.height * info.stride bytes at `pixels` ...
//     AndroidBitmap_unlockPixels(env, bitmap);
//   }

#include <jni.h>
#include <stdint.h>

#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ANDROID_BITMAP_RESULT_SUCCESS = 0,
  ANDROID_BITMAP_RESULT_BAD_PARAMETER = -1,
  ANDROID_BITMAP_RESULT_JNI_EXCEPTION = -2,
  ANDROID_BITMAP_RESULT_ALLOCATION_FAILED = -3,
};

enum AndroidBitmapFormat {
  ANDROID_BITMAP_FORMAT_NONE = 0,
  ANDROID_BITMAP_FORMAT_RGBA_8888 = 1,
  ANDROID_BITMAP_FORMAT_RGB_565 = 4,
  ANDROID_BITMAP_FORMAT_RGBA_4444 = 7,
  ANDROID_BITMAP_FORMAT_A_8 = 8,
};

typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t stride;  // bytes per row
  int32_t format;   // an AndroidBitmapFormat
  uint32_t flags;
} AndroidBitmapInfo;

// Each returns ANDROID_BITMAP_RESULT_SUCCESS or a negative ANDROID_BITMAP_RESULT_* value.
ANDROID_STAND_IN_API int AndroidBitmap_getInfo(JNIEnv* env, jobject jbitmap,
                                               AndroidBitmapInfo* info);
// The pixels stay at *addrPtr until the matching unlock.
ANDROID_STAND_IN_API int AndroidBitmap_lockPixels(JNIEnv* env, jobject jbitmap, void** addrPtr);
ANDROID_STAND_IN_API int AndroidBitmap_unlockPixels(JNIEnv* env, jobject jbitmap);

#ifdef __cplusplus
}
#endif

#endif  // ANDROID_BITMAP_H_
