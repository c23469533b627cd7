#ifndef BASE_IMAGE_CACHE_IMAGE_CACHE_FLAGS_H_
#define BASE_IMAGE_CACHE_IMAGE_CACHE_FLAGS_H_

#include "base/commandlineflags/commandlineflags.h"

// Registered for compatibility of configurations; the cache keeps its bookkeeping regardless.
DECLARE_bool(accumulate_detailed_image_cache_statistics);

#endif  // BASE_IMAGE_CACHE_IMAGE_CACHE_FLAGS_H_
