#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_IMAGE_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_IMAGE_H_

// LaplacianDetector::Image<T>: a row-major image of T with a row stride, owning its array or
// wrapping a caller's buffer.
//
//   LaplacianDetector::Image<unsigned short> im;
//   im.allocate(640, 480, 1);                         // 640 x 480 elements, stride 640
//   unsigned short* r = im.row(10);
//
//   // Wrap a camera plane of 8-bit pixels without copying or ever freeing it:
//   LaplacianDetector::Image<unsigned char> plane(
//       std::shared_ptr<unsigned char>(pixels, LaplacianDetector::NullArrayDeleter<unsigned char>()),
//       width, height, 1, row_stride_bytes);

#include <cstdint>
#include <memory>

#include "base/logging/logging.h"

namespace LaplacianDetector {

template <typename T>
struct ArrayDeleter {
  void operator()(T* p) const { delete[] p; }
};

// For buffers the image does not own.
template <typename T>
struct NullArrayDeleter {
  void operator()(T*) const {}
};

template <typename T>
class Image {
 public:
  Image() = default;
  // Wraps `data` (stride in elements per row).
  Image(std::shared_ptr<T> data, int width, int height, int channels, int stride)
      : data_(std::move(data)),
        mWidth(width),
        mHeight(height),
        mChannels(channels),
        size_(height * stride),
        stride_(stride) {}

  // Keeps the array when one exists and the three values are unchanged; the contents of a new
  // array are undefined.
  void allocate(int width, int height, int channels) {
    if (data_ && width == mWidth && height == mHeight && channels == mChannels) return;
    const int64_t n = static_cast<int64_t>(width) * height * channels;
    data_.reset(n > 0 ? new T[n] : nullptr, ArrayDeleter<T>());
    mWidth = width;
    mHeight = height;
    mChannels = channels;
    size_ = static_cast<int>(n);
    stride_ = channels * width;
  }

  int getWidth() const { return mWidth; }
  int getHeight() const { return mHeight; }
  int getChannels() const { return mChannels; }
  int getSize() const { return size_; }
  T* data() const { return data_.get(); }

  T* row(int y) const {
    CHECK(y >= 0);
    CHECK(y < mHeight);
    return data_.get() + static_cast<int64_t>(y) * stride_;
  }

 private:
  std::shared_ptr<T> data_;
  int mWidth = 0;
  int mHeight = 0;
  int mChannels = 0;
  int size_ = 0;
  int stride_ = 0;
};

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_IMAGE_H_
