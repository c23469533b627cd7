/*
 * Defines one process-wide boolean flag for image cache statistics, true by default.
 */
#include "base/image_cache/image_cache_flags.h"

DEFINE_bool(accumulate_detailed_image_cache_statistics, true,
            "Whether to accumulate registration statistics for every image cache registration "
            "and failed promotion");
