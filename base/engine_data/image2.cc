/*
 * Ties a platform buffer to the lifetime of its image and works out where each plane lies from the
 * format, height and stride. Formats outside the known set end the process.
 */
#include "base/engine_data/image2.h"

#include "base/logging/logging.h"

namespace engine_data {

Image2::Image2(const QuarloHalImage& header, const ReleaseFunction& release_function)
    : QuarloHalImage(header), release_function_(release_function) {}

Image2::~Image2() {
  // An empty function is skipped. The header fields are still intact here, so the callback can
  // read release_context.
  if (release_function_) release_function_(this);
}

int Image2::num_planes() const {
  switch (format()) {
    case FORMAT_YUV420_SP:
      return 2;
    case FORMAT_MONO8:
    case FORMAT_RAW8:
    case FORMAT_RAW10:
    case FORMAT_RAW16:
      return 1;
    default:
      LOG(FATAL) << "Unknown image format: " << format();
  }
}

uint32_t Image2::plane_row_stride(int plane) const {
  CHECK(plane < num_planes());
  return stride;
}

const uint8_t* Image2::plane_data(int plane) const {
  switch (format()) {
    case FORMAT_YUV420_SP:
      if (plane == 0) return data;
      // Chroma starts after height rows of luma: 480 rows of 640 bytes put it at byte 307200. The
      // cast keeps the product from wrapping at 32 bits.
      if (plane == 1) return data + static_cast<size_t>(height()) * stride;
      break;
    case FORMAT_MONO8:
    case FORMAT_RAW8:
    case FORMAT_RAW10:
    case FORMAT_RAW16:
      if (plane == 0) return data;
      break;
    default:
      LOG(FATAL) << "Unknown image format: " << format();
  }
  LOG(FATAL) << "Invalid plane";
}

ImageMetaData::ImageMetaData(const Image2& image)
    : timestamp(static_cast<double>(image.timestamp_ns) * 1e-9),
      frame_index(image.frame_index),
      height(static_cast<int32_t>(image.height())),
      width(static_cast<int32_t>(image.width())),
      hal_camera_id(image.hal_camera_id) {}

}  // namespace engine_data
