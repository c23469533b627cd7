#ifndef PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_IMU_DATA_BUFFER_H_
#define PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_IMU_DATA_BUFFER_H_

// A first-in-first-out buffer of IMU samples in strictly increasing time order.
//
//   ImuDataBuffer buffer;
//   buffer.AddIfNewer(samples);          // samples not newer than the newest held are dropped
//   buffer.DiscardUpTo(t);               // everything up to t + 1 microsecond goes
//   for (const auto& m : buffer) ...     // oldest first
//
// Not thread-safe: each owner uses its buffer from one thread or under its own lock.

#include <deque>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include "base/engine_data/imu_measurement.h"

namespace engine_data {
class VioDebugData;
}  // namespace engine_data

namespace imu_toolbox {

class ImuDataBuffer {
 public:
  using Container =
      std::deque<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>;
  using const_iterator = Container::const_iterator;

  // Appends the sample when the buffer is empty or it is newer than the newest sample held.
  void AddIfNewer(const engine_data::ImuMeasurement& imu_measurement);
  // The single-sample rule, sample by sample.
  void AddIfNewer(const std::vector<engine_data::ImuMeasurement>& imu_measurements);
  // As AddIfNewer, and plots every accepted sample: gyroscope x, y, z to the debug record's
  // gyroscope series, accelerometer x, y, z to its accelerometer series.
  void AddIfNewerWithDebugData(const std::vector<engine_data::ImuMeasurement>& imu_measurements,
                               engine_data::VioDebugData* vio_debug_data);

  // Moves the oldest sample into *imu_measurement; does nothing when empty.
  void PopFront(engine_data::ImuMeasurement* imu_measurement);
  // Removes every sample stamped at most timestamp + 1e-6.
  void DiscardUpTo(double timestamp);

  size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }
  // The buffer must not be empty.
  const engine_data::ImuMeasurement& oldest() const;
  const engine_data::ImuMeasurement& newest() const;
  const_iterator begin() const { return buffer_.begin(); }
  const_iterator end() const { return buffer_.end(); }

 private:
  // Appends by the single-sample rule; true when appended.
  bool Accept(const engine_data::ImuMeasurement& imu_measurement);

  Container buffer_;
};

}  // namespace imu_toolbox

#endif  // PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_IMU_DATA_BUFFER_H_
