/*
 * Exercises reset, release and the two ready-made deleters on a record with real heap buffers. The
 * tests tell the operations apart by what happens to those buffers and to the fields, and check
 * that a null record is logged by the plain functions but fatal in the automatic deleter.
 */
#include "perception/reconstruction/reconstruction_common/quarlo_3dr_image.h"

#include <cstdlib>

#include "android_stand_in/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Compares field by field, since the record has padding before its 64-bit timestamp that a byte
// comparison would include.
bool IsEmpty(const Quarlo3DR_Image& image) {
  bool empty = image.width == 0 && image.height == 0 && image.format == 0 &&
               image.timestamp_ns == 0 && image.num_planes == 0;
  for (int i = 0; i < 4; ++i) {
    empty = empty && image.planes[i] == nullptr && image.row_strides[i] == 0 &&
            image.pixel_strides[i] == 0;
  }
  return empty;
}

Quarlo3DR_Image Filled() {
  Quarlo3DR_Image image;
  // The record starts with indeterminate fields, so it must be reset before any are set.
  Quarlo3DR_Image_initEmpty(&image);
  image.width = 640;
  image.timestamp_ns = 1234567890123;
  image.num_planes = 2;
  image.planes[0] = std::malloc(16);
  // Leaves a gap at slot 1. With num_planes at 2, a release that stopped at that count would miss
  // this buffer.
  image.planes[2] = std::malloc(8);
  image.row_strides[0] = 640;
  return image;
}

TEST(Quarlo3DRImage, DestroyReleasesAndEmptiesAndMayRunTwice) {
  Quarlo3DR_Image image = Filled();
  EXPECT_EQ(Quarlo3DR_Image_destroy(&image), QUARLO_3DR_SUCCESS);
  EXPECT_TRUE(IsEmpty(image));
  // The first call left every plane null, so the second has nothing to free twice.
  EXPECT_EQ(Quarlo3DR_Image_destroy(&image), QUARLO_3DR_SUCCESS);
  EXPECT_TRUE(IsEmpty(image));
}

TEST(Quarlo3DRImage, InitEmptyResetsWithoutFreeing) {
  Quarlo3DR_Image image = Filled();
  // Saved first, because the reset drops the record's only pointers to the buffers.
  void* const plane = image.planes[0];
  void* const other = image.planes[2];
  EXPECT_EQ(Quarlo3DR_Image_initEmpty(&image), QUARLO_3DR_SUCCESS);
  EXPECT_TRUE(IsEmpty(image));
  // Still ours to free: initEmpty did not release them.
  std::free(plane);
  std::free(other);
}

TEST(Quarlo3DRImage, NullImageIsAnErrorNotACrash) {
  android_stand_in::ScopedLogCapture capture;
  // Keeps the expected error lines out of the test's own output; the texts are read from the log
  // capture instead.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Quarlo3DR_Image_destroy(nullptr), -1);
  EXPECT_EQ(Quarlo3DR_Image_initEmpty(nullptr), -1);
  testing::internal::GetCapturedStderr();
  const auto& entries = capture.Entries();
  // One line for each call: destroy returns at its own null check and does not go on to initEmpty,
  // which would log a third. The order follows the calls above.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, 6);
  EXPECT_THAT(entries[0].text, EndsWith(" Quarlo3DR_Status Quarlo3DR_Image_destroy(Quarlo3DR_Image "
                                        "*) image cannot be nullptr.\n"));
  EXPECT_THAT(entries[1].text,
              EndsWith(" Quarlo3DR_Status Quarlo3DR_Image_initEmpty(Quarlo3DR_Image *) image "
                       "cannot be nullptr.\n"));
}

TEST(ReconstructionImage, Deleters) {
  Quarlo3DR_Image image = Filled();
  reconstruction::Image::kEmptyDestroyFunction(&image);
  // The width survives, so the first deleter did not touch the record, and the second still has
  // buffers to free.
  EXPECT_EQ(image.width, 640);
  reconstruction::Image::kAutoDestroyFunction(&image);
  EXPECT_TRUE(IsEmpty(image));
  // The message quotes the checked expression, so renaming the lambda's parameter changes this
  // text too.
  EXPECT_DEATH(reconstruction::Image::kAutoDestroyFunction(nullptr),
               HasSubstr("Check failed: Quarlo3DR_Image_destroy(c_image) == QUARLO_3DR_SUCCESS "
                         "(-1 vs. 0)"));
}

}  // namespace
