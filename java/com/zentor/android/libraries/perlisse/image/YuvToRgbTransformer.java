package com.zentor.android.libraries.perlisse.image;

import java.nio.ByteBuffer;

/** YUV to RGBA8888 (libtintra): the fixed-point loop and the generated pipeline. */
public final class YuvToRgbTransformer {
  private YuvToRgbTransformer() {}

  public static native void nativeYuvToRgb8888(
      ByteBuffer y, int yOffset, int yPixelStride, int yRowStride,
      ByteBuffer u, int uOffset, ByteBuffer v, int vOffset, int uvPixelStride, int uvRowStride,
      int chromaWidthSubsampling, int chromaHeightSubsampling,
      ByteBuffer out, int outPixelStride, int outRowStride, int width, int height);

  /** Returns 0, or a negative status with nothing written. */
  public static native int nativeHalideYuvToRgb8888(
      ByteBuffer y, int yOffset, int yPixelStride, int yRowStride,
      ByteBuffer u, int uOffset, ByteBuffer v, int vOffset, int uvPixelStride, int uvRowStride,
      int chromaWidthSubsampling, int chromaHeightSubsampling,
      ByteBuffer out, int outPixelStride, int outRowStride, int width, int height);
}
