#ifndef BASE_ENGINE_DATA_POINT_CLOUD_H_
#define BASE_ENGINE_DATA_POINT_CLOUD_H_

// A set of 3D points with a time, in a buffer the record either owns (page-aligned, allocated by
// itself) or borrows from a producer that wants it back. Destroying or reallocating the record
// hands the buffer back through its return function.
//
//   engine_data::PointCloud cloud(n, /*version=*/1, t_ns, t_ns, frame_index);
//   cloud.points[i][0] = x;  ...  cloud.points[i][3] = quality;
//
// A producer that lends its own buffer sets `points` and `num_points` itself and replaces the
// return function with one that takes the buffer back.

#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"

// The point-cloud header filled by the producer.
struct QuarloHalPointCloud {
  int32_t version;              // format code of the points; the odometry writes 1
  int64_t timestamp_ns;         // time of the cloud
  int64_t second_timestamp_ns;  // a second time, copied along
  int32_t frame_index;          // camera frame the points belong to
  uint32_t num_points;
  float (*points)[4];  // x, y, z and a per-point value
};

namespace engine_data {

// Alignment of owned point buffers.
constexpr size_t kPointCloudBufferAlignment = 4096;

// The default return function: frees an owned buffer (when set) and zeroes the whole header.
void FreePointCloud(QuarloHalPointCloud* cloud);

class PointCloud : public QuarloHalPointCloud {
 public:
  using ReturnFunction = std::function<void(QuarloHalPointCloud*)>;

  explicit PointCloud(uint32_t num_points = 0, int32_t version = 0, int64_t timestamp_ns = 0,
                      int64_t second_timestamp_ns = 0, int32_t frame_index = 0);
  ~PointCloud();

  PointCloud(const PointCloud&) = delete;
  PointCloud& operator=(const PointCloud&) = delete;
  // Leaves `other` an empty owned cloud.
  PointCloud& operator=(PointCloud&& other);

  // Hands the current buffer back and owns a fresh one of `num_points` points; the other header
  // fields stay.
  void Reallocate(uint32_t num_points);

  // Exchanges header, return function, per-point values and pose.
  void Swap(PointCloud* other);

  // Replaces the return function; a producer lending its buffer sets its own.
  void set_return_function(const ReturnFunction& return_function) {
    return_function_ = return_function;
  }

  // Per-point values, owned by the record; empty unless a producer fills them.
  Eigen::VectorXd point_values;
  // Pose of the cloud; transforming a cloud composes the applied transformation with it.
  geometry_toolbox::TypedTransformation<double> cloud_pose;

 private:
  void AllocatePoints(uint32_t num_points);

  ReturnFunction return_function_;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_POINT_CLOUD_H_
