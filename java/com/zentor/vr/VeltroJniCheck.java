package com.zentor.vr;

import android.content.Context;
import com.zentor.vr.fibrel.ExternalSurfaceManager;
import com.zentor.vr.plexim.NativeLibraryLoader;
import dalvik.system.PathClassLoader;

/**
 * Loads libveltro_c as an application does and calls each of its JNI methods, so that every
 * export name resolves in a real VM. Values the runtime never gave out must be ignored. Exits
 * with status 1 on the first wrong result.
 */
public final class VeltroJniCheck {
  private static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  public static void main(String[] args) {
    System.loadLibrary("veltro_c");

    ClassLoader loader = new PathClassLoader(".", ClassLoader.getSystemClassLoader());
    NativeLibraryLoader.nativeSetApplicationState(loader, new Context());
    NativeLibraryLoader.nativeSetApplicationState(null, null);

    check(NativeLibraryLoader.nativeDlopen("libveltro_missing_for_check.so") == 0,
        "nativeDlopen of a missing library");
    long handle = NativeLibraryLoader.nativeDlopen("libm.so.6");
    check(handle != 0, "nativeDlopen of libm.so.6");
    check(NativeLibraryLoader.nativeDlopen("libm.so.6") == handle, "the same handle again");
    check(NativeLibraryLoader.nativeDlclose(handle), "first nativeDlclose");
    check(NativeLibraryLoader.nativeDlclose(handle), "second nativeDlclose");
    check(!NativeLibraryLoader.nativeDlclose(handle), "nativeDlclose of a closed handle");
    check(!NativeLibraryLoader.nativeDlclose(0), "nativeDlclose(0)");
    check(!NativeLibraryLoader.nativeDlclose(0x1234), "nativeDlclose of a made-up value");

    ExternalSurfaceManager.nativeCallback(0);
    ExternalSurfaceManager.nativeCallback(0x1234);
    ExternalSurfaceManager.nativeUpdateSurface(0x1234, 1, 0, 5, new float[16]);
    ExternalSurfaceManager.nativeUpdateSurface(0, 1, 0, 5, null);

    System.out.println("libveltro_c: every native method answered");
  }
}
