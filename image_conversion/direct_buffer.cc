#include "image_conversion/direct_buffer.h"

#include <algorithm>

namespace image_conversion {

DirectBuffer GetDirectBuffer(JNIEnv* env, jobject buffer) {
  DirectBuffer result;
  if (buffer == nullptr) return result;
  void* data = env->GetDirectBufferAddress(buffer);
  jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (data == nullptr || capacity < 0) return result;
  result.data = static_cast<uint8_t*>(data);
  result.capacity = capacity;
  return result;
}

bool IsEmpty(const StridedRegion& r) {
  return r.count_x <= 0 || r.count_y <= 0 || r.item_bytes <= 0;
}

bool FitsInside(const StridedRegion& r, int64_t capacity) {
  if (IsEmpty(r)) return true;
  // Java ints keep every term below 2^62, so the sums cannot overflow.
  const int64_t last_x = (r.count_x - 1) * r.stride_x;
  const int64_t last_y = (r.count_y - 1) * r.stride_y;
  const int64_t first = r.offset + std::min<int64_t>(0, last_x) + std::min<int64_t>(0, last_y);
  const int64_t last = r.offset + std::max<int64_t>(0, last_x) + std::max<int64_t>(0, last_y) +
                       r.item_bytes - 1;
  return first >= 0 && last < capacity;
}

}  // namespace image_conversion
