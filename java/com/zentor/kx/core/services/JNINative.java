package com.zentor.kx.core.services;

/** The Java side of libcalvane. */
public final class JNINative {
  private JNINative() {}

  /**
   * The serialized device profile (brenvik.DeviceProfileProto) for the build fingerprint, looked
   * up in the directory of text-format profiles; an empty array when there is none to give.
   */
  public static native byte[] getDeviceProfile(String profileDirectory, String buildFingerprint);
}
