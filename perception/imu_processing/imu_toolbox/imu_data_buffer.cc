/*
 * Every add path goes through Accept, which compares a sample only with the back of the deque, so
 * stored times stay strictly increasing. DiscardUpTo relies on that order for its binary search.
 * Samples leave only from the front, through PopFront or DiscardUpTo.
 */
#include "perception/imu_processing/imu_toolbox/imu_data_buffer.h"

#include <algorithm>

#include "base/engine_data/vio_status.h"
#include "base/logging/logging.h"

namespace imu_toolbox {

using engine_data::ImuMeasurement;

bool ImuDataBuffer::Accept(const ImuMeasurement& imu_measurement) {
  // The negated greater-than refuses equal times and, once a sample is held, a NaN timestamp as
  // well.
  if (!buffer_.empty() && !(imu_measurement.timestamp > buffer_.back().timestamp)) return false;
  buffer_.push_back(imu_measurement);
  return true;
}

void ImuDataBuffer::AddIfNewer(const ImuMeasurement& imu_measurement) { Accept(imu_measurement); }

void ImuDataBuffer::AddIfNewer(const std::vector<ImuMeasurement>& imu_measurements) {
  for (const ImuMeasurement& m : imu_measurements) Accept(m);
}

void ImuDataBuffer::AddIfNewerWithDebugData(const std::vector<ImuMeasurement>& imu_measurements,
                                            engine_data::VioDebugData* vio_debug_data) {
  CHECK_NOTNULL(vio_debug_data);
  for (const ImuMeasurement& m : imu_measurements) {
    // Skipping here keeps refused samples out of the plots, so the points added match what entered
    // the buffer.
    if (!Accept(m)) continue;
    for (int axis = 0; axis < 3; ++axis) {
      vio_debug_data->gyro_plot.series[axis].AddValue({m.timestamp, m.gyro.measurement(axis)});
      vio_debug_data->accel_plot.series[axis].AddValue({m.timestamp, m.accel.measurement(axis)});
    }
  }
}

void ImuDataBuffer::PopFront(ImuMeasurement* imu_measurement) {
  CHECK_NOTNULL(imu_measurement);
  if (buffer_.empty()) return;
  *imu_measurement = buffer_.front();
  buffer_.pop_front();
}

void ImuDataBuffer::DiscardUpTo(double timestamp) {
  // A sample up to a microsecond after `timestamp` counts as at it.
  const double limit = timestamp + 1e-6;
  // Finds the first sample later than limit, so one stamped exactly at limit is erased too. If
  // none is later, this is end() and the buffer is emptied.
  const auto first_kept =
      std::upper_bound(buffer_.begin(), buffer_.end(), limit,
                       [](double t, const ImuMeasurement& m) { return t < m.timestamp; });
  buffer_.erase(buffer_.begin(), first_kept);
}

const ImuMeasurement& ImuDataBuffer::oldest() const {
  CHECK(!buffer_.empty()) << "The IMU buffer holds no sample.";
  return buffer_.front();
}

const ImuMeasurement& ImuDataBuffer::newest() const {
  CHECK(!buffer_.empty()) << "The IMU buffer holds no sample.";
  return buffer_.back();
}

}  // namespace imu_toolbox
