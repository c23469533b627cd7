package com.zentor.kx.replay;

import android.content.Context;
import com.zentor.vr.plexim.NativeLibraryLoader;
import dalvik.system.PathClassLoader;

/**
 * The replay tool's application code: loads the runtime library as an application does, so that
 * its Java natives resolve in this class loader, and hands it the application state. Returns the
 * application's class loader, which the session is created with.
 */
public final class ReplayApplication {
  private ReplayApplication() {}

  public static ClassLoader start(String libraryPath, Context context) {
    System.load(libraryPath);
    ClassLoader loader = new PathClassLoader(".", ReplayApplication.class.getClassLoader());
    NativeLibraryLoader.nativeSetApplicationState(loader, context);
    return loader;
  }
}
