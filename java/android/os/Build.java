package android.os;

/** Stand-in of the platform's build information. Tests and tools set FINGERPRINT. */
public final class Build {
  public static String FINGERPRINT = "";

  private Build() {}
}
