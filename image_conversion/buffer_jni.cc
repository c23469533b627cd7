// JNI entries of the Java image library's buffer helpers: bitmap pixels as a direct buffer, byte
// copies between direct buffers, and the load check.
//
// Offsets, lengths and strides come from Java unchecked; every copy first checks that each byte
// it would touch lies inside its direct buffer, that the destination is writable and that no two
// destination rows or pixels share a byte (which bounds the work by the destination's size), and
// copies nothing otherwise. Source and destination may overlap: the result is that of a copy
// through a temporary.

#include <android/bitmap.h>
#include <jni.h>

#include <cstdint>

#include "image_conversion/direct_buffer.h"
#include "image_conversion/tintra_jni.h"

using image_conversion::CopyRegion;
using image_conversion::DirectBuffer;
using image_conversion::FitsInside;
using image_conversion::GetDirectBuffer;
using image_conversion::GetWritableDirectBuffer;
using image_conversion::IsEmpty;
using image_conversion::ItemsDisjoint;
using image_conversion::StridedRegion;

namespace {

// Copies `from` in src to `to` in dst when both buffers are direct, dst is writable, both regions
// lie inside their buffers and the destination items are disjoint.
void Copy(JNIEnv* env, jobject src, const StridedRegion& from, jobject dst,
          const StridedRegion& to) {
  if (IsEmpty(to)) return;
  const DirectBuffer s = GetDirectBuffer(env, src);
  if (s.data == nullptr || !FitsInside(from, s.capacity)) return;
  const DirectBuffer d = GetWritableDirectBuffer(env, dst);
  if (d.data == nullptr || !FitsInside(to, d.capacity) || !ItemsDisjoint(to)) return;
  CopyRegion(s.data, from, d.data, to);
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
  // One item of `length` bytes.
  Copy(env, src, {srcOffset, 1, 0, 1, 0, length}, dst, {dstOffset, 1, 0, 1, 0, length});
}

JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIII(
    JNIEnv* env, jclass, jobject src, jobject dst, jint rowLength, jint rows, jint srcOffset,
    jint dstOffset, jint srcRowStride, jint dstRowStride) {
  Copy(env, src, {srcOffset, 1, 0, rows, srcRowStride, rowLength}, dst,
       {dstOffset, 1, 0, rows, dstRowStride, rowLength});
}

JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIIIII(
    JNIEnv* env, jclass, jobject src, jobject dst, jint pixelsPerRow, jint rows, jint srcOffset,
    jint dstOffset, jint srcPixelStride, jint dstPixelStride, jint srcRowStride,
    jint dstRowStride) {
  Copy(env, src, {srcOffset, pixelsPerRow, srcPixelStride, rows, srcRowStride, 1}, dst,
       {dstOffset, pixelsPerRow, dstPixelStride, rows, dstRowStride, 1});
}

JNIEXPORT jint JNICALL Java_com_zentor_android_libraries_perlisse_util_JniUtil_nativeVerify(
    JNIEnv*, jclass, jint value) {
  return value;
}

}  // extern "C"
