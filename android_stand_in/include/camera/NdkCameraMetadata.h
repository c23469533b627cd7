#ifndef CAMERA_NDK_CAMERA_METADATA_H_
#define CAMERA_NDK_CAMERA_METADATA_H_

// Camera metadata: characteristics of a camera and results of a capture, as tagged entries.

#include <stdint.h>

#include "android_stand_in/export.h"
#include "camera/NdkCameraError.h"
#include "camera/NdkCameraMetadataTags.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraMetadata ACameraMetadata;

enum {
  ACAMERA_TYPE_BYTE = 0,
  ACAMERA_TYPE_INT32 = 1,
  ACAMERA_TYPE_FLOAT = 2,
  ACAMERA_TYPE_INT64 = 3,
  ACAMERA_TYPE_DOUBLE = 4,
  ACAMERA_TYPE_RATIONAL = 5,
  ACAMERA_NUM_TYPES
};

typedef struct ACameraMetadata_rational {
  int32_t numerator;
  int32_t denominator;
} ACameraMetadata_rational;

typedef struct ACameraMetadata_const_entry {
  uint32_t tag;
  uint8_t type;
  uint32_t count;
  union {
    const uint8_t* u8;
    const int32_t* i32;
    const float* f;
    const int64_t* i64;
    const double* d;
    const ACameraMetadata_rational* r;
  } data;
} ACameraMetadata_const_entry;

// The entry points into `metadata` and stays valid while it lives. ACAMERA_ERROR_METADATA_NOT_FOUND
// when the tag is absent.
ANDROID_STAND_IN_API camera_status_t ACameraMetadata_getConstEntry(
    const ACameraMetadata* metadata, uint32_t tag, ACameraMetadata_const_entry* entry);
// Every tag of `metadata`, in entry order; the array lives as long as `metadata`.
ANDROID_STAND_IN_API camera_status_t ACameraMetadata_getAllTags(const ACameraMetadata* metadata,
                                                                int32_t* num_entries,
                                                                const uint32_t** tags);
ANDROID_STAND_IN_API ACameraMetadata* ACameraMetadata_copy(const ACameraMetadata* source);
ANDROID_STAND_IN_API void ACameraMetadata_free(ACameraMetadata* metadata);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_NDK_CAMERA_METADATA_H_
