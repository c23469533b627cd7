package com.zentor.android.libraries.perlisse.natives;

import java.nio.ByteBuffer;

/** Byte copies between direct buffers (libtintra); a copy outside a buffer copies nothing. */
public final class NativeMemCopier {
  private NativeMemCopier() {}

  public static native void copyBytes(
      ByteBuffer src, ByteBuffer dst, int srcOffset, int dstOffset, int length);

  public static native void copyBytes2D(
      ByteBuffer src, ByteBuffer dst, int rowLength, int rows, int srcOffset, int dstOffset,
      int srcRowStride, int dstRowStride);

  public static native void copyBytes2D(
      ByteBuffer src, ByteBuffer dst, int pixelsPerRow, int rows, int srcOffset, int dstOffset,
      int srcPixelStride, int dstPixelStride, int srcRowStride, int dstRowStride);
}
