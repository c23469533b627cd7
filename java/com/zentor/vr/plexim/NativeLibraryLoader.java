package com.zentor.vr.plexim;

import android.content.Context;

/** Stand-in of the application's module loader: the runtime's three natives behind it. */
public final class NativeLibraryLoader {
  private NativeLibraryLoader() {}

  public static native void nativeSetApplicationState(ClassLoader classLoader, Context context);

  /** The library's handle, or 0. */
  public static native long nativeDlopen(String path);

  public static native boolean nativeDlclose(long handle);
}
