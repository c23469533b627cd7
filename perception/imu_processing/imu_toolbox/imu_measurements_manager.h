#ifndef PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_IMU_MEASUREMENTS_MANAGER_H_
#define PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_IMU_MEASUREMENTS_MANAGER_H_

// Buffers IMU samples for the mapping front end and hands out, for each new reference (keyframe)
// time, the samples since the previous one with a sample exactly at both ends.
//
//   manager.AddImuMeasurements(batch);
//   if (manager.LatestTimestamp() >= keyframe_t) manager.CollectUntil(keyframe_t);
//   use(manager.collected_imu_measurements());
//   manager.ClearCollected();
//   manager.SetId(next_keyframe_id);
//
// Collection runs only while a valid id is set; without one, CollectUntil only records the time.
// Precondition violations are fatal. Not thread-safe.

#include <limits>
#include <vector>

#include "base/engine_data/imu_measurement.h"
#include "base/generic/unique_id.h"

namespace imu_toolbox {

class ImuMeasurementsManager {
 public:
  ImuMeasurementsManager() = default;

  // Empties both vectors, invalidates the id and forgets the previous time.
  void Reset();
  // The id must be valid (fatal otherwise).
  void SetId(const generic::UniqueId& id);
  void ClearCollected() { collected_imu_measurements_.clear(); }

  // Appends each sample that is newer than the newest buffered one; older ones are dropped, so
  // the buffer stays in increasing time order.
  void AddImuMeasurements(const std::vector<engine_data::ImuMeasurement>& imu_measurements);
  // Time of the newest buffered sample; the buffer must not be empty (fatal otherwise).
  double LatestTimestamp() const;

  // Appends the samples from the previous time to curr_ts: an interpolated sample at the
  // previous time when nothing is collected yet, every buffered sample in (previous, curr_ts],
  // and an interpolated sample at curr_ts unless a real one lies there. Then trims the buffer up
  // to curr_ts and makes curr_ts the previous time.
  void CollectUntil(double curr_ts);
  // Removes the samples older than `timestamp` except the newest of them, which stays as the
  // start of the next interval.
  void TrimBufferUpTo(double timestamp);

  // The buffered samples covering [min_timestamp, max_timestamp]; when the buffer starts inside
  // the interval its first sample is repeated, stamped min_timestamp.
  engine_data::ImuMeasurementVector GetImuMeasurementsBetween(double min_timestamp,
                                                              double max_timestamp) const;

  const engine_data::ImuMeasurementVector& collected_imu_measurements() const {
    return collected_imu_measurements_;
  }
  const engine_data::ImuMeasurementVector& imu_measurements_buffer() const {
    return imu_measurements_buffer_;
  }
  // The reference time of the last collection (NaN: none); owners may also set it.
  double previous_timestamp() const { return previous_timestamp_; }
  void set_previous_timestamp(double timestamp) { previous_timestamp_ = timestamp; }

 private:
  // The last buffered sample at or before t and the first after it; either is a sentinel at the
  // lowest / highest double when there is none.
  void Bracket(double t, engine_data::ImuMeasurement* imu_lower,
               engine_data::ImuMeasurement* imu_upper) const;

  engine_data::ImuMeasurementVector collected_imu_measurements_;
  engine_data::ImuMeasurementVector imu_measurements_buffer_;
  double previous_timestamp_ = std::numeric_limits<double>::quiet_NaN();
  generic::UniqueId id_;
};

}  // namespace imu_toolbox

#endif  // PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_IMU_MEASUREMENTS_MANAGER_H_
