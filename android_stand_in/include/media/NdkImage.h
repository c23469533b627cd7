/*
 * Gives read access to the size, format, timestamp and pixel planes of an acquired image. Results
 * come back through pointers, while the return value carries the status. Plane data has to be
 * walked with the two strides, as rows and samples may be spaced apart.
 */
#ifndef MEDIA_NDK_IMAGE_H_
#define MEDIA_NDK_IMAGE_H_

// One image acquired from an image reader; AImage_delete gives its buffer back.

#include <stdint.h>

#include "android_stand_in/export.h"
#include "media/NdkMediaError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AImage AImage;

enum AIMAGE_FORMATS {
  // Y, U and V come as planes 0, 1 and 2, with U and V at half the width and half the height.
  AIMAGE_FORMAT_YUV_420_888 = 0x23,
};

ANDROID_STAND_IN_API void AImage_delete(AImage* image);
ANDROID_STAND_IN_API media_status_t AImage_getWidth(const AImage* image, int32_t* width);
ANDROID_STAND_IN_API media_status_t AImage_getHeight(const AImage* image, int32_t* height);
ANDROID_STAND_IN_API media_status_t AImage_getFormat(const AImage* image, int32_t* format);
ANDROID_STAND_IN_API media_status_t AImage_getTimestamp(const AImage* image,
                                                        int64_t* timestamp_ns);
ANDROID_STAND_IN_API media_status_t AImage_getNumberOfPlanes(const AImage* image,
                                                             int32_t* num_planes);
// The distance in bytes between neighbouring samples of a row; 2 is common where U and V are
// interleaved.
ANDROID_STAND_IN_API media_status_t AImage_getPlanePixelStride(const AImage* image,
                                                               int plane_index,
                                                               int32_t* pixel_stride);
ANDROID_STAND_IN_API media_status_t AImage_getPlaneRowStride(const AImage* image,
                                                             int plane_index,
                                                             int32_t* row_stride);
// Sample (x, y) lies at y * row stride + x * pixel stride: with strides 640 and 2, (3, 2) is at
// byte 1286. The pointer must not be used after AImage_delete.
ANDROID_STAND_IN_API media_status_t AImage_getPlaneData(const AImage* image, int plane_index,
                                                        uint8_t** data, int* data_length);

#ifdef __cplusplus
}
#endif

#endif  // MEDIA_NDK_IMAGE_H_
