#ifndef BASE_ENGINE_DATA_IMU_MEASUREMENT_SELECTION_H_
#define BASE_ENGINE_DATA_IMU_MEASUREMENT_SELECTION_H_

// The samples of a time-ordered range that cover an interval:
//
//   ImuMeasurementVector covering =
//       SelectImuMeasurementsCovering(buffer.begin(), buffer.end(), t0, t1);
//
// gives the last sample at or before t0 (when there is one), every sample inside (t0, t1), and
// the first sample at or after t1 (when there is one); empty when the range lies wholly before
// t0 or after t1. The range must not be empty and t0 <= t1 (fatal otherwise).

#include <algorithm>
#include <iterator>

#include "base/engine_data/imu_measurement.h"
#include "base/logging/logging.h"

namespace engine_data {

template <typename Iterator>
ImuMeasurementVector SelectImuMeasurementsCovering(Iterator input_begin, Iterator input_end,
                                                   double min_timestamp, double max_timestamp) {
  CHECK_LE(min_timestamp, max_timestamp);
  CHECK(input_begin != input_end);
  ImuMeasurementVector selected;
  if (input_begin->timestamp > max_timestamp ||
      std::prev(input_end)->timestamp < min_timestamp) {
    return selected;
  }
  Iterator lo = std::upper_bound(
      input_begin, input_end, min_timestamp,
      [](double t, const ImuMeasurement& m) { return t < m.timestamp; });
  if (lo != input_begin) --lo;
  Iterator hi = std::lower_bound(
      lo, input_end, max_timestamp,
      [](const ImuMeasurement& m, double t) { return m.timestamp < t; });
  if (hi != input_end) ++hi;
  selected.assign(lo, hi);
  return selected;
}

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_IMU_MEASUREMENT_SELECTION_H_
