#ifndef BASE_ENGINE_DATA_IMAGE_CLAIM_CHECK_H_
#define BASE_ENGINE_DATA_IMAGE_CLAIM_CHECK_H_

// The image cache over camera images, and the claim checks that travel in their stead.

#include <utility>

#include "base/engine_data/image2.h"
#include "base/image_cache/image_cache.h"

namespace engine_data {

using ImageCache = image_cache::ImageCache<Image2, ImageMetaData>;
using ImageClaimCheck = image_cache::ClaimCheck<Image2, ImageMetaData>;
using ImageClaimCheckPair = std::pair<ImageClaimCheck, ImageClaimCheck>;  // a stereo frame
using ScopedConstImagePtr = image_cache::ScopedConstPtr<Image2, ImageMetaData>;

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_IMAGE_CLAIM_CHECK_H_
