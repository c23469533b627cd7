/*
 * Calls the library's JNI entry points directly from C++ in an embedded VM and checks their return
 * values, the bytes they write and the pending exception. The bitmap tests choose the status codes
 * of the native bitmap calls by setting int fields on a Java Bitmap, then read its lockCount back.
 * The copy tests are tables: a row pairs buffer sizes with a closure that holds the call's
 * numbers, and a shared runner builds new buffers, runs the closure and compares the whole
 * destination. A stray write therefore fails a case just as a missing one does.
 */
#include <android/bitmap.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "image_conversion/tintra_jni.h"
#include "testing/embedded_jvm.h"

namespace {

JNIEnv* Env() { return testing_jvm::Env(); }

// The buffer wraps the vector's own storage, so native writes show up in the vector. The vector
// must outlive the buffer and must not be resized while it is in use.
jobject Direct(std::vector<uint8_t>* bytes) {
  return Env()->NewDirectByteBuffer(bytes->data(), static_cast<jlong>(bytes->size()));
}

// A heap buffer: it has no address for native code.
jobject Heap(int capacity) {
  JNIEnv* env = Env();
  jclass cls = env->FindClass("java/nio/ByteBuffer");
  jmethodID allocate = env->GetStaticMethodID(cls, "allocate", "(I)Ljava/nio/ByteBuffer;");
  return env->CallStaticObjectMethod(cls, allocate, capacity);
}

TEST(NativeVerify, ReturnsItsArgument) {
  // The extremes would expose a narrowing or a sign change on the way through.
  for (jint x : {7, 0, -1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(Java_com_zentor_android_libraries_perlisse_util_JniUtil_nativeVerify(Env(), nullptr,
                                                                                    x),
              x);
  }
}

// GoogleTest builds a new fixture for each test, so statuses set on one bitmap and locks left on
// it do not reach the next test.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JNIEnv* env = Env();
    cls_ = env->FindClass("android/graphics/Bitmap");
    ASSERT_NE(cls_, nullptr);
    jmethodID ctor = env->GetMethodID(cls_, "<init>", "(III)V");
    bitmap_ = env->NewObject(cls_, ctor, 10, 3, 40);  // width 10, height 3, stride 40
    ASSERT_NE(bitmap_, nullptr);
  }
  // The name must be that of an int field: a failed GetFieldID returns null and leaves an
  // exception pending.
  jint Field(const char* name) {
    return Env()->GetIntField(bitmap_, Env()->GetFieldID(cls_, name, "I"));
  }
  void SetField(const char* name, jint value) {
    Env()->SetIntField(bitmap_, Env()->GetFieldID(cls_, name, "I"), value);
  }
  // Reads the address from the bitmap's own pixel buffer, which gives the tests a value that did
  // not come through the lock call.
  void* PixelAddress() {
    jobject pixels = Env()->GetObjectField(
        bitmap_, Env()->GetFieldID(cls_, "pixels", "Ljava/nio/ByteBuffer;"));
    return Env()->GetDirectBufferAddress(pixels);
  }
  // The entry point ignores its class argument, so null will do. The result is null when a step of
  // the lock failed.
  jobject Lock() {
    return Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_lockBitmapPixels(
        Env(), nullptr, bitmap_);
  }
  jint Unlock() {
    return Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_unlockBitmapPixels(
        Env(), nullptr, bitmap_);
  }

  jclass cls_ = nullptr;
  jobject bitmap_ = nullptr;
};

TEST_F(BitmapTest, LockGivesTheBitmapMemoryAndUnlockReleasesIt) {
  jobject buffer = Lock();
  ASSERT_NE(buffer, nullptr);
  // Height times stride: 3 * 40 = 120 bytes.
  EXPECT_EQ(Env()->GetDirectBufferCapacity(buffer), 120);
  EXPECT_EQ(Env()->GetDirectBufferAddress(buffer), PixelAddress());
  EXPECT_EQ(Field("lockCount"), 1);
  EXPECT_EQ(Unlock(), ANDROID_BITMAP_RESULT_SUCCESS);
  EXPECT_EQ(Field("lockCount"), 0);
}

TEST_F(BitmapTest, FailuresGiveNullOrPassTheStatusThrough) {
  SetField("getInfoResult", ANDROID_BITMAP_RESULT_BAD_PARAMETER);
  EXPECT_EQ(Lock(), nullptr);
  // Back to success, so that the next Lock() gets past the info call and fails at the lock itself.
  SetField("getInfoResult", 0);
  SetField("lockResult", ANDROID_BITMAP_RESULT_ALLOCATION_FAILED);
  EXPECT_EQ(Lock(), nullptr);
  // Neither failed attempt may count as a lock, because a caller that got null does not unlock.
  EXPECT_EQ(Field("lockCount"), 0);
  SetField("unlockResult", ANDROID_BITMAP_RESULT_JNI_EXCEPTION);
  EXPECT_EQ(Unlock(), ANDROID_BITMAP_RESULT_JNI_EXCEPTION);
  EXPECT_EQ(Java_com_zentor_android_libraries_perlisse_natives_BitmapNativeBuffer_lockBitmapPixels(
                Env(), nullptr, nullptr),
            nullptr);
  EXPECT_FALSE(Env()->ExceptionCheck());
}

