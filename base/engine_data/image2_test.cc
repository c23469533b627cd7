/*
 * Exercises plane layout, fatal errors, the metadata summary and buffer release on images built
 * from small hand-made headers, and then the validity and order of DatasetId. Most images get a
 * null release function, which the destructor accepts, so their pixels stay owned by the test's
 * own locals.
 */
#include "base/engine_data/image2.h"

#include <memory>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace engine_data {
namespace {

// Width is set equal to stride, so rows have no padding. Fields not set here stay zero.
QuarloHalImage Header(int32_t format, uint32_t height, uint32_t stride, uint8_t* data) {
  QuarloHalImage header = {};
  header.format = format;
  header.width = stride;
  header.height = height;
  header.stride = stride;
  header.data = data;
  return header;
}

TEST(Image2, PlanesOfSemiPlanarYuv) {
  // Holds 307200 bytes of luma and half as many of chroma, 460800 in all.
  std::vector<uint8_t> buffer(640 * 480 * 3 / 2);
  Image2 image(Header(FORMAT_YUV420_SP, 480, 640, buffer.data()), nullptr);
  EXPECT_EQ(image.num_planes(), 2);
  EXPECT_EQ(image.plane_data(0), buffer.data());
  EXPECT_EQ(image.plane_data(1), buffer.data() + 307200);
  EXPECT_EQ(image.plane_row_stride(1), 640u);
  EXPECT_FALSE(image.id.IsValid());
  // EXPECT_DEATH runs the block in a child process and matches the message against its stderr, so
  // the log setting made inside does not carry over to this process.
  EXPECT_DEATH(
      {
        android_stand_in::EchoLogTo(stderr);
        image.plane_data(2);
      },
      "Invalid plane");
}

TEST(Image2, PlaneCountsByFormat) {
  uint8_t pixel = 0;
  for (int32_t format : {FORMAT_MONO8, FORMAT_RAW8, FORMAT_RAW10, FORMAT_RAW16}) {
    Image2 image(Header(format, 1, 1, &pixel), nullptr);
    EXPECT_EQ(image.num_planes(), 1) << format;
    EXPECT_EQ(image.plane_data(0), &pixel) << format;
    EXPECT_EQ(image.plane_row_stride(0), 1u) << format;
  }
}

TEST(Image2, BadPlanesAndFormatsAreFatal) {
  uint8_t pixel = 0;
  Image2 mono(Header(FORMAT_MONO8, 1, 1, &pixel), nullptr);
  EXPECT_DEATH(mono.plane_row_stride(1), "Check failed: plane < num_planes\\(\\)");
  EXPECT_DEATH(mono.plane_data(1), "Invalid plane");
  // 3 is not a value of QuarloHalImageFormat, so both calls reach the default case.
  Image2 unknown(Header(3, 1, 1, &pixel), nullptr);
  EXPECT_DEATH(unknown.num_planes(), "Unknown image format: 3");
  EXPECT_DEATH(unknown.plane_data(0), "Unknown image format: 3");
}

TEST(Image2, MetaDataCopiesTheSummary) {
  // Null data is fine because ImageMetaData reads header fields and never the pixels.
  QuarloHalImage header = Header(FORMAT_MONO8, 480, 640, nullptr);
  header.timestamp_ns = 1500000000;
  header.frame_index = 7;
  header.hal_camera_id = 16;
  Image2 image(header, nullptr);
  ImageMetaData metadata(image);
  EXPECT_DOUBLE_EQ(metadata.timestamp, 1.5);
  EXPECT_EQ(metadata.frame_index, 7);
  EXPECT_EQ(metadata.height, 480);
  EXPECT_EQ(metadata.width, 640);
  EXPECT_EQ(metadata.hal_camera_id, 16);
}

TEST(Image2, ReleaseRunsOnceAtTheLastReference) {
  int releases = 0;
  void* released_context = nullptr;
  int context = 0;
  QuarloHalImage header = Header(FORMAT_MONO8, 1, 1, nullptr);
  header.release_context = &context;
  // The lambda holds references to the locals above, so the last image reference has to go before
  // they do.
  std::shared_ptr<const Image2> first = std::make_shared<Image2>(header, [&](QuarloHalImage* h) {
    ++releases;
    released_context = h->release_context;
  });
  std::shared_ptr<const Image2> second = first;
  first.reset();
  // second still holds the image, so dropping first must not hand the buffer back.
  EXPECT_EQ(releases, 0);
  second.reset();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(released_context, &context);
}

TEST(DatasetId, ValidityEqualityAndOrder) {
  DatasetId a;
  DatasetId b(1, 0);
  EXPECT_FALSE(a.IsValid());
  EXPECT_TRUE(b.IsValid());
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a == DatasetId(0, 0));
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
}

}  // namespace
}  // namespace engine_data
