package com.zentor.kx.core.services;

import android.content.Context;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;

/**
 * Stand-in of the application's analytics client. Tests script it through the static members:
 * each send's result ("true", "false" or "throw", then the default), the application name (or
 * null), a throwing constructor, and a gate that holds sends until opened. It keeps the bytes of
 * every send, refused ones included.
 */
public class AnalyticsClient {
  private static final ArrayDeque<String> results = new ArrayDeque<>();
  private static String defaultResult = "true";
  private static final List<byte[]> received = new ArrayList<>();
  private static final Semaphore entered = new Semaphore(0);
  private static volatile CountDownLatch gate;
  public static volatile String applicationName = "com.example.app";
  public static volatile boolean throwInConstructor;

  public AnalyticsClient(Context context) {
    if (throwInConstructor) throw new IllegalStateException("scripted constructor failure");
  }

  public String getApplicationName() {
    return applicationName;
  }

  public boolean sendAnalyticsMessage(byte[] message) {
    String result;
    synchronized (AnalyticsClient.class) {
      received.add(message.clone());
      result = results.isEmpty() ? defaultResult : results.poll();
    }
    entered.release();
    CountDownLatch g = gate;
    if (g != null) {
      try {
        g.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
    if (result.equals("throw")) throw new IllegalStateException("scripted send failure");
    return result.equals("true");
  }

  public boolean sendCounterValue(String name, long value) {
    return true;
  }

  /** Forgets everything: sends succeed, the gate is open, the name is the default. */
  public static synchronized void reset() {
    results.clear();
    defaultResult = "true";
    received.clear();
    entered.drainPermits();
    gate = null;
    applicationName = "com.example.app";
    throwInConstructor = false;
  }

  /** Results of the next sends, in order, then `then` for every later one. */
  public static synchronized void script(String[] next, String then) {
    results.clear();
    for (String r : next) results.add(r);
    defaultResult = then;
  }

  /** From now on a send waits, after it recorded its bytes, until open() is called. */
  public static void hold() {
    gate = new CountDownLatch(1);
  }

  public static void open() {
    CountDownLatch g = gate;
    gate = null;
    if (g != null) g.countDown();
  }

  /** Waits until `count` more sends began. */
  public static void awaitSends(int count) throws InterruptedException {
    entered.acquire(count);
  }

  public static synchronized byte[][] received() {
    return received.toArray(new byte[0][]);
  }
}
