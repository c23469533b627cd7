// JNI entries of the Java image library's YUV-to-RGBA conversions. A read-only output buffer
// reaches the conversions as a missing one.

#include <jni.h>

#include "image_conversion/direct_buffer.h"
#include "image_conversion/tintra_jni.h"
#include "image_conversion/yuv_to_rgb.h"

using image_conversion::GetDirectBuffer;
using image_conversion::GetWritableDirectBuffer;
using image_conversion::YuvToRgbBuffers;
using image_conversion::YuvToRgbLayout;

namespace {

// Carries the image description from Java's argument lists to the two conversions, which share
// this helper and differ in how they report a refusal. Each entry wraps its four buffers, gathers
// the numbers here and passes both on. All thirteen parameters are jint, so two swapped arguments
// still compile; the order must match at both calls. Nothing is checked here: bad strides, factors
// or sizes are refused by the conversion before it writes.
YuvToRgbLayout Layout(jint yOffset, jint yPixelStride, jint yRowStride, jint uOffset, jint vOffset,
                      jint uvPixelStride, jint uvRowStride, jint chromaWidthSubsampling,
                      jint chromaHeightSubsampling, jint outPixelStride, jint outRowStride,
                      jint width, jint height) {
  YuvToRgbLayout l;
  l.y_offset = yOffset;
  l.y_pixel_stride = yPixelStride;
  l.y_row_stride = yRowStride;
  l.u_offset = uOffset;
  l.v_offset = vOffset;
  l.uv_pixel_stride = uvPixelStride;
  l.uv_row_stride = uvRowStride;
  l.chroma_width_subsampling = chromaWidthSubsampling;
  l.chroma_height_subsampling = chromaHeightSubsampling;
  l.out_pixel_stride = outPixelStride;
  l.out_row_stride = outRowStride;
  l.width = width;
  l.height = height;
  return l;
}

}  // namespace

extern "C" {

// Returns no status, so a refused call shows only as an output left unchanged.
JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_image_YuvToRgbTransformer_nativeYuvToRgb8888(
    JNIEnv* env, jclass, jobject y, jint yOffset, jint yPixelStride, jint yRowStride, jobject u,
    jint uOffset, jobject v, jint vOffset, jint uvPixelStride, jint uvRowStride,
    jint chromaWidthSubsampling, jint chromaHeightSubsampling, jobject out, jint outPixelStride,
    jint outRowStride, jint width, jint height) {
  // U and V may be views of the same memory. For 640x480 NV21 with vOffset 0, uOffset 1, pixel
  // stride 2 and row stride 640, the last U byte is 1 + 319 * 2 + 239 * 640 = 153599, so the
  // chroma buffer needs 153600 bytes.
  const YuvToRgbBuffers buffers{GetDirectBuffer(env, y), GetDirectBuffer(env, u),
                                GetDirectBuffer(env, v), GetWritableDirectBuffer(env, out)};
  image_conversion::YuvToRgba8888(
      Layout(yOffset, yPixelStride, yRowStride, uOffset, vOffset, uvPixelStride, uvRowStride,
             chromaWidthSubsampling, chromaHeightSubsampling, outPixelStride, outRowStride, width,
             height),
      buffers);
}

JNIEXPORT jint JNICALL
Java_com_zentor_android_libraries_perlisse_image_YuvToRgbTransformer_nativeHalideYuvToRgb8888(
    JNIEnv* env, jclass, jobject y, jint yOffset, jint yPixelStride, jint yRowStride, jobject u,
    jint uOffset, jobject v, jint vOffset, jint uvPixelStride, jint uvRowStride,
    jint chromaWidthSubsampling, jint chromaHeightSubsampling, jobject out, jint outPixelStride,
    jint outRowStride, jint width, jint height) {
  const YuvToRgbBuffers buffers{GetDirectBuffer(env, y), GetDirectBuffer(env, u),
                                GetDirectBuffer(env, v), GetWritableDirectBuffer(env, out)};
  // Stricter than the loop on subsampling: a factor of 256 gives a negative status here, since the
  // pipeline takes factors as uint8.
  return image_conversion::HalideYuvToRgba8888(
      Layout(yOffset, yPixelStride, yRowStride, uOffset, vOffset, uvPixelStride, uvRowStride,
             chromaWidthSubsampling, chromaHeightSubsampling, outPixelStride, outRowStride, width,
             height),
      buffers);
}

}  // extern "C"
