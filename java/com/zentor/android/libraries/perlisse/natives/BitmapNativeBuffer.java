package com.zentor.android.libraries.perlisse.natives;

import android.graphics.Bitmap;
import java.nio.ByteBuffer;

/** Bitmap pixels as a direct buffer (libtintra). */
public final class BitmapNativeBuffer {
  private BitmapNativeBuffer() {}

  /** A direct buffer over the locked pixels, or null. Unlock with {@link #unlockBitmapPixels}. */
  public static native ByteBuffer lockBitmapPixels(Bitmap bitmap);

  public static native int unlockBitmapPixels(Bitmap bitmap);
}
