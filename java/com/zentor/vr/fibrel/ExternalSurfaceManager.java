package com.zentor.vr.fibrel;

import android.os.Handler;
import android.view.Surface;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Stand-in of the application's external-surface manager, driven by the runtime's native peer.
 * Tests script it through the static members (the ids that surfaces get, the methods that throw,
 * the transform that updates carry) and read what it recorded: the calls, the texture maps and
 * every instance. postFrame plays the platform's frame-available event.
 */
public class ExternalSurfaceManager {
  private static final ArrayDeque<Integer> scriptedIds = new ArrayDeque<>();
  private static final Set<String> throwingMethods = new HashSet<>();
  private static final List<ExternalSurfaceManager> instances = new ArrayList<>();
  private static int nextId = 1;
  /** The transform that updates report, as Java's 16 floats. */
  public static volatile float[] transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  public final long nativeManager;
  private final List<String> calls = new ArrayList<>();
  private final List<Map<Integer, Integer>> maps = new ArrayList<>();
  private final Map<Integer, long[]> listeners = new HashMap<>();
  private final List<long[]> pendingFrames = new ArrayList<>();

  public ExternalSurfaceManager(long nativeManager) {
    this.nativeManager = nativeManager;
    synchronized (ExternalSurfaceManager.class) {
      instances.add(this);
    }
    record("<init>");
  }

  public int createExternalSurface(
      int width, int height, Runnable onSurface, Runnable onFrame, Handler handler) {
    record("createExternalSurface");
    return takeId();
  }

  public int createExternalSurfaceWithNativeCallback(
      int width, int height, long surfaceListener, long frameListener) {
    record("createExternalSurfaceWithNativeCallback " + width + "x" + height);
    int id = takeId();
    synchronized (this) {
      listeners.put(id, new long[] {surfaceListener, frameListener});
    }
    return id;
  }

  public void releaseExternalSurface(int id) {
    record("releaseExternalSurface " + id);
  }

  public Surface getSurface(int id) {
    record("getSurface " + id);
    return new Surface(this, id);
  }

  public void consumerAttachToCurrentGLContext() {
    record("consumerAttachToCurrentGLContext");
  }

  public void consumerAttachToCurrentGLContext(Map<Integer, Integer> textures) {
    synchronized (this) {
      maps.add(new HashMap<>(textures));
    }
    record("consumerAttachToCurrentGLContext(Map)");
  }

  public void consumerDetachFromCurrentGLContext() {
    record("consumerDetachFromCurrentGLContext");
  }

  /** Reports every frame posted since the last update to the native peer. */
  public void consumerUpdateManagedSurfaces() {
    record("consumerUpdateManagedSurfaces");
    List<long[]> frames;
    synchronized (this) {
      frames = new ArrayList<>(pendingFrames);
      pendingFrames.clear();
    }
    for (long[] f : frames) {
      nativeUpdateSurface(nativeManager, (int) f[0], 0, f[1], transform);
    }
  }

  public void shutdown() {
    record("shutdown");
  }

  /** A new frame of surface `id`: its frame listener runs on the calling Java thread, now. */
  public void postFrame(int id, long timestampNs) {
    long listener;
    synchronized (this) {
      pendingFrames.add(new long[] {id, timestampNs});
      listener = listeners.get(id)[1];
    }
    callOnJavaThread(listener);
  }

  /** The surface listener of surface `id` runs on the calling Java thread, now. */
  public void postSurfaceEvent(int id) {
    long listener;
    synchronized (this) {
      listener = listeners.get(id)[0];
    }
    callOnJavaThread(listener);
  }

  public synchronized String[] calls() {
    return calls.toArray(new String[0]);
  }

  public synchronized Map<Integer, Integer>[] maps() {
    @SuppressWarnings("unchecked")
    Map<Integer, Integer>[] result = maps.toArray(new Map[0]);
    return result;
  }

  /** The listener addresses {surface, frame} that surface `id` was created with. */
  public synchronized long[] listeners(int id) {
    return listeners.get(id);
  }

  public static synchronized void reset() {
    scriptedIds.clear();
    throwingMethods.clear();
    instances.clear();
    nextId = 1;
    transform = new float[] {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  }

  /** The ids that the next surfaces get; later ones count on from the last. */
  public static synchronized void scriptIds(int[] ids) {
    for (int id : ids) scriptedIds.add(id);
  }

  /** Makes the named method (or "<init>") throw from now on. */
  public static synchronized void throwFrom(String method) {
    throwingMethods.add(method);
  }

  public static synchronized ExternalSurfaceManager lastInstance() {
    return instances.isEmpty() ? null : instances.get(instances.size() - 1);
  }

  private static synchronized int takeId() {
    Integer id = scriptedIds.poll();
    if (id == null) return nextId++;
    nextId = id + 1;
    return id;
  }

  private void record(String call) {
    synchronized (this) {
      calls.add(call);
    }
    String method = call.split(" ")[0];
    boolean fail;
    synchronized (ExternalSurfaceManager.class) {
      fail = throwingMethods.contains(method);
    }
    if (fail) throw new IllegalStateException("scripted failure in " + method);
  }

  // The caller is a Java thread already, and waited for the listener anyway: a thread made for
  // each frame only delayed it.
  private static void callOnJavaThread(long listener) {
    nativeCallback(listener);
  }

  public static native void nativeUpdateSurface(
      long nativeManager, int surfaceId, int value, long timestampNs, float[] transform);

  public static native void nativeCallback(long listener);
}
