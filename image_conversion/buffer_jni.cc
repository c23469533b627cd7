// JNI entries of the Java image library's buffer helpers: bitmap pixels as a direct buffer, byte
// copies between direct buffers, and the load check.
//
// Offsets, lengths and strides come from Java unchecked; every copy first checks that each byte
// it would touch lies inside its direct buffer and copies nothing otherwise. Copies use memmove
// so that regions of one buffer may overlap.

#include <android/bitmap.h>
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "image_conversion/direct_buffer.h"
#include "image_conversion/tintra_jni.h"

using image_conversion::DirectBuffer;
using image_conversion::FitsInside;
using image_conversion::GetDirectBuffer;
using image_conversion::IsEmpty;
using image_conversion::StridedRegion;

namespace {

// Both buffers are direct and both regions lie inside them.
bool CopyAllowed(const DirectBuffer& src, const StridedRegion& from, const DirectBuffer& dst,
                 const StridedRegion& to) {
  return src.data != nullptr && dst.data != nullptr && FitsInside(from, src.capacity) &&
         FitsInside(to, dst.capacity);
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL
Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_lockBitmapPixels(
    JNIEnv* env, jclass, jobject bitmap) {
  AndroidBitmapInfo info;
  if (AndroidBitmap_getInfo(env, bitmap, &info) < 0) return nullptr;
  void* pixels = nullptr;
  if (AndroidBitmap_lockPixels(env, bitmap, &pixels) < 0) return nullptr;
  const uint32_t bytes = info.height * info.stride;
  jobject buffer = env->NewDirectByteBuffer(pixels, static_cast<jlong>(bytes));
  if (buffer == nullptr) {
    // Null tells the caller that nothing stays locked. The unlock may not run with the VM's
    // exception (out of memory) pending, so it is set aside and raised again afterwards.
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    AndroidBitmap_unlockPixels(env, bitmap);
    if (pending != nullptr) {
      env->Throw(pending);
      env->DeleteLocalRef(pending);
    }
  }
  return buffer;
}

JNIEXPORT jint JNICALL
Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_unlockBitmapPixels(
    JNIEnv* env, jclass, jobject bitmap) {
  return AndroidBitmap_unlockPixels(env, bitmap);
}

JNIEXPORT void JNICALL Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes(
    JNIEnv* env, jclass, jobject src, jobject dst, jint srcOffset, jint dstOffset, jint length) {
  if (length <= 0) return;
  const DirectBuffer s = GetDirectBuffer(env, src);
  const DirectBuffer d = GetDirectBuffer(env, dst);
  if (!CopyAllowed(s, {srcOffset, length, 1, 1, 0, 1}, d, {dstOffset, length, 1, 1, 0, 1})) return;
  std::memmove(d.data + dstOffset, s.data + srcOffset, static_cast<size_t>(length));
}

JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIII(
    JNIEnv* env, jclass, jobject src, jobject dst, jint rowLength, jint rows, jint srcOffset,
    jint dstOffset, jint srcRowStride, jint dstRowStride) {
  const StridedRegion from{srcOffset, 1, 0, rows, srcRowStride, rowLength};
  const StridedRegion to{dstOffset, 1, 0, rows, dstRowStride, rowLength};
  if (IsEmpty(from)) return;
  const DirectBuffer s = GetDirectBuffer(env, src);
  const DirectBuffer d = GetDirectBuffer(env, dst);
  if (!CopyAllowed(s, from, d, to)) return;
  for (int64_t r = 0; r < rows; ++r) {
    std::memmove(d.data + dstOffset + r * dstRowStride, s.data + srcOffset + r * srcRowStride,
                 static_cast<size_t>(rowLength));
  }
}

JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIIIII(
    JNIEnv* env, jclass, jobject src, jobject dst, jint pixelsPerRow, jint rows, jint srcOffset,
    jint dstOffset, jint srcPixelStride, jint dstPixelStride, jint srcRowStride,
    jint dstRowStride) {
  const StridedRegion from{srcOffset, pixelsPerRow, srcPixelStride, rows, srcRowStride, 1};
  const StridedRegion to{dstOffset, pixelsPerRow, dstPixelStride, rows, dstRowStride, 1};
  if (IsEmpty(from)) return;
  const DirectBuffer s = GetDirectBuffer(env, src);
  const DirectBuffer d = GetDirectBuffer(env, dst);
  if (!CopyAllowed(s, from, d, to)) return;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t in = srcOffset + r * srcRowStride;
    const int64_t out = dstOffset + r * dstRowStride;
    for (int64_t p = 0; p < pixelsPerRow; ++p) {
      d.data[out + p * dstPixelStride] = s.data[in + p * srcPixelStride];
    }
  }
}

JNIEXPORT jint JNICALL Java_com_zentor_android_libraries_perlisse_util_JniUtil_nativeVerify(
    JNIEnv*, jclass, jint value) {
  return value;
}

}  // extern "C"
