#ifndef BASE_ENGINE_DATA_FEATURE_MEASUREMENTS_H_
#define BASE_ENGINE_DATA_FEATURE_MEASUREMENTS_H_

// The keypoints of one camera image with their binary descriptors, the undistorted companion of
// such a set, and a non-owning reference to one descriptor.
//
// Invariant, checked by the consumers: the columns of `measurements`, the sizes of the per-keypoint
// vectors and descriptors.Size() are equal.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/binary_feature_store.h"
#include "base/generic/unique_id.h"

namespace engine_data {

struct FeatureMeasurements {
  // Stamps creation_time_ns with the monotonic clock; every other member empty.
  FeatureMeasurements();
  FeatureMeasurements(const FeatureMeasurements&) = default;
  FeatureMeasurements& operator=(const FeatureMeasurements&) = default;
  FeatureMeasurements(FeatureMeasurements&&) = default;
  FeatureMeasurements& operator=(FeatureMeasurements&&) = default;

  generic::UniqueId id;        // id of the image the features come from
  int32_t camera_id = 0;       // the image's hal_camera_id
  int32_t frame_index = -1;    // the image's frame index
  double timestamp = 0.0;      // image time, seconds
  int64_t ready_time_ns = 0;   // monotonic clock when the features were ready
  int64_t creation_time_ns;    // monotonic clock at construction, again when ready
  Eigen::Matrix2Xd measurements;           // pixel (x, y) per keypoint
  Eigen::Matrix2Xd previous_measurements;  // matched positions in the previous frame
  std::vector<int32_t> feature_ids;        // track identifiers
  std::vector<float> orientations;
  std::vector<float> scales;
  std::vector<float> laplacian_scores;  // detector response
  std::vector<float> edge_scores;       // edge response
  std::vector<uint8_t> laplacian_minima;  // 1 where the keypoint is a scale-space minimum
  BinaryFeatureStore descriptors;         // one per keypoint, in keypoint order
};

// Undistorted coordinates of one camera's keypoints.
struct UndistortedFeatureMeasurements {
  UndistortedFeatureMeasurements() = default;
  // Sized for `num_points` keypoints (values unset, validity flags 0).
  explicit UndistortedFeatureMeasurements(int num_points);

  Eigen::Matrix2Xd undistorted_measurements;
  Eigen::Matrix2Xd previous_undistorted_measurements;
  std::vector<uint8_t> valid_undistorted_measurements;  // 1 where undistortion succeeded
};

// A reference to one descriptor that does not own it.
template <typename ByteT, int kLength>
struct FeatureDescriptorRefBase {
  FeatureDescriptorRefBase() = default;
  FeatureDescriptorRefBase(ByteT* data_in, int size_in) : data(data_in), size(size_in) {}

  ByteT* data = nullptr;  // first byte
  int size = kLength;     // length in bytes
};

using FeatureDescriptorConstRef = FeatureDescriptorRefBase<const unsigned char, 0>;

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_FEATURE_MEASUREMENTS_H_
