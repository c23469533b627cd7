package android.os;

/** Stand-in of the platform's build information: tests set the fingerprint. */
public final class Build {
  public static volatile String FINGERPRINT = "vendora/model1001/model1001:13/T1/1:user/release-keys";

  private Build() {}
}
