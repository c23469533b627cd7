#ifndef IMAGE_CONVERSION_DIRECT_BUFFER_H_
#define IMAGE_CONVERSION_DIRECT_BUFFER_H_

// The memory behind a java.nio direct buffer, and the check that a strided access stays in it.
//
//   DirectBuffer src = GetDirectBuffer(env, java_buffer);
//   StridedRegion rows{offset, row_length, 1, rows, row_stride, 1};
//   if (src.data != nullptr && FitsInside(rows, src.capacity)) ...
//
// Offsets and strides come from Java ints; the arithmetic is 64-bit so that no combination of
// them overflows.

#include <jni.h>

#include <cstdint>

namespace image_conversion {

struct DirectBuffer {
  uint8_t* data = nullptr;  // null for a null or non-direct buffer
  int64_t capacity = 0;     // bytes
};

DirectBuffer GetDirectBuffer(JNIEnv* env, jobject buffer);

// `count_y` rows `stride_y` bytes apart, each with `count_x` items `stride_x` bytes apart, each
// item `item_bytes` long, the first item at byte `offset`. Strides may be negative.
struct StridedRegion {
  int64_t offset;
  int64_t count_x;
  int64_t stride_x;
  int64_t count_y;
  int64_t stride_y;
  int64_t item_bytes;
};

// True when a region touches no byte (a count or the item size is 0 or less).
bool IsEmpty(const StridedRegion& region);

// True when every byte the region touches lies in [0, capacity). An empty region fits anywhere.
bool FitsInside(const StridedRegion& region, int64_t capacity);

}  // namespace image_conversion

#endif  // IMAGE_CONVERSION_DIRECT_BUFFER_H_
