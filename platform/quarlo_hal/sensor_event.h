#ifndef PLATFORM_QUARLO_HAL_SENSOR_EVENT_H_
#define PLATFORM_QUARLO_HAL_SENSOR_EVENT_H_

// The record in which one IMU event travels from the IMU reader to the data source, and its
// conversions into engine-data measurements.
//
//   engine_data::Measurement<3> gyro = quarlo_hal::ToGyroscopeMeasurement(event);
//
// Each conversion takes only its own event types (fatal otherwise), turns the timestamp into
// seconds and copies the whole event into the measurement's raw bytes. Values keep the platform's
// units; uncalibrated events keep their first three values.

#include <cstdint>

#include "base/engine_data/imu_measurement.h"

namespace quarlo_hal {

// Platform sensor types read here.
enum : int32_t {
  SENSOR_TYPE_ACCELEROMETER = 1,
  SENSOR_TYPE_MAGNETIC_FIELD = 2,
  SENSOR_TYPE_GYROSCOPE = 4,
  SENSOR_TYPE_AMBIENT_TEMPERATURE = 13,
  SENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED = 14,
  SENSOR_TYPE_GYROSCOPE_UNCALIBRATED = 16,
  SENSOR_TYPE_ACCELEROMETER_UNCALIBRATED = 35,
};

struct SensorEvent {
  int32_t sensor;           // platform sensor handle
  int32_t type;             // platform sensor type
  int64_t timestamp;        // ns: event time plus the device's offset for the sensor
  int64_t arrival_time_ns;  // steady clock, written by the data source on receipt
  float data[3];            // a temperature event uses data[0]
};
static_assert(sizeof(SensorEvent) <= engine_data::kRawEventBytes,
              "a sensor event must fit a measurement's raw bytes");

engine_data::Measurement<3> ToAccelerometerMeasurement(const SensorEvent& event);
engine_data::Measurement<3> ToGyroscopeMeasurement(const SensorEvent& event);
engine_data::Measurement<3> ToMagnetometerMeasurement(const SensorEvent& event);
engine_data::Measurement<1> ToTemperatureMeasurement(const SensorEvent& event);

}  // namespace quarlo_hal

#endif  // PLATFORM_QUARLO_HAL_SENSOR_EVENT_H_
