#ifndef KX_CAMERA_METADATA_CACHE_H_
#define KX_CAMERA_METADATA_CACHE_H_

// Joins a frame's pixels with its capture result by the sensor timestamp.
//
//   MetadataCache cache(10);
//   camera->SetCaptureResultCallback(
//       [&cache](const std::shared_ptr<CameraMetadata>& m) { cache.OnCaptureResult(m); });
//   auto metadata = cache.Get(image_timestamp_ns, /*timeout_ms=*/16);
//
// Get waits for the result when it has not come in yet, but only until a newer result arrives:
// results come in frame order, so a newer one means the asked one is lost (camera-space code
// ACAMERA_ERROR_METADATA_NOT_FOUND). No newer one within the timeout: DEADLINE_EXCEEDED.

#include <cstdint>
#include <map>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "kx/camera/camera_ndk.h"
#include "util/task/statusor.h"

namespace kx {
namespace camera {

class MetadataCache {
 public:
  // Keeps the `capacity` newest results.
  explicit MetadataCache(int32_t capacity);
  virtual ~MetadataCache();

  // Stores the result under its sensor timestamp; a result without one is fatal. A result for a
  // timestamp already stored is dropped.
  void OnCaptureResult(const std::shared_ptr<CameraMetadata>& metadata);

  virtual util::StatusOr<std::shared_ptr<CameraMetadata>> Get(int64_t timestamp_ns,
                                                              int32_t timeout_ms);

 private:
  const int32_t capacity_;
  absl::Mutex mutex_;
  std::map<int64_t, std::shared_ptr<CameraMetadata>> entries_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace camera
}  // namespace kx

#endif  // KX_CAMERA_METADATA_CACHE_H_
