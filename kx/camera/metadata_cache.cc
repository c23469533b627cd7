/*
 * Keeps capture results in a map ordered by sensor timestamp under one mutex; the smallest key is
 * evicted first, and a key above the largest one ends a wait in Get.
 */
#include "kx/camera/metadata_cache.h"

#include <camera/NdkCameraMetadataTags.h>

#include "base/logging/logging.h"
#include "kx/camera/camera_status.h"

namespace kx {
namespace camera {

MetadataCache::MetadataCache(int32_t capacity) : capacity_(capacity) {}

MetadataCache::~MetadataCache() = default;

void MetadataCache::OnCaptureResult(const std::shared_ptr<CameraMetadata>& metadata) {
  absl::MutexLock lock(&mutex_);
  util::StatusOr<ACameraMetadata_const_entry> entry =
      metadata->GetConstEntry(ACAMERA_SENSOR_TIMESTAMP);
  const ACameraMetadata_const_entry& timestamp_entry = entry.ValueOrDie();
  CHECK(timestamp_entry.tag == ACAMERA_SENSOR_TIMESTAMP);
  CHECK(timestamp_entry.type == ACAMERA_TYPE_INT64);
  CHECK(timestamp_entry.data.i64);
  entries_.emplace(timestamp_entry.data.i64[0], metadata);
  // An insert adds one entry at most, so one erase is enough. With capacity 10, the eleventh
  // result evicts the smallest timestamp, even if it was just stored.
  if (static_cast<int32_t>(entries_.size()) > capacity_) entries_.erase(entries_.begin());
}

util::StatusOr<std::shared_ptr<CameraMetadata>> MetadataCache::Get(int64_t timestamp_ns,
                                                                   int32_t timeout_ms) {
  absl::MutexLock lock(&mutex_);
  auto it = entries_.find(timestamp_ns);
  if (it != entries_.end()) return it->second;
  // Only a result newer than this ends the wait. With 100 stored and 200 asked for, the arrival of
  // 200 is a hit and that of 300 means not found.
  const int64_t newest = entries_.empty() ? 0 : entries_.rbegin()->first;
  auto newer_arrived = [this, newest]() {
    return !entries_.empty() && entries_.rbegin()->first > newest;
  };
  const absl::Duration timeout =
      absl::Seconds(timeout_ms / 1000) + absl::Milliseconds(timeout_ms % 1000);
  // Releases the mutex while waiting, so OnCaptureResult can store results.
  if (!mutex_.AwaitWithTimeout(absl::Condition(&newer_arrived), timeout)) {
    return util::Status(util::error::DEADLINE_EXCEEDED, "Timed out waiting for metadata.");
  }
  it = entries_.find(timestamp_ns);
  if (it != entries_.end()) return it->second;
  return util::Status(CameraStatusErrorSpace(), ACAMERA_ERROR_METADATA_NOT_FOUND, "");
}

}  // namespace camera
}  // namespace kx
