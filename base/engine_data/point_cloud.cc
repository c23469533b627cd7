/*
 * Manages a point buffer together with the function that releases it. The two travel as a pair
 * through Swap, so a buffer is handed back by the function that came with it.
 */
#include "base/engine_data/point_cloud.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/logging/logging.h"

namespace engine_data {

void FreePointCloud(QuarloHalPointCloud* cloud) {
  if (cloud->points != nullptr) std::free(cloud->points);
  // Zeroing also clears the pointer, so a second call frees nothing. Only the base header is
  // wiped, not the members PointCloud adds.
  std::memset(cloud, 0, sizeof(QuarloHalPointCloud));
}

PointCloud::PointCloud(uint32_t num_points, int32_t version, int64_t timestamp_ns,
                       int64_t second_timestamp_ns, int32_t frame_index)
    : QuarloHalPointCloud() {
  this->version = version;
  this->timestamp_ns = timestamp_ns;
  this->second_timestamp_ns = second_timestamp_ns;
  this->frame_index = frame_index;
  AllocatePoints(num_points);
  return_function_ = FreePointCloud;
}

PointCloud::~PointCloud() {
  // An empty function could not release the points, so this is fatal.
  CHECK(return_function_);
  return_function_(this);
}

PointCloud& PointCloud::operator=(PointCloud&& other) {
  if (&other == this) return *this;
  PointCloud empty;
  // The old contents move into the temporary, whose destructor releases them; the second swap
  // leaves the other cloud default-constructed.
  Swap(&empty);
  Swap(&other);
  return *this;
}

void PointCloud::Reallocate(uint32_t num_points) {
  CHECK(return_function_);
  // The return function may zero the header; keep what describes the cloud.
  const QuarloHalPointCloud kept = *this;
  return_function_(this);
  static_cast<QuarloHalPointCloud&>(*this) = kept;
  // The restored header still holds the address just released.
  points = nullptr;
  AllocatePoints(num_points);
  return_function_ = FreePointCloud;
}

void PointCloud::Swap(PointCloud* other) {
  if (other == this) return;
  std::swap(static_cast<QuarloHalPointCloud&>(*this), static_cast<QuarloHalPointCloud&>(*other));
  std::swap(return_function_, other->return_function_);
  point_values.swap(other->point_values);
  std::swap(cloud_pose, other->cloud_pose);
}

void PointCloud::AllocatePoints(uint32_t count) {
  num_points = count;
  points = nullptr;
  // An empty cloud keeps a null pointer.
  if (count == 0) return;
  const size_t bytes = static_cast<size_t>(count) * sizeof(*points);
  // aligned_alloc wants a multiple of the alignment.
  const size_t rounded =
      (bytes + kPointCloudBufferAlignment - 1) / kPointCloudBufferAlignment *
      kPointCloudBufferAlignment;
  points = static_cast<float(*)[4]>(std::aligned_alloc(kPointCloudBufferAlignment, rounded));
  CHECK(points != nullptr) << "Out of memory for " << count << " points";
}

}  // namespace engine_data
