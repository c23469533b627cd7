package com.zentor.kx.core.services;

import android.content.Context;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * Loads libcalvane as an application does and asks it for device profiles. Arguments: the profile
 * directory, a fingerprint that has a profile there, the file the profile's bytes are written to
 * (another process, which has the message schemas, checks them), and a directory that does not
 * exist. Exits with status 1 on the first wrong result.
 */
public final class CalvaneJniCheck {
  private static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  public static void main(String[] args) throws IOException {
    System.loadLibrary("calvane");

    byte[] profile = JNINative.getDeviceProfile(args[0], args[1]);
    check(profile != null && profile.length > 0, "a profile for the fingerprint");
    Files.write(Paths.get(args[2]), profile);

    // The application hands the same bytes to the runtime through its content resolver.
    CalibrationContentResolver.scriptFile(args[2]);
    check(Arrays.equals(CalibrationContentResolver.readDeviceProfile(new Context()), profile),
        "the content resolver returns the bytes written");

    // No profile, and this process has no calibration sources: an empty array, not null.
    byte[] none = JNINative.getDeviceProfile(args[3], args[1]);
    check(none != null && none.length == 0, "an empty array for a missing directory");
    System.out.println("OK " + profile.length + " bytes");
  }
}
