#ifndef PLATFORM_QUARLO_HAL_SENSOR_MANAGER_H_
#define PLATFORM_QUARLO_HAL_SENSOR_MANAGER_H_

// Buffers of accelerometer, gyroscope and magnetometer measurements, each in time order, and the
// assembly of one IMU sample per gyroscope sample.
//
//   quarlo_hal::SensorManager manager;
//   manager.AddMeasurement(ToGyroscopeMeasurement(event), manager.gyro());
//   engine_data::ImuMeasurement sample;
//   while (manager.GetNextImuMeasurement(&sample)) {
//     Deliver(sample);
//     manager.RemoveMeasurementsUpTo(sample.timestamp);
//   }
//
// A sample takes the gyroscope sample's time, the accelerometer linearly interpolated to that
// time (copied when one lies within 1 us), the newest magnetometer reading and the current
// temperature. A gyroscope sample waits until an accelerometer sample at or after its time
// arrived; gyroscope samples older than the first accelerometer sample are never assembled.
// Not thread-safe.

#include <string>
#include <vector>

#include <Eigen/StdVector>

#include "base/engine_data/imu_measurement.h"

namespace quarlo_hal {

class SensorManager {
 public:
  template <typename T>
  struct SensorBuffer {
    std::vector<T, Eigen::aligned_allocator<T>> entries;  // increasing timestamps
    std::string name;
  };
  using VectorBuffer = SensorBuffer<engine_data::Measurement<3>>;

  SensorManager();

  VectorBuffer* accel() { return &accel_; }
  VectorBuffer* gyro() { return &gyro_; }
  VectorBuffer* mag() { return &mag_; }

  // Appends; a timestamp that does not pass the newest buffered one by at least 1 us is logged
  // at ERROR and dropped (false).
  bool AddMeasurement(const engine_data::Measurement<3>& measurement, VectorBuffer* buffer);
  void SetTemperature(const engine_data::Measurement<1>& measurement);
  // Fills the parts of `sample` it assembles (the rest is left as it was); false when no sample
  // can be built yet.
  bool GetNextImuMeasurement(engine_data::ImuMeasurement* sample);
  // Drops what samples up to `t` (seconds) no longer need; every buffer keeps its newest entry,
  // and the accelerometer also keeps its newest entry at or before `t`, which the next
  // gyroscope sample interpolates from.
  void RemoveMeasurementsUpTo(double t);

 private:
  VectorBuffer accel_;
  VectorBuffer gyro_;
  VectorBuffer mag_;
  engine_data::Measurement<1> temperature_{engine_data::kSensorTemperature};
  double last_gyro_time_;
};

}  // namespace quarlo_hal

#endif  // PLATFORM_QUARLO_HAL_SENSOR_MANAGER_H_
