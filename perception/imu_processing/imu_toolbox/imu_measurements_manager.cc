/*
 * Keeps a time-ordered buffer of samples and cuts from it the stretch between two reference times,
 * interpolating where no sample lies exactly on an end. Samples enter through AddImuMeasurements;
 * CollectUntil copies one interval into the collected vector, trims the buffer and remembers the
 * end as the next start. That start must be set before the first collection with a valid id, by a
 * CollectUntil call made without an id or by the setter. GetImuMeasurementsBetween reads the same
 * buffer but changes no state.
 */
#include "perception/imu_processing/imu_toolbox/imu_measurements_manager.h"

#include <limits>

#include "base/engine_data/imu_measurement_selection.h"
#include "base/logging/logging.h"

namespace imu_toolbox {

using engine_data::ImuMeasurement;

void ImuMeasurementsManager::Reset() {
  collected_imu_measurements_.clear();
  imu_measurements_buffer_.clear();
  id_.SetInvalid();
  // Comparisons with NaN are false, so CHECK_LT in CollectUntil stops a collection that has an id
  // but no start time.
  previous_timestamp_ = std::numeric_limits<double>::quiet_NaN();
}

void ImuMeasurementsManager::SetId(const generic::UniqueId& id) {
  CHECK(id.IsValid());
  id_ = id;
}

void ImuMeasurementsManager::AddImuMeasurements(
    const std::vector<ImuMeasurement>& imu_measurements) {
  // Sample by sample: appending everything after the first newer sample would let an older one
  // follow it and break the order CollectUntil relies on.
  for (const ImuMeasurement& m : imu_measurements) {
    // The strict comparison also drops a sample stamped with the newest buffered time, so no two
    // buffered samples share a time.
    if (imu_measurements_buffer_.empty() ||
        m.timestamp > imu_measurements_buffer_.back().timestamp) {
      imu_measurements_buffer_.push_back(m);
    }
  }
}

double ImuMeasurementsManager::LatestTimestamp() const {
  CHECK(!imu_measurements_buffer_.empty())
      << "No IMU measurement is buffered: there is no latest timestamp.";
  return imu_measurements_buffer_.back().timestamp;
}

void ImuMeasurementsManager::Bracket(double t, ImuMeasurement* imu_lower,
                                     ImuMeasurement* imu_upper) const {
  CHECK_NOTNULL(imu_lower);
  CHECK_NOTNULL(imu_upper);
  imu_lower->timestamp = std::numeric_limits<double>::lowest();
  imu_upper->timestamp = std::numeric_limits<double>::max();
  // Ascending order lets the scan stop at the first sample after t: with samples at 1.0 and 1.1, t
  // = 1.0 gives lower 1.0 and upper 1.1.
  for (const ImuMeasurement& m : imu_measurements_buffer_) {
    if (m.timestamp <= t && m.timestamp >= imu_lower->timestamp) {
      *imu_lower = m;
    } else {
      *imu_upper = m;
      break;
    }
  }
}

void ImuMeasurementsManager::CollectUntil(double curr_ts) {
  if (!id_.IsValid()) {
    previous_timestamp_ = curr_ts;
    return;
  }
  const double prev_ts = previous_timestamp_;
  CHECK_LT(prev_ts, curr_ts);
  CHECK(!imu_measurements_buffer_.empty())
      << "No IMU measurement is buffered to collect up to " << curr_ts << ".";
  // Together with the end check below, this puts real samples around both ends, so Bracket's
  // sentinels never reach the interpolation.
  CHECK_LE(imu_measurements_buffer_.front().timestamp, prev_ts);
  CHECK_GE(imu_measurements_buffer_.back().timestamp, curr_ts);

  ImuMeasurement lower, upper;
  // After an earlier CollectUntil that was not cleared, the last collected sample already sits at
  // prev_ts; another one would duplicate it.
  if (collected_imu_measurements_.empty()) {
    Bracket(prev_ts, &lower, &upper);
    collected_imu_measurements_.push_back(
        engine_data::InterpolateImuMeasurement(lower, upper, prev_ts));
  }
  for (const ImuMeasurement& m : imu_measurements_buffer_) {
    if (m.timestamp > curr_ts) break;
    if (m.timestamp > prev_ts) collected_imu_measurements_.push_back(m);
  }
  Bracket(curr_ts, &lower, &upper);
  if (lower.timestamp != curr_ts) {
    collected_imu_measurements_.push_back(
        engine_data::InterpolateImuMeasurement(lower, upper, curr_ts));
  }
  TrimBufferUpTo(curr_ts);
  previous_timestamp_ = curr_ts;
}

void ImuMeasurementsManager::TrimBufferUpTo(double timestamp) {
  size_t older = 0;
  while (older < imu_measurements_buffer_.size() &&
         imu_measurements_buffer_[older].timestamp < timestamp) {
    ++older;
  }
  // Erasing one fewer than counted keeps the newest older sample: 1, 2, 3, 4 trimmed at 3.5 counts
  // three, erases two and leaves 3, 4.
  if (older >= 1) {
    imu_measurements_buffer_.erase(imu_measurements_buffer_.begin(),
                                   imu_measurements_buffer_.begin() + (older - 1));
  }
}

engine_data::ImuMeasurementVector ImuMeasurementsManager::GetImuMeasurementsBetween(
    double min_timestamp, double max_timestamp) const {
  CHECK_LE(min_timestamp, max_timestamp);
  CHECK_GE(imu_measurements_buffer_.size(), 2u);
  CHECK_GE(imu_measurements_buffer_.back().timestamp, max_timestamp);
  engine_data::ImuMeasurementVector collected_imu_measurements =
      engine_data::SelectImuMeasurementsCovering(imu_measurements_buffer_.begin(),
                                                 imu_measurements_buffer_.end(), min_timestamp,
                                                 max_timestamp);
  CHECK(!collected_imu_measurements.empty())
      << "No buffered IMU measurement covers [" << min_timestamp << ", " << max_timestamp << "].";
  CHECK_GE(collected_imu_measurements.back().timestamp, max_timestamp);
  if (min_timestamp < collected_imu_measurements.front().timestamp) {
    // These checks confirm that the selection begins at the buffer's front, so stretching its
    // first reading back to min_timestamp skips no buffered sample.
    CHECK_GT(imu_measurements_buffer_.front().timestamp, min_timestamp);
    CHECK_EQ(imu_measurements_buffer_.front().timestamp,
             collected_imu_measurements.front().timestamp);
    ImuMeasurement first = collected_imu_measurements.front();
    first.timestamp = min_timestamp;
    collected_imu_measurements.insert(collected_imu_measurements.begin(), first);
  }
  return collected_imu_measurements;
}

}  // namespace imu_toolbox
