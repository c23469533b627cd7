#ifndef IMAGE_CONVERSION_DIRECT_BUFFER_H_
#define IMAGE_CONVERSION_DIRECT_BUFFER_H_

// The memory behind a java.nio direct buffer, the checks that a strided access stays in it, and
// the strided copy between two such accesses.
//
//   DirectBuffer src = GetDirectBuffer(env, java_src);
//   DirectBuffer dst = GetWritableDirectBuffer(env, java_dst);  // none for a read-only buffer
//   StridedRegion from{offset, row_length, 1, rows, row_stride, 1}, to = ...;
//   if (src.data != nullptr && dst.data != nullptr && FitsInside(from, src.capacity) &&
//       FitsInside(to, dst.capacity) && ItemsDisjoint(to)) {     // in this order
//     CopyRegion(src.data, from, dst.data, to);
//   }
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

// The memory of a buffer that is only read.
DirectBuffer GetDirectBuffer(JNIEnv* env, jobject buffer);

// The memory of a buffer to be written: none (data null) when the buffer is read-only, as a
// read-only file mapping or an asReadOnlyBuffer() view is, though both have an address. Asks
// java.nio.Buffer.isReadOnly() once.
DirectBuffer GetWritableDirectBuffer(JNIEnv* env, jobject buffer);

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

// True when no two items share a byte, rows that interleave without sharing one included (a
// rotation's destination). Call it only for a region that FitsInside its buffer: its time and
// memory (one bit per byte) are bounded by the bytes between the region's first and last byte.
// A disjoint region has no more items than its buffer has bytes, which bounds the work of walking
// it. False as well when the memory for the check cannot be had.
bool ItemsDisjoint(const StridedRegion& region);

// Copies item (i, j) of `from`, in `src`, to item (i, j) of `to`, in `dst`, for every item, with
// the result of a copy through a temporary even when the two share memory. Both regions have the
// same counts and item size and lie inside their buffers, and the items of `to` are disjoint.
// Returns false, having copied nothing, when the temporary cannot be allocated.
bool CopyRegion(const uint8_t* src, const StridedRegion& from, uint8_t* dst,
                const StridedRegion& to);

}  // namespace image_conversion

#endif  // IMAGE_CONVERSION_DIRECT_BUFFER_H_
