#ifndef BASE_ENGINE_DATA_IMAGE2_H_
#define BASE_ENGINE_DATA_IMAGE2_H_

// The camera image as the perception engine sees it: a plain header describing a buffer that the
// camera platform owns, a release function that hands the buffer back when the image goes, and
// a 128-bit identifier.
//
//   QuarloHalImage header = {};           // filled by the camera path
//   auto image = std::make_shared<engine_data::Image2>(header, [](QuarloHalImage* h) { ... });
//   const uint8_t* luma = image->plane_data(0);
//
// Images are shared as std::shared_ptr<const Image2>; the last reference releases the buffer.

#include <cstdint>
#include <functional>

#include "base/generic/unique_id.h"

// Pixel formats of QuarloHalImage::format.
enum QuarloHalImageFormat : int32_t {
  FORMAT_YUV420_SP = 0,  // luma plane, then interleaved chroma plane
  FORMAT_MONO8 = 1,
  FORMAT_RAW8 = 2,  // the three below are single-plane formats no producer makes today
  FORMAT_RAW10 = 1000,
  FORMAT_RAW16 = 1001,
};

// The image header filled by the platform-facing code.
struct QuarloHalImage {
  int32_t hal_camera_id;  // 1 for the tracking camera, 16 for any other camera
  int32_t format;         // QuarloHalImageFormat
  uint32_t width;         // pixels
  uint32_t height;        // rows
  uint32_t stride;        // bytes from one row to the next, the same for every plane
  int32_t frame_index;    // sequence number within the data source
  int64_t timestamp_ns;   // capture time
  int64_t arrival_time_ns;   // monotonic clock when the frame reached the data source
  int64_t exposure_time_ns;  // from the capture metadata
  uint8_t* data;             // plane 0; further planes follow in the same buffer
  void* release_context;     // the producer's handle on the platform buffer
};

namespace engine_data {

class Image2 : public QuarloHalImage {
 public:
  using ReleaseFunction = std::function<void(QuarloHalImage*)>;

  // Copies the header; `release_function` gets the header when the image is destroyed.
  Image2(const QuarloHalImage& header, const ReleaseFunction& release_function);
  ~Image2();

  // An image owns its platform buffer: copying would hand it back twice.
  Image2(const Image2&) = delete;
  Image2& operator=(const Image2&) = delete;

  int32_t format() const { return QuarloHalImage::format; }
  uint32_t width() const { return QuarloHalImage::width; }
  uint32_t height() const { return QuarloHalImage::height; }

  // 2 for FORMAT_YUV420_SP, 1 for the single-plane formats; fatal for an unknown format.
  int num_planes() const;
  // The header's stride; fatal unless plane < num_planes().
  uint32_t plane_row_stride(int plane) const;
  // First byte of `plane`; fatal for a plane the format does not have or an unknown format.
  const uint8_t* plane_data(int plane) const;

  // Set by the producer; invalid after construction.
  generic::UniqueId id;

 private:
  ReleaseFunction release_function_;
};

// The summary of an image that travels in claim checks.
struct ImageMetaData {
  explicit ImageMetaData(const Image2& image);

  double timestamp;  // seconds
  int32_t frame_index;
  int32_t height;
  int32_t width;
  int32_t hal_camera_id;
};

// Names the dataset a session's data belongs to: a 128-bit identifier like generic::UniqueId, with
// its validity test, equality and order.
class DatasetId : public generic::UniqueId {
 public:
  using generic::UniqueId::UniqueId;
  DatasetId() = default;
  explicit DatasetId(const generic::UniqueId& id) : generic::UniqueId(id) {}
};

// Names a keyframe of a map, in the same form as DatasetId.
class KeyframeId : public generic::UniqueId {
 public:
  using generic::UniqueId::UniqueId;
  KeyframeId() = default;
  explicit KeyframeId(const generic::UniqueId& id) : generic::UniqueId(id) {}
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_IMAGE2_H_
