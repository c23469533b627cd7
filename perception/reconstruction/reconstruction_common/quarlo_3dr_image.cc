/*
 * Resets and releases the plain image record; destroying is freeing followed by the same reset, so
 * a destroyed record can be used again.
 */
#include "perception/reconstruction/reconstruction_common/quarlo_3dr_image.h"

#include <cstdlib>

#include "base/logging/logging.h"

Quarlo3DR_Status Quarlo3DR_Image_initEmpty(Quarlo3DR_Image* image) {
  if (image == nullptr) {
    LOG(ERROR) << "Quarlo3DR_Status Quarlo3DR_Image_initEmpty(Quarlo3DR_Image *)"
               << " image cannot be nullptr.";
    return -1;
  }
  *image = Quarlo3DR_Image{};
  return QUARLO_3DR_SUCCESS;
}

Quarlo3DR_Status Quarlo3DR_Image_destroy(Quarlo3DR_Image* image) {
  if (image == nullptr) {
    LOG(ERROR) << "Quarlo3DR_Status Quarlo3DR_Image_destroy(Quarlo3DR_Image *)"
               << " image cannot be nullptr.";
    return -1;
  }
  // Goes through all four slots whatever num_planes says; free does nothing on null, so unused
  // slots are harmless.
  for (void*& plane : image->planes) {
    std::free(plane);
    plane = nullptr;
  }
  return Quarlo3DR_Image_initEmpty(image);
}

namespace reconstruction {

const Image::DestroyFunction Image::kEmptyDestroyFunction = [](Quarlo3DR_Image*) {};

const Image::DestroyFunction Image::kAutoDestroyFunction = [](Quarlo3DR_Image* c_image) {
  // A null record comes back as -1 and fails the check.
  CHECK_EQ(Quarlo3DR_Image_destroy(c_image), QUARLO_3DR_SUCCESS);
};

}  // namespace reconstruction
