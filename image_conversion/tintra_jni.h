#ifndef IMAGE_CONVERSION_TINTRA_JNI_H_
#define IMAGE_CONVERSION_TINTRA_JNI_H_

// The JNI entries of libtintra, the only names the library exports. The Java side declares them
// as static native methods; every buffer is a direct java.nio.ByteBuffer.

#include <jni.h>

extern "C" {

// A direct buffer over the locked pixels (height * stride bytes), or null.
JNIEXPORT jobject JNICALL
Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_lockBitmapPixels(
    JNIEnv* env, jclass, jobject bitmap);
// The status of AndroidBitmap_unlockPixels.
JNIEXPORT jint JNICALL
Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_unlockBitmapPixels(
    JNIEnv* env, jclass, jobject bitmap);

// The copies write nothing when some byte they would touch lies outside its buffer, when the
// destination is read-only, or when two destination rows or pixels would overlap. Source and
// destination may share memory: the result is that of a copy through a temporary.
JNIEXPORT void JNICALL Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes(
    JNIEnv* env, jclass, jobject src, jobject dst, jint srcOffset, jint dstOffset, jint length);
JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIII(
    JNIEnv* env, jclass, jobject src, jobject dst, jint rowLength, jint rows, jint srcOffset,
    jint dstOffset, jint srcRowStride, jint dstRowStride);
JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIIIII(
    JNIEnv* env, jclass, jobject src, jobject dst, jint pixelsPerRow, jint rows, jint srcOffset,
    jint dstOffset, jint srcPixelStride, jint dstPixelStride, jint srcRowStride,
    jint dstRowStride);

JNIEXPORT jint JNICALL Java_com_zentor_android_libraries_perlisse_util_JniUtil_nativeVerify(
    JNIEnv* env, jclass, jint value);

// YUV to RGBA8888 (see yuv_to_rgb.h): the fixed-point loop, and the generated pipeline, which
// returns 0 or a negative status with nothing written. A read-only output is refused.
JNIEXPORT void JNICALL
Java_com_zentor_android_libraries_perlisse_image_YuvToRgbTransformer_nativeYuvToRgb8888(
    JNIEnv* env, jclass, jobject y, jint yOffset, jint yPixelStride, jint yRowStride, jobject u,
    jint uOffset, jobject v, jint vOffset, jint uvPixelStride, jint uvRowStride,
    jint chromaWidthSubsampling, jint chromaHeightSubsampling, jobject out, jint outPixelStride,
    jint outRowStride, jint width, jint height);
JNIEXPORT jint JNICALL
Java_com_zentor_android_libraries_perlisse_image_YuvToRgbTransformer_nativeHalideYuvToRgb8888(
    JNIEnv* env, jclass, jobject y, jint yOffset, jint yPixelStride, jint yRowStride, jobject u,
    jint uOffset, jobject v, jint vOffset, jint uvPixelStride, jint uvRowStride,
    jint chromaWidthSubsampling, jint chromaHeightSubsampling, jobject out, jint outPixelStride,
    jint outRowStride, jint width, jint height);

}  // extern "C"

#endif  // IMAGE_CONVERSION_TINTRA_JNI_H_
