#include "image_conversion/direct_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace image_conversion {
namespace {

// First and last byte the region touches, relative to its buffer. The region is not empty.
struct Span {
  int64_t first;
  int64_t last;
};

Span SpanOf(const StridedRegion& r) {
  // Java ints keep every term below 2^62, so the sums cannot overflow.
  const int64_t last_x = (r.count_x - 1) * r.stride_x;
  const int64_t last_y = (r.count_y - 1) * r.stride_y;
  return {r.offset + std::min<int64_t>(0, last_x) + std::min<int64_t>(0, last_y),
          r.offset + std::max<int64_t>(0, last_x) + std::max<int64_t>(0, last_y) + r.item_bytes -
              1};
}

// Calls visit(offset_a, offset_b) for each pair of matching items of two regions with the same
// counts.
template <typename Visit>
void ForEachItemPair(const StridedRegion& a, const StridedRegion& b, Visit visit) {
  for (int64_t y = 0; y < a.count_y; ++y) {
    const int64_t row_a = a.offset + y * a.stride_y;
    const int64_t row_b = b.offset + y * b.stride_y;
    for (int64_t x = 0; x < a.count_x; ++x) visit(row_a + x * a.stride_x, row_b + x * b.stride_x);
  }
}

void CopyItem(uint8_t* to, const uint8_t* from, int64_t bytes) {
  if (bytes == 1) {
    *to = *from;
  } else {
    std::memcpy(to, from, static_cast<size_t>(bytes));
  }
}

}  // namespace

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

DirectBuffer GetWritableDirectBuffer(JNIEnv* env, jobject buffer) {
  DirectBuffer result = GetDirectBuffer(env, buffer);
  if (result.data == nullptr) return result;
  // java.nio.Buffer is a boot class: its method id stays valid for the life of the VM. A failed
  // lookup is not kept.
  static std::atomic<jmethodID> cached{nullptr};
  jmethodID is_read_only = cached.load(std::memory_order_acquire);
  if (is_read_only == nullptr && !env->ExceptionCheck()) {
    jclass cls = env->FindClass("java/nio/Buffer");
    if (cls != nullptr) {
      is_read_only = env->GetMethodID(cls, "isReadOnly", "()Z");
      env->DeleteLocalRef(cls);
    }
    if (is_read_only != nullptr) cached.store(is_read_only, std::memory_order_release);
  }
  // Without an answer the buffer is treated as read-only: a wrong guess would fault.
  if (is_read_only == nullptr || env->ExceptionCheck() ||
      env->CallBooleanMethod(buffer, is_read_only) != JNI_FALSE || env->ExceptionCheck()) {
    return DirectBuffer{};
  }
  return result;
}

bool IsEmpty(const StridedRegion& r) {
  return r.count_x <= 0 || r.count_y <= 0 || r.item_bytes <= 0;
}

bool FitsInside(const StridedRegion& r, int64_t capacity) {
  if (IsEmpty(r)) return true;
  const Span span = SpanOf(r);
  return span.first >= 0 && span.last < capacity;
}

bool ItemsDisjoint(const StridedRegion& r) {
  if (IsEmpty(r)) return true;
  const int64_t step_x = r.stride_x < 0 ? -r.stride_x : r.stride_x;
  const int64_t step_y = r.stride_y < 0 ? -r.stride_y : r.stride_y;
  // Items of a row apart and rows beyond each other's extent: disjoint without a look.
  const int64_t row_extent = (r.count_x - 1) * step_x + r.item_bytes;
  if ((r.count_x == 1 || step_x >= r.item_bytes) && (r.count_y == 1 || step_y >= row_extent)) {
    return true;
  }
  const Span span = SpanOf(r);
  const int64_t length = span.last - span.first + 1;
  // More bytes touched than the span holds: some are shared. Counts are Java ints, so the
  // product cannot overflow.
  if (r.count_x * r.count_y > length / r.item_bytes) return false;
  // Otherwise mark each byte touched, one bit each, and stop at the first touched twice. The
  // region fits its buffer, so the bits are bounded by its capacity.
  const int64_t words = (length + 63) / 64;
  std::unique_ptr<uint64_t[]> touched(new (std::nothrow) uint64_t[static_cast<size_t>(words)]());
  if (touched == nullptr) return false;
  for (int64_t y = 0; y < r.count_y; ++y) {
    for (int64_t x = 0; x < r.count_x; ++x) {
      const int64_t first = r.offset + y * r.stride_y + x * r.stride_x - span.first;
      for (int64_t b = first; b < first + r.item_bytes; ++b) {
        uint64_t& word = touched[static_cast<size_t>(b / 64)];
        const uint64_t bit = uint64_t{1} << (b % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
      }
    }
  }
  return true;
}

bool CopyRegion(const uint8_t* src, const StridedRegion& from, uint8_t* dst,
                const StridedRegion& to) {
  if (IsEmpty(to)) return true;
  const int64_t item = to.item_bytes;
  if (to.count_x == 1 && to.count_y == 1) {
    std::memmove(dst + to.offset, src + from.offset, static_cast<size_t>(item));
    return true;
  }
  const Span in = SpanOf(from);
  const Span out = SpanOf(to);
  const auto in_first = reinterpret_cast<uintptr_t>(src) + in.first;
  const auto in_last = reinterpret_cast<uintptr_t>(src) + in.last;
  const auto out_first = reinterpret_cast<uintptr_t>(dst) + out.first;
  const auto out_last = reinterpret_cast<uintptr_t>(dst) + out.last;
  if (in_last < out_first || out_last < in_first) {
    ForEachItemPair(from, to, [&](int64_t a, int64_t b) { CopyItem(dst + b, src + a, item); });
    return true;
  }
  // The items of `to` are disjoint and inside the destination, so the temporary is no larger.
  const StridedRegion packed{0, to.count_x, item, to.count_y, to.count_x * item, item};
  std::unique_ptr<uint8_t[]> temporary(
      new (std::nothrow) uint8_t[static_cast<size_t>(to.count_x * to.count_y * item)]);
  if (temporary == nullptr) return false;
  uint8_t* scratch = temporary.get();
  ForEachItemPair(from, packed, [&](int64_t a, int64_t b) { CopyItem(scratch + b, src + a, item); });
  ForEachItemPair(packed, to, [&](int64_t a, int64_t b) { CopyItem(dst + b, scratch + a, item); });
  return true;
}

}  // namespace image_conversion
