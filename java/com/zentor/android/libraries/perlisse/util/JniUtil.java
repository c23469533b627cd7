package com.zentor.android.libraries.perlisse.util;

/** Confirms that libtintra is loaded. */
public final class JniUtil {
  private JniUtil() {}

  public static native int nativeVerify(int value);
}