// The VM cannot make the buffer (out of memory) after the lock succeeded: the caller gets null
// and will not unlock, so nothing may stay locked, and the VM's exception stays pending.
TEST_F(BitmapTest, ABufferThatCannotBeMadeLeavesNothingLocked) {
  JNIEnv* env = Env();
  // A JNIEnv finds its functions through a table pointer. The test copies the table, replaces one
  // entry and points the environment at the copy; the other entries still reach the VM.
  const JNINativeInterface_* real = env->functions;
  JNINativeInterface_ failing = *real;
  // Without captures the lambda converts to the plain function pointer that the table needs. It
  // fails as the VM does, with null and a pending exception.
  failing.NewDirectByteBuffer = [](JNIEnv* e, void*, jlong) -> jobject {
    e->ThrowNew(e->FindClass("java/lang/OutOfMemoryError"), "no direct buffer");
    return nullptr;
  };
  env->functions = &failing;
  jobject buffer = Lock();
  // The copied table lives on this stack frame, so the real one goes back before anything else
  // uses the environment.
  env->functions = real;
  // Taken and cleared before the checks, since Field() makes JNI calls that may not run with an
  // exception pending.
  jthrowable pending = env->ExceptionOccurred();
  env->ExceptionClear();
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Field("lockCount"), 0);
  // The null test is needed: IsInstanceOf answers true for a null object.
  EXPECT_TRUE(pending != nullptr &&
              env->IsInstanceOf(pending, env->FindClass("java/lang/OutOfMemoryError")));
}

// Source bytes are 1, 2, 3, ...; destination bytes start as kFill. A case lists the destination
// bytes that must change (index, value); every other byte must keep kFill.
constexpr uint8_t kFill = 0xEE;

// Indexes in `written` must be below dst_size. An empty list means that the call must leave the
// destination untouched.
struct CopyCase {
  std::string name;
  int src_size;
  int dst_size;
  std::function<void(jobject src, jobject dst)> copy;
  std::vector<std::pair<int, int>> written;
};

void RunCopyCases(const std::vector<CopyCase>& cases) {
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src(c.src_size), dst(c.dst_size, kFill);
    // Byte i holds i + 1. The tables' sources are at most 16 bytes long, so no copied value can be
    // mistaken for kFill.
    for (int i = 0; i < c.src_size; ++i) src[i] = static_cast<uint8_t>(i + 1);
    c.copy(Direct(&src), Direct(&dst));
    std::vector<uint8_t> expected(c.dst_size, kFill);
    for (auto [index, value] : c.written) expected[index] = static_cast<uint8_t>(value);
    EXPECT_EQ(dst, expected);
    // A refused copy is silent: it raises no Java exception.
    EXPECT_FALSE(Env()->ExceptionCheck());
  }
}

// Captures the numbers by value, so the closure stays valid in the table until the runner supplies
// the buffers.
auto Copy(jint srcOffset, jint dstOffset, jint length) {
  return [=](jobject src, jobject dst) {
    Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes(
        Env(), nullptr, src, dst, srcOffset, dstOffset, length);
  };
}

// Takes its arguments in the entry point's order. The item copied is a whole row, and strides
// count bytes between row starts.
auto CopyRows(jint rowLength, jint rows, jint srcOffset, jint dstOffset, jint srcRowStride,
              jint dstRowStride) {
  return [=](jobject src, jobject dst) {
    Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIII(
        Env(), nullptr, src, dst, rowLength, rows, srcOffset, dstOffset, srcRowStride,
        dstRowStride);
  };
}

// The overload with eight ints: the item is a single byte, and pixels have a stride of their own.
auto CopyPixels(jint pixelsPerRow, jint rows, jint srcOffset, jint dstOffset, jint srcPixelStride,
                jint dstPixelStride, jint srcRowStride, jint dstRowStride) {
  return [=](jobject src, jobject dst) {
    Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes2D__Ljava_nio_ByteBuffer_2Ljava_nio_ByteBuffer_2IIIIIIII(
        Env(), nullptr, src, dst, pixelsPerRow, rows, srcOffset, dstOffset, srcPixelStride,
        dstPixelStride, srcRowStride, dstRowStride);
  };
}

