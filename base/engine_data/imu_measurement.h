#ifndef BASE_ENGINE_DATA_IMU_MEASUREMENT_H_
#define BASE_ENGINE_DATA_IMU_MEASUREMENT_H_

// One inertial sample (accelerometer, gyroscope, magnetometer, temperature) and the two ways of
// getting a sample at a time between two recorded ones.
//
//   engine_data::ImuMeasurement m = engine_data::InterpolateImuMeasurement(before, after, t);
//
// Times are seconds. Vector readings keep the platform's units (m/s², rad/s, µT).

#include <cstdint>
#include <cstring>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/imu_state_constants.h"

namespace engine_data {

// Sensor codes, the same numbers as the measurement message's sensor kinds.
enum SensorType : int32_t {
  kSensorGeneric = 1,
  kSensorAccelerometer = 2,
  kSensorGyroscope = 3,
  kSensorMagnetometer = 4,
  kSensorTemperature = 5,
  kSensorPressure = 6,
};

// Bytes of the platform sensor event kept verbatim with each reading.
constexpr int kRawEventBytes = 40;

// One reading of an N-axis sensor (N = 3 for vector sensors, 1 for temperature).
template <int N>
struct Measurement {
  explicit Measurement(int32_t type = kSensorGeneric) : sensor_type(type) {
    measurement.setZero();
    std::memset(raw_event, 0, sizeof(raw_event));
  }

  double timestamp = 0.0;  // seconds: the reading's own time
  int32_t sensor_type;
  Eigen::Matrix<double, N, 1> measurement;
  // Head of the platform event the reading was made from; carried along, never interpreted.
  uint8_t raw_event[kRawEventBytes];
};

struct ImuMeasurement {
  double timestamp = 0.0;  // seconds
  Measurement<3> accel{kSensorAccelerometer};
  Measurement<3> gyro{kSensorGyroscope};
  Measurement<3> mag{kSensorMagnetometer};
  Measurement<1> accel_temp{kSensorTemperature};
};

using ImuMeasurementVector = std::vector<ImuMeasurement, Eigen::aligned_allocator<ImuMeasurement>>;

// Linear interpolation of accelerometer, gyroscope and magnetometer at `timestamp`, which must lie
// within [previous.timestamp, next.timestamp] (fatal otherwise). Equal bracket times give a copy
// of `previous_imu_measurement`. Otherwise the result is a default measurement with `timestamp`
// set and the three vectors interpolated; reading times and temperature stay 0.
ImuMeasurement InterpolateImuMeasurement(const ImuMeasurement& previous_imu_measurement,
                                         const ImuMeasurement& next_imu_measurement,
                                         double timestamp);

// Gyroscope reading at `timestamp`. A time outside [previous, next] logs an ERROR and returns false
// with the output untouched. Equal bracket times copy `previous_gyro_measurement` whole; otherwise
// only the output's timestamp and vector are written (its sensor type and raw bytes stay).
bool InterpolateGyroData(const Measurement<3>& previous_gyro_measurement,
                         const Measurement<3>& next_gyro_measurement, double timestamp,
                         Measurement<3>* interpolated_gyro_measurement);

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_IMU_MEASUREMENT_H_
