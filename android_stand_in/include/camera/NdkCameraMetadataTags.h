/*
 * Gives the numeric keys with which characteristics, capture results and request settings are
 * looked up or set.
 */
#ifndef CAMERA_NDK_CAMERA_METADATA_TAGS_H_
#define CAMERA_NDK_CAMERA_METADATA_TAGS_H_

// The metadata tags the runtime reads or writes, with the NDK's values (section << 16 | index).

#ifdef __cplusplus
extern "C" {
#endif

// For example, ACAMERA_SENSOR_TIMESTAMP is section 0xE, index 0x10: 0xE << 16 | 0x10 gives
// 0xE0010.
typedef enum acamera_metadata_tag {
  ACAMERA_CONTROL_AE_MODE = 0x10003,
  ACAMERA_CONTROL_AE_TARGET_FPS_RANGE = 0x10005,
  ACAMERA_CONTROL_AF_MODE = 0x10007,
  ACAMERA_CONTROL_VIDEO_STABILIZATION_MODE = 0x10011,
  ACAMERA_LENS_FOCUS_DISTANCE = 0x80003,
  ACAMERA_LENS_OPTICAL_STABILIZATION_MODE = 0x80004,
  ACAMERA_LENS_FACING = 0x80005,
  ACAMERA_SENSOR_EXPOSURE_TIME = 0xE0000,
  ACAMERA_SENSOR_TIMESTAMP = 0xE0010,
  ACAMERA_SENSOR_ROLLING_SHUTTER_SKEW = 0xE001A,
  ACAMERA_STATISTICS_FACE_DETECT_MODE = 0x110000,
} acamera_metadata_tag_t;

// The values that an ACAMERA_LENS_FACING entry can hold; the metadata stores them as single bytes,
// read through data.u8.
typedef enum acamera_metadata_enum_acamera_lens_facing {
  ACAMERA_LENS_FACING_FRONT = 0,
  ACAMERA_LENS_FACING_BACK = 1,
  ACAMERA_LENS_FACING_EXTERNAL = 2,
} acamera_metadata_enum_android_lens_facing_t;

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_NDK_CAMERA_METADATA_TAGS_H_