TEST(CopyBytes, CopiesExactlyTheRangeOrNothing) {
  // In "middle", source bytes 2 to 5 hold 3 to 6 and land at 3 to 6. "source end outside" would
  // read bytes 5 to 8 of 8, and not even the part that fits is copied.
  RunCopyCases({
      {"middle", 8, 8, Copy(2, 3, 4), {{3, 3}, {4, 4}, {5, 5}, {6, 6}}},
      {"whole buffer", 3, 3, Copy(0, 0, 3), {{0, 1}, {1, 2}, {2, 3}}},
      {"zero length", 8, 8, Copy(0, 0, 0), {}},
      {"source end outside", 8, 8, Copy(5, 0, 4), {}},
      {"destination end outside", 8, 8, Copy(0, 5, 4), {}},
      {"negative offset", 8, 8, Copy(-1, 0, 2), {}},
      {"negative length", 8, 8, Copy(0, 0, -2), {}},
      {"offset overflowing 32 bits", 8, 8, Copy(INT_MAX, 0, 2), {}},
  });
}

TEST(CopyBytes2D, RowsCopyEachRowAndLeaveTheGaps) {
  // In "row strides", source rows start at 1 and 4 and destination rows at 1 and 5. A single row
  // never uses its stride, so -7 is accepted there.
  RunCopyCases({
      // Two rows of 2 bytes, source rows 3 apart, destination rows 4 apart.
      {"row strides", 8, 8, CopyRows(2, 2, 1, 1, 3, 4), {{1, 2}, {2, 3}, {5, 5}, {6, 6}}},
      {"rows backwards", 6, 6, CopyRows(2, 2, 3, 0, -3, 3), {{0, 4}, {1, 5}, {3, 1}, {4, 2}}},
      {"no rows", 8, 8, CopyRows(2, 0, 0, 0, 2, 2), {}},
      {"negative rows", 8, 8, CopyRows(2, -1, 0, 0, 2, 2), {}},
      {"last source row outside", 8, 8, CopyRows(2, 3, 0, 0, 4, 2), {}},
      {"last destination row outside", 8, 8, CopyRows(2, 3, 0, 0, 2, 4), {}},
      {"row before the buffer", 8, 8, CopyRows(2, 2, 0, 0, -2, 2), {}},
      {"negative row length", 8, 8, CopyRows(-2, 2, 0, 0, 2, 2), {}},
      // Destination rows that overlap: the work would not be bounded by the buffer's size.
      {"destination rows overlap", 8, 8, CopyRows(2, 2, 0, 0, 2, 1), {}},
      {"destination rows overlap backwards", 8, 8, CopyRows(2, 2, 0, 4, 2, -1), {}},
      {"endless rows in one byte", 1, 1, CopyRows(1, INT_MAX, 0, 0, 0, 0), {}},
      {"one row, any stride", 4, 4, CopyRows(3, 1, 0, 1, 0, -7), {{1, 1}, {2, 2}, {3, 3}}},
  });
}

TEST(CopyBytes2D, PixelsMoveOneBytePerPixel) {
  // "gather a channel" reads bytes 1, 5, 9 and 13, which hold 2, 6, 10 and 14. Interleaved rows at
  // 0, 2 and 1, 3 share nothing and are copied; rows at 0, 2, 4 and 2, 4, 6 collide and are
  // refused.
  RunCopyCases({
      // Channel 1 of a 2x2 image of 4-byte pixels into a packed plane.
      {"gather a channel", 16, 4, CopyPixels(2, 2, 1, 0, 4, 1, 8, 2),
       {{0, 2}, {1, 6}, {2, 10}, {3, 14}}},
      // The reverse: a packed plane into every second byte, rows 5 apart.
      {"scatter", 4, 10, CopyPixels(2, 2, 0, 0, 1, 2, 2, 5), {{0, 1}, {2, 2}, {5, 3}, {7, 4}}},
      {"negative strides", 4, 4, CopyPixels(2, 2, 3, 0, -1, 1, -2, 2),
       {{0, 4}, {1, 3}, {2, 2}, {3, 1}}},
      {"no pixels", 8, 8, CopyPixels(0, 2, 0, 0, 1, 1, 2, 2), {}},
      {"no rows", 8, 8, CopyPixels(2, 0, 0, 0, 1, 1, 2, 2), {}},
      {"last source pixel outside", 8, 8, CopyPixels(3, 2, 0, 0, 4, 1, 1, 3), {}},
      {"destination pixel before the buffer", 8, 8, CopyPixels(2, 2, 0, 0, 1, -1, 2, 2), {}},
      {"huge row stride", 8, 8, CopyPixels(1, 2, 0, 0, 1, 1, INT_MAX, 1), {}},
      // Destination pixels or rows that overlap: the work would not be bounded by the buffer.
      {"destination pixels overlap", 8, 8, CopyPixels(2, 1, 0, 0, 1, 0, 2, 2), {}},
      {"destination rows overlap", 8, 8, CopyPixels(2, 2, 0, 0, 1, 1, 2, 1), {}},
      {"destination rows share a byte", 8, 8, CopyPixels(3, 2, 0, 0, 1, 2, 3, 2), {}},
      {"destination rows interleave", 8, 8, CopyPixels(2, 2, 0, 0, 1, 2, 2, 1),
       {{0, 1}, {1, 3}, {2, 2}, {3, 4}}},
      {"endless pixels in one byte", 1, 1, CopyPixels(INT_MAX, INT_MAX, 0, 0, 0, 0, 0, 0), {}},
      {"one pixel per row, rows 1 apart", 4, 4, CopyPixels(1, 3, 0, 0, 0, 0, 1, 1),
       {{0, 1}, {1, 2}, {2, 3}}},
  });
}

