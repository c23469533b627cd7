package com.zentor.kx.core.services;

import android.content.Context;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Stand-in of the application's calibration content resolver, which hands the runtime the
 * serialized device profile. Tests script it: bytes, the bytes of a file, null, or a throw.
 */
public final class CalibrationContentResolver {
  private static byte[] bytes;
  private static String file;
  private static boolean throwOnRead;

  private CalibrationContentResolver() {}

  public static synchronized byte[] readDeviceProfile(Context context) throws IOException {
    if (throwOnRead) throw new IllegalStateException("scripted read failure");
    if (file != null) return Files.readAllBytes(Paths.get(file));
    return bytes == null ? null : bytes.clone();
  }

  /** Reads return a copy of these bytes (null: reads return null). */
  public static synchronized void scriptBytes(byte[] next) {
    reset();
    bytes = next == null ? null : next.clone();
  }

  /** Reads return the file's content at the time of the read. */
  public static synchronized void scriptFile(String path) {
    reset();
    file = path;
  }

  /** Reads throw an IllegalStateException. */
  public static synchronized void scriptThrow() {
    reset();
    throwOnRead = true;
  }

  /** Reads return null. */
  public static synchronized void reset() {
    bytes = null;
    file = null;
    throwOnRead = false;
  }
}
