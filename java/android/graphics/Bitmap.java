package android.graphics;

import java.nio.ByteBuffer;

/**
 * Stand-in of a bitmap: pixels in a direct buffer of height * stride bytes. The native bitmap API
 * reads these fields; tests script its failures by setting the result fields to a negative status.
 */
public class Bitmap {
  public static final int FORMAT_RGBA_8888 = 1;

  public final int width;
  public final int height;
  public final int stride;
  public final int format;
  public final ByteBuffer pixels;

  /** Status that AndroidBitmap_getInfo, _lockPixels and _unlockPixels return when not 0. */
  public int getInfoResult = 0;
  public int lockResult = 0;
  public int unlockResult = 0;
  /** Locks not yet unlocked. */
  public int lockCount = 0;

  public Bitmap(int width, int height, int stride) {
    this.width = width;
    this.height = height;
    this.stride = stride;
    this.format = FORMAT_RGBA_8888;
    this.pixels = ByteBuffer.allocateDirect(height * stride);
  }

  public static Bitmap createRgba8888(int width, int height) {
    return new Bitmap(width, height, 4 * width);
  }
}
