#ifndef ANDROID_STAND_IN_SENSOR_DEVICE_H_
#define ANDROID_STAND_IN_SENSOR_DEVICE_H_

// Control of the simulated sensors behind the stand-in sensor API, for tests and tools.
//
//   android_stand_in::SetSensors({{4, "Gyro", 2500}, {1, "Accel", 5000}});
//   ... a reader enables them on its queue ...
//   android_stand_in::PushSensorEvent(4, 1000000000, {0.1f, 0.2f, 0.3f});
//
// Each sensor produces at its native period (its minimum delay). An event pushed for a type goes
// to the device's first sensor of that type and reaches every queue on which that sensor is
// enabled, decimated to the requested period: with a period of k native periods, one event in
// k is delivered (the first one after enabling included). Timestamps are not checked, so a
// repeated or older event passes as a faulty sensor would send it.

#include <cstdint>
#include <string>
#include <vector>

#include "android_stand_in/export.h"

namespace android_stand_in {

struct SimSensor {
  int type;
  std::string name;
  int32_t min_delay_us = 5000;
};

// The sensors of a typical phone: gyroscope (4), accelerometer (1) and their uncalibrated forms
// (16, 35), each with a 5000 us minimum delay.
ANDROID_STAND_IN_API std::vector<SimSensor> DefaultSensors();

// Replaces the device's sensors; queues made before keep working but see no new events.
ANDROID_STAND_IN_API void SetSensors(const std::vector<SimSensor>& sensors);
// DefaultSensors(), and every record forgotten.
ANDROID_STAND_IN_API void ResetSensorDevice();

// Up to 16 values. Returns how many queues received the event.
ANDROID_STAND_IN_API int PushSensorEvent(int type, int64_t timestamp_ns,
                                         const std::vector<float>& values);

// Records of the sensor named `name`.
struct SensorRecord {
  bool enabled = false;       // on some queue now
  int times_enabled = 0;      // ASensorEventQueue_enableSensor calls since the reset
  int32_t period_us = 0;      // newest rate set
};
ANDROID_STAND_IN_API SensorRecord GetSensorRecord(const std::string& name);
// Blocks until no queue holds unread events and every reader has returned from the reads that
// took them (a reader is done with an event once its next poll starts).
ANDROID_STAND_IN_API void WaitSensorEventsRead();
// Event queues currently alive.
ANDROID_STAND_IN_API int LiveSensorEventQueues();

}  // namespace android_stand_in

#endif  // ANDROID_STAND_IN_SENSOR_DEVICE_H_