// A 3x4 image (3 rows of 4 one-byte pixels) turned and flipped by strides alone, against the
// same transform as a plain loop.
TEST(CopyBytes2D, RotationsAndFlipsGiveThePlainLoopsBytes) {
  constexpr int kRows = 3, kCols = 4;
  struct Case {
    const char* name;
    int out_cols;  // the destination's row length
    // Destination (row, column) of source pixel (r, c).
    std::function<std::pair<int, int>(int r, int c)> to;
    // The offset is where source pixel (0, 0) lands; the strides are the moves for one column and
    // one row more. For "90" the index is c * 3 + (2 - r), hence offset 2, pixel stride 3 and row
    // stride -1.
    jint dst_offset, dst_pixel_stride, dst_row_stride;
  };
  const Case cases[] = {
      // Clockwise: (r, c) -> (c, rows - 1 - r).
      {"90", kRows, [](int r, int c) { return std::make_pair(c, kRows - 1 - r); }, kRows - 1,
       kRows, -1},
      // (r, c) -> (cols - 1 - c, r).
      {"270", kRows, [](int r, int c) { return std::make_pair(kCols - 1 - c, r); },
       (kCols - 1) * kRows, -kRows, 1},
      {"180", kCols, [](int r, int c) { return std::make_pair(kRows - 1 - r, kCols - 1 - c); },
       kRows * kCols - 1, -1, -kCols},
      {"flipped left to right", kCols,
       [](int r, int c) { return std::make_pair(r, kCols - 1 - c); }, kCols - 1, -1, kCols},
      {"flipped upside down", kCols,
       [](int r, int c) { return std::make_pair(kRows - 1 - r, c); }, (kRows - 1) * kCols, 1,
       -kCols},
      {"transposed", kRows, [](int r, int c) { return std::make_pair(c, r); }, 0, kRows, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> src(kRows * kCols), dst(kRows * kCols, kFill);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> expected(src.size(), kFill);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        const auto [row, col] = k.to(r, c);
        // For "90", source (2, 1) is byte 9 with value 10. It goes to row 1, column 0, which is
        // byte 3; the strides agree: 2 + 1 * 3 - 2 = 3.
        expected[row * k.out_cols + col] = src[r * kCols + c];
      }
    }
    CopyPixels(kCols, kRows, 0, k.dst_offset, 1, k.dst_pixel_stride, kCols, k.dst_row_stride)(
        Direct(&src), Direct(&dst));
    EXPECT_EQ(dst, expected);
    // In place, through the same buffer: the result of a copy through a temporary.
    std::vector<uint8_t> same = src;
    jobject buffer = Direct(&same);
    // Both regions cover bytes 0 to 11. In the "180" case a direct walk would put 1 into byte 11
    // before its 12 had been read, so byte 0 would end up as 1.
    CopyPixels(kCols, kRows, 0, k.dst_offset, 1, k.dst_pixel_stride, kCols, k.dst_row_stride)(
        buffer, buffer);
    EXPECT_EQ(same, expected);
  }
}

TEST(CopyBytes, NullOrHeapBuffersCopyNothing) {
  std::vector<uint8_t> bytes(8, kFill);
  const std::vector<uint8_t> before = bytes;
  jobject direct = Direct(&bytes);
  // The cast gives both list elements the type jobject, without which the list's type could not be
  // deduced.
  for (jobject other : {static_cast<jobject>(nullptr), Heap(8)}) {
    Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes(
        Env(), nullptr, other, direct, 0, 0, 4);
    // These ranges fit in 8 bytes, so only the kind of buffer can stop the copy.
    CopyRows(2, 2, 0, 0, 2, 2)(other, direct);
    CopyPixels(2, 2, 0, 0, 1, 1, 2, 2)(other, direct);
    Java_com_zentor_android_libraries_perlisse_natives_NativeMemCopier_copyBytes(
        Env(), nullptr, direct, other, 0, 0, 4);
  }
  EXPECT_EQ(bytes, before);
  EXPECT_FALSE(Env()->ExceptionCheck());
}

}  // namespace
