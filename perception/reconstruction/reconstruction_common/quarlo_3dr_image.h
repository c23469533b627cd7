#ifndef PERCEPTION_RECONSTRUCTION_RECONSTRUCTION_COMMON_QUARLO_3DR_IMAGE_H_
#define PERCEPTION_RECONSTRUCTION_RECONSTRUCTION_COMMON_QUARLO_3DR_IMAGE_H_

// The reconstruction library's plain image record, with up to four plane buffers it owns
// (released with free), and the two functions that reset and release it:
//
//   Quarlo3DR_Image image;
//   Quarlo3DR_Image_initEmpty(&image);
//   image.planes[0] = malloc(bytes);
//   ...
//   Quarlo3DR_Image_destroy(&image);   // frees the planes and empties the record again
//
// A null image is reported with an ERROR line and -1, never fatal.

#include <cstdint>

#include <functional>

typedef int32_t Quarlo3DR_Status;
constexpr Quarlo3DR_Status QUARLO_3DR_SUCCESS = 0;

struct Quarlo3DR_Image {
  int32_t width;
  int32_t height;
  int32_t format;
  int64_t timestamp_ns;
  int32_t num_planes;
  void* planes[4];
  int32_t row_strides[4];
  int32_t pixel_strides[4];
};

// Zeroes every field and nulls every plane pointer without freeing anything: a reset, not a
// release.
Quarlo3DR_Status Quarlo3DR_Image_initEmpty(Quarlo3DR_Image* image);
// Frees the four plane buffers, then empties the record. Destroying an empty record is allowed.
Quarlo3DR_Status Quarlo3DR_Image_destroy(Quarlo3DR_Image* image);

namespace reconstruction {

class Image {
 public:
  using DestroyFunction = std::function<void(Quarlo3DR_Image*)>;

  // Leaves the record alone.
  static const DestroyFunction kEmptyDestroyFunction;
  // Quarlo3DR_Image_destroy; a failure (a null record) is fatal.
  static const DestroyFunction kAutoDestroyFunction;
};

}  // namespace reconstruction

#endif  // PERCEPTION_RECONSTRUCTION_RECONSTRUCTION_COMMON_QUARLO_3DR_IMAGE_H_
