package com.zentor.android.libraries.perlisse;

import com.zentor.android.libraries.perlisse.image.YuvToRgbTransformer;
import com.zentor.android.libraries.perlisse.natives.NativeMemCopier;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;

/**
 * Calls libtintra's writing entries as a careless or hostile Java caller would: read-only
 * destinations, layouts that would make the work unbounded, and copies within one buffer. Exits
 * with status 1 on the first wrong result; a crash or a hang fails as well.
 */
public final class TintraHostileArgumentsCheck {
  private static final int MAX = Integer.MAX_VALUE;

  private static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  private static byte[] bytesOf(ByteBuffer buffer) {
    byte[] bytes = new byte[buffer.capacity()];
    for (int i = 0; i < bytes.length; ++i) bytes[i] = buffer.get(i);
    return bytes;
  }

  private static ByteBuffer direct(byte[] bytes) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(bytes.length);
    for (int i = 0; i < bytes.length; ++i) buffer.put(i, bytes[i]);
    return buffer;
  }

  private static ByteBuffer counting(int size) {
    byte[] bytes = new byte[size];
    for (int i = 0; i < size; ++i) bytes[i] = (byte) i;
    return direct(bytes);
  }

  /** A writing entry with fixed arguments other than its destination; 0 for those without status. */
  private interface Writer {
    int write(ByteBuffer dst);
  }

  private static final class Entry {
    final String name;
    final boolean hasStatus;
    final Writer writer;

    Entry(String name, boolean hasStatus, Writer writer) {
      this.name = name;
      this.hasStatus = hasStatus;
      this.writer = writer;
    }
  }

  // A 2x2 NV21 image; the output is 2 rows of 2 pixels, 8 bytes apart.
  private static final ByteBuffer Y = counting(4);
  private static final ByteBuffer VU = counting(2);
  private static final ByteBuffer SOURCE = counting(64);

  private static final Entry[] WRITERS = {
    new Entry("copyBytes", false, dst -> {
      NativeMemCopier.copyBytes(SOURCE, dst, 1, 0, 16);
      return 0;
    }),
    new Entry("copyBytes2D with row strides", false, dst -> {
      NativeMemCopier.copyBytes2D(SOURCE, dst, 4, 4, 1, 0, 4, 8);
      return 0;
    }),
    new Entry("copyBytes2D with pixel strides", false, dst -> {
      NativeMemCopier.copyBytes2D(SOURCE, dst, 4, 4, 1, 0, 1, 2, 4, 8);
      return 0;
    }),
    new Entry("nativeYuvToRgb8888", false, dst -> {
      YuvToRgbTransformer.nativeYuvToRgb8888(Y, 0, 1, 2, VU, 1, VU, 0, 2, 2, 2, 2, dst, 4, 8, 2, 2);
      return 0;
    }),
    new Entry("nativeHalideYuvToRgb8888", true,
        dst -> YuvToRgbTransformer.nativeHalideYuvToRgb8888(
            Y, 0, 1, 2, VU, 1, VU, 0, 2, 2, 2, 2, dst, 4, 8, 2, 2)),
  };

  private static ByteBuffer mapReadOnly(Path file) throws IOException {
    try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
      return channel.map(FileChannel.MapMode.READ_ONLY, 0, channel.size());
    }
  }

  /** Read-only destinations are refused with nothing written; read-only sources still work. */
  private static void readOnlyDestinations() throws IOException {
    byte[] canary = new byte[64];
    Arrays.fill(canary, (byte) 0x5A);
    Path file = Files.createTempFile("tintra", ".bin");
    try {
      Files.write(file, canary);
      ByteBuffer mapped = mapReadOnly(file);
      check(mapped.isDirect() && mapped.isReadOnly(), "a read-only mapping");
      for (Entry entry : WRITERS) {
        // The same call on a writable buffer writes: the refusals below are not for other reasons.
        ByteBuffer writable = direct(canary);
        check(entry.writer.write(writable) == 0 && !Arrays.equals(bytesOf(writable), canary),
            entry.name + " writes a writable buffer");

        int status = entry.writer.write(mapped);
        check(!entry.hasStatus || status < 0, entry.name + " status for a read-only mapping");
        check(Arrays.equals(bytesOf(mapped), canary)
                && Arrays.equals(Files.readAllBytes(file), canary),
            entry.name + " leaves a read-only mapping unwritten");

        ByteBuffer underlying = direct(canary);
        ByteBuffer view = underlying.asReadOnlyBuffer();
        check(view.isDirect() && view.isReadOnly(), "a read-only view");
        status = entry.writer.write(view);
        check(!entry.hasStatus || status < 0, entry.name + " status for a read-only view");
        check(Arrays.equals(bytesOf(underlying), canary),
            entry.name + " leaves a read-only view unwritten");
      }

      ByteBuffer dst = ByteBuffer.allocateDirect(4);
      NativeMemCopier.copyBytes(mapped, dst, 60, 0, 4);
      check(Arrays.equals(bytesOf(dst), Arrays.copyOf(canary, 4)), "a read-only source is read");
    } finally {
      Files.deleteIfExists(file);
    }
  }

  /**
   * Destination layouts whose rows or pixels overlap would make the work unbounded by the
   * buffers' sizes: each is refused at once, with nothing written.
   */
  private static void unboundedLayouts() {
    ByteBuffer one = direct(new byte[] {7});
    ByteBuffer dst = direct(new byte[] {1});
    NativeMemCopier.copyBytes2D(one, dst, MAX, MAX, 0, 0, 0, 0, 0, 0);
    NativeMemCopier.copyBytes2D(one, dst, 1, MAX, 0, 0, 0, 0, 0, 0);
    NativeMemCopier.copyBytes2D(one, dst, MAX, 1, 0, 0, 0, 0, 0, 0);
    NativeMemCopier.copyBytes2D(one, dst, 1, MAX, 0, 0, 0, 0);
    check(dst.get(0) == 1, "copyBytes2D refuses destination rows or pixels that overlap");

    byte[] four = {1, 2, 3, 4};
    ByteBuffer out = direct(four);
    int[][] sizes = {{MAX, MAX}, {1, MAX}, {MAX, 1}, {2, 1}, {1, 2}};
    for (int[] size : sizes) {
      String what = size[0] + "x" + size[1] + " with strides 0";
      YuvToRgbTransformer.nativeYuvToRgb8888(
          one, 0, 0, 0, one, 0, one, 0, 0, 0, 1, 1, out, 0, 0, size[0], size[1]);
      check(Arrays.equals(bytesOf(out), four), "nativeYuvToRgb8888 refuses " + what);
      check(YuvToRgbTransformer.nativeHalideYuvToRgb8888(
                one, 0, 0, 0, one, 0, one, 0, 0, 0, 1, 1, out, 0, 0, size[0], size[1]) < 0
            && Arrays.equals(bytesOf(out), four),
          "nativeHalideYuvToRgb8888 refuses " + what);
    }
  }

  private static int clamp(int value) {
    return Math.max(0, Math.min(255, value));
  }

  /** A padded layout still converts: rows wider than their pixels, gaps left as they were. */
  private static void paddedLayout() {
    final int width = 5, height = 3, yRow = 7, uvRow = 8, outPixel = 6, outRow = 34;
    ByteBuffer y = ByteBuffer.allocateDirect(height * yRow);
    ByteBuffer vu = ByteBuffer.allocateDirect(2 * uvRow);
    for (int i = 0; i < y.capacity(); ++i) y.put(i, (byte) (i * 37 + 11));
    for (int i = 0; i < vu.capacity(); ++i) vu.put(i, (byte) (i * 53 + 200));
    byte[] expected = new byte[height * outRow];
    Arrays.fill(expected, (byte) 0xEE);
    for (int i = 0; i < height; ++i) {
      for (int j = 0; j < width; ++j) {
        int luma = y.get(i * yRow + j) & 0xff;
        int chroma = (i / 2) * uvRow + (j / 2) * 2;
        long v = vu.get(chroma) & 0xff, u = vu.get(chroma + 1) & 0xff;
        int at = i * outRow + j * outPixel;
        expected[at] = (byte) clamp(luma + (int) ((v * 91881) >> 16) - 179);
        expected[at + 1] = (byte) clamp(luma - (int) ((u * 22544 + v * 46802) >> 16) + 135);
        expected[at + 2] = (byte) clamp(luma + (int) ((u * 116130) >> 16) - 226);
        expected[at + 3] = (byte) 255;
      }
    }
    byte[] gaps = new byte[expected.length];
    Arrays.fill(gaps, (byte) 0xEE);
    ByteBuffer loop = direct(gaps);
    YuvToRgbTransformer.nativeYuvToRgb8888(
        y, 0, 1, yRow, vu, 1, vu, 0, 2, uvRow, 2, 2, loop, outPixel, outRow, width, height);
    check(Arrays.equals(bytesOf(loop), expected), "nativeYuvToRgb8888 with a padded layout");
    ByteBuffer halide = direct(gaps);
    check(YuvToRgbTransformer.nativeHalideYuvToRgb8888(
              y, 0, 1, yRow, vu, 1, vu, 0, 2, uvRow, 2, 2, halide, outPixel, outRow, width,
              height) == 0
          && Arrays.equals(bytesOf(halide), expected),
        "nativeHalideYuvToRgb8888 with a padded layout");
  }

  /** A copy with its source and destination offsets, the rest of its arguments fixed. */
  private interface Copy {
    void run(ByteBuffer src, ByteBuffer dst, int srcOffset, int dstOffset);
  }

  /**
   * Copies within one buffer give what a copy through a temporary gives: the same call from a
   * separate copy of the buffer.
   */
  private static void overlappingCopies() {
    ByteBuffer shifted = counting(6);
    NativeMemCopier.copyBytes2D(shifted, shifted, 5, 1, 0, 1, 1, 1, 5, 5);
    check(Arrays.equals(bytesOf(shifted), new byte[] {0, 0, 1, 2, 3, 4}),
        "pixels shifted right by one");

    Copy bytes = (s, d, from, to) -> NativeMemCopier.copyBytes(s, d, from, to, 9);
    // Three rows of 3 bytes, 4 apart.
    Copy rows = (s, d, from, to) -> NativeMemCopier.copyBytes2D(s, d, 3, 3, from, to, 4, 4);
    // Two rows of 3 pixels, 2 bytes apart, rows 7 apart.
    Copy pixels = (s, d, from, to) -> NativeMemCopier.copyBytes2D(s, d, 3, 2, from, to, 2, 2, 7, 7);
    // Packed pixels spread to every second byte, and back.
    Copy spread = (s, d, from, to) -> NativeMemCopier.copyBytes2D(s, d, 5, 1, from, to, 1, 2, 5, 9);
    Copy pack = (s, d, from, to) -> NativeMemCopier.copyBytes2D(s, d, 5, 1, from, to, 2, 1, 9, 5);
    Object[][] cases = {
      // name, copy, source offset, destination offset (shifts by one byte, and by more than one
      // byte, row or pixel)
      {"copyBytes right by 1", bytes, 0, 1}, {"copyBytes left by 1", bytes, 1, 0},
      {"copyBytes right by 4", bytes, 0, 4}, {"copyBytes left by 4", bytes, 4, 0},
      {"rows right by 1", rows, 0, 1}, {"rows left by 1", rows, 1, 0},
      {"rows right by 5", rows, 0, 5}, {"rows left by 5", rows, 5, 0},
      {"pixels right by 1", pixels, 0, 1}, {"pixels left by 1", pixels, 1, 0},
      {"pixels right by 3", pixels, 0, 3}, {"pixels left by 3", pixels, 3, 0},
      {"pixels spread in place", spread, 0, 0}, {"pixels packed in place", pack, 0, 0},
      {"pixels spread right by 3", spread, 0, 3}, {"pixels packed left by 3", pack, 3, 0},
    };
    for (Object[] c : cases) {
      Copy copy = (Copy) c[1];
      int from = (Integer) c[2], to = (Integer) c[3];
      ByteBuffer same = counting(16);
      copy.run(same, same, from, to);
      ByteBuffer temporary = counting(16);
      ByteBuffer expected = counting(16);
      copy.run(temporary, expected, from, to);
      check(!expected.equals(counting(16)), c[0] + " copies something");
      check(same.equals(expected), c[0] + " equals a copy through a temporary");
    }
  }

  public static void main(String[] args) throws IOException {
    System.loadLibrary("tintra");
    readOnlyDestinations();
    unboundedLayouts();
    paddedLayout();
    overlappingCopies();
    System.out.println("libtintra: hostile arguments refused or copied right");
  }
}
