package com.zentor.android.libraries.perlisse;

import android.graphics.Bitmap;
import com.zentor.android.libraries.perlisse.image.YuvToRgbTransformer;
import com.zentor.android.libraries.perlisse.natives.BitmapNativeBuffer;
import com.zentor.android.libraries.perlisse.natives.NativeMemCopier;
import com.zentor.android.libraries.perlisse.util.JniUtil;
import java.nio.ByteBuffer;

/**
 * Loads libtintra as an application does and calls every native method once, so that each
 * export name resolves in a real VM. Exits with status 1 on the first wrong result.
 */
public final class TintraJniCheck {
  private static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  public static void main(String[] args) {
    System.loadLibrary("tintra");

    check(JniUtil.nativeVerify(7) == 7, "nativeVerify");

    Bitmap bitmap = new Bitmap(10, 3, 40);
    ByteBuffer pixels = BitmapNativeBuffer.lockBitmapPixels(bitmap);
    check(pixels != null && pixels.isDirect() && pixels.capacity() == 120, "lockBitmapPixels");
    pixels.put(5, (byte) 42);
    check(bitmap.pixels.get(5) == 42, "locked buffer shares the bitmap's memory");
    check(BitmapNativeBuffer.unlockBitmapPixels(bitmap) == 0, "unlockBitmapPixels");

    ByteBuffer src = ByteBuffer.allocateDirect(16);
    for (int i = 0; i < 16; ++i) src.put(i, (byte) (i + 1));
    ByteBuffer dst = ByteBuffer.allocateDirect(16);
    NativeMemCopier.copyBytes(src, dst, 2, 0, 3);
    check(dst.get(0) == 3 && dst.get(2) == 5 && dst.get(3) == 0, "copyBytes");
    NativeMemCopier.copyBytes2D(src, dst, 2, 2, 0, 8, 4, 4);
    check(dst.get(8) == 1 && dst.get(9) == 2 && dst.get(10) == 0 && dst.get(12) == 5,
        "copyBytes2D with row strides");
    ByteBuffer plane = ByteBuffer.allocateDirect(4);
    NativeMemCopier.copyBytes2D(src, plane, 2, 2, 0, 0, 4, 1, 8, 2);
    check(plane.get(0) == 1 && plane.get(1) == 5 && plane.get(2) == 9 && plane.get(3) == 13,
        "copyBytes2D with pixel strides");

    // A 2x2 NV21 image: Y 128 everywhere, V 255 and U 128 in the one chroma pair.
    ByteBuffer y = ByteBuffer.allocateDirect(4);
    for (int i = 0; i < 4; ++i) y.put(i, (byte) 128);
    ByteBuffer vu = ByteBuffer.allocateDirect(2);
    vu.put(0, (byte) 255);
    vu.put(1, (byte) 128);
    ByteBuffer loop = ByteBuffer.allocateDirect(16);
    YuvToRgbTransformer.nativeYuvToRgb8888(y, 0, 1, 2, vu, 1, vu, 0, 2, 2, 2, 2, loop, 4, 8, 2, 2);
    ByteBuffer halide = ByteBuffer.allocateDirect(16);
    int status = YuvToRgbTransformer.nativeHalideYuvToRgb8888(
        y, 0, 1, 2, vu, 1, vu, 0, 2, 2, 2, 2, halide, 4, 8, 2, 2);
    check(status == 0, "nativeHalideYuvToRgb8888 status");
    for (int i = 0; i < 16; i += 4) {
      check((loop.get(i) & 0xff) == 255 && (loop.get(i + 1) & 0xff) == 37
              && (loop.get(i + 2) & 0xff) == 128 && (loop.get(i + 3) & 0xff) == 255,
          "nativeYuvToRgb8888 pixel " + i / 4);
    }
    check(loop.equals(halide), "both conversions agree");
    check(YuvToRgbTransformer.nativeHalideYuvToRgb8888(
              y, 0, 1, 2, ByteBuffer.allocate(2), 1, vu, 0, 2, 2, 2, 2, halide, 4, 8, 2, 2) < 0,
        "a heap buffer is refused");

    System.out.println("libtintra: every native method answered");
  }
}
