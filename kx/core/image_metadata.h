#ifndef KX_CORE_IMAGE_METADATA_H_
#define KX_CORE_IMAGE_METADATA_H_

// The capture metadata of one camera frame, as the C API hands it out.

#include <memory>

#include "kx/core/ref_counted.h"
#include "kx/infrastructure/cameras_interface.h"

struct KxImageMetadata_ : kx::core::RefCounted {
  // Null when the data source returned none for the frame.
  std::unique_ptr<kx::infrastructure::NativeMetadataContainerInterface> container;
};

#endif  // KX_CORE_IMAGE_METADATA_H_
