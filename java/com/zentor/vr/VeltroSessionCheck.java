package com.zentor.vr;

import android.content.Context;
import com.zentor.vr.plexim.NativeLibraryLoader;
import dalvik.system.PathClassLoader;

/**
 * An application's session from Java: libveltro_c and the application's own JNI library (natives
 * that forward to the C API, and the replayed sequence in place of the camera and sensors).
 * Creates the session with its context and class loader, updates until tracking with a point
 * cloud and until the hit test at the display's centre meets the floor (an upward-facing plane),
 * anchors there, checks the capture metadata, pauses and destroys. Exits with status 1 on the
 * first wrong result, and when the centre never meets the floor. The argument, if any, is a
 * sequence folder (the built-in sequence's camera looks down at the floor).
 */
public final class VeltroSessionCheck {
  private static final int WIDTH = 640;
  private static final int HEIGHT = 480;
  private static final int MAX_UPDATES = 1000;

  static native int prepareReplay(String folder);
  static native void startReplay();
  static native int finishReplay();
  static native void setEglContextCurrent(boolean current);
  static native long create(Context context, ClassLoader classLoader);
  static native int configure(long session);
  static native void setDisplayGeometry(long session, int width, int height);
  static native void setCameraTextureName(long session, int texture);
  static native int resume(long session);
  static native long createFrame(long session);
  static native int update(long session, long frame);
  static native int cameraTrackingState(long session, long frame);
  static native int pointCloudFloats(long session, long frame);
  static native int hitTestAndAnchor(long session, long frame, float x, float y);
  static native boolean metadataMatchesFrame(long session, long frame);
  static native int pause(long session);
  static native void destroy(long session, long frame);

  private static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  public static void main(String[] args) {
    System.loadLibrary("veltro_c");
    System.loadLibrary("veltro_session_glue");

    ClassLoader loader = new PathClassLoader(".", ClassLoader.getSystemClassLoader());
    Context context = new Context();
    NativeLibraryLoader.nativeSetApplicationState(loader, context);
    check(prepareReplay(args.length > 0 ? args[0] : null) == 0, "preparing the replay");

    long session = create(context, loader);
    check(session > 0, "creating the session: " + session);
    check(configure(session) == 0, "configure");
    setDisplayGeometry(session, WIDTH, HEIGHT);
    setEglContextCurrent(true);
    setCameraTextureName(session, 7);
    check(resume(session) == 0, "resume");
    startReplay();

    long frame = createFrame(session);
    int updates = 0;
    int floats = -1;
    while (true) {
      check(++updates <= MAX_UPDATES,
            floats > 0 ? "a hit on the floor plane at the display centre"
                       : "tracking with a point cloud");
      check(update(session, frame) == 0, "update");
      if (cameraTrackingState(session, frame) != 0) continue;
      final int now = pointCloudFloats(session, frame);
      if (now > 0) floats = now;
      if (floats <= 0) continue;
      final int anchored = hitTestAndAnchor(session, frame, WIDTH / 2.0f, HEIGHT / 2.0f);
      check(anchored <= 1, "anchor: " + anchored);
      check(anchored >= 0, "anchor: " + anchored);
      if (anchored == 0) break;
    }
    check(floats % 4 == 0, "four floats a point");
    check(metadataMatchesFrame(session, frame), "the metadata's sensor timestamp");

    check(finishReplay() == 0, "the replay");
    check(pause(session) == 0, "pause");
    destroy(session, frame);
    setEglContextCurrent(false);
    System.out.println(updates + " updates; the centre met the floor plane; " + floats
        + " point floats");
  }
}
