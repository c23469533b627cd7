/*
 * Blends two bracketing samples linearly by where the requested time falls between them. The two
 * functions share the formula but differ on a time outside the bracket: the full-sample version
 * ends the process, while the gyroscope version logs, returns false and lets the caller carry on.
 */
#include "base/engine_data/imu_measurement.h"

#include "base/logging/logging.h"

namespace engine_data {

ImuMeasurement InterpolateImuMeasurement(const ImuMeasurement& previous_imu_measurement,
                                         const ImuMeasurement& next_imu_measurement,
                                         double timestamp) {
  // Together the two checks also reject a swapped bracket, since no time can be at or after the
  // later sample and at or before the earlier one.
  CHECK_GE(timestamp, previous_imu_measurement.timestamp);
  CHECK_LE(timestamp, next_imu_measurement.timestamp);
  // Equal times would make the division below 0/0 and fill the result with NaN.
  if (previous_imu_measurement.timestamp == next_imu_measurement.timestamp) {
    return previous_imu_measurement;
  }
  // Alpha is the weight of the next sample: with brackets at 1.0 and 3.0 s, time 1.5 gives 0.5 /
  // 2.0 = 0.25, so the previous sample weighs 0.75.
  const double alpha = (timestamp - previous_imu_measurement.timestamp) /
                       (next_imu_measurement.timestamp - previous_imu_measurement.timestamp);
  ImuMeasurement result;
  result.timestamp = timestamp;
  result.accel.measurement = next_imu_measurement.accel.measurement * alpha +
                             previous_imu_measurement.accel.measurement * (1.0 - alpha);
  result.gyro.measurement = next_imu_measurement.gyro.measurement * alpha +
                            previous_imu_measurement.gyro.measurement * (1.0 - alpha);
  result.mag.measurement = next_imu_measurement.mag.measurement * alpha +
                           previous_imu_measurement.mag.measurement * (1.0 - alpha);
  return result;
}

bool InterpolateGyroData(const Measurement<3>& previous_gyro_measurement,
                         const Measurement<3>& next_gyro_measurement, double timestamp,
                         Measurement<3>* interpolated_gyro_measurement) {
  // A null output is fatal, unlike a time out of range.
  CHECK_NOTNULL(interpolated_gyro_measurement);
  if (timestamp < previous_gyro_measurement.timestamp) {
    LOG(ERROR) << "InterpolateGyroData called with timestamp less than "
                  "previous_gyro_measurement. You need to ensure interpolated time is within the "
                  "bounds.";
    return false;
  }
  if (timestamp > next_gyro_measurement.timestamp) {
    LOG(ERROR) << "InterpolateGyroData called with timestamp greater than "
                  "next_gyro_measurement. You need to ensure interpolated time is within the "
                  "bounds.";
    return false;
  }
  if (previous_gyro_measurement.timestamp == next_gyro_measurement.timestamp) {
    *interpolated_gyro_measurement = previous_gyro_measurement;
    return true;
  }
  // Computed before the output is written, so the weight stays right even if the output is one of
  // the two inputs.
  const double alpha = (timestamp - previous_gyro_measurement.timestamp) /
                       (next_gyro_measurement.timestamp - previous_gyro_measurement.timestamp);
  interpolated_gyro_measurement->timestamp = timestamp;
  interpolated_gyro_measurement->measurement =
      next_gyro_measurement.measurement * alpha +
      previous_gyro_measurement.measurement * (1.0 - alpha);
  return true;
}

}  // namespace engine_data
