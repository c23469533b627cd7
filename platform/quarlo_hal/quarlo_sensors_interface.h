#ifndef PLATFORM_QUARLO_HAL_QUARLO_SENSORS_INTERFACE_H_
#define PLATFORM_QUARLO_HAL_QUARLO_SENSORS_INTERFACE_H_

// An IMU event source that hands every event to one callback from a thread of its own.

#include "platform/quarlo_hal/sensor_event.h"
#include "util/task/status.h"

namespace quarlo_hal {

class QuarloSensorsInterface {
 public:
  using Callback = void (*)(void* context, const SensorEvent* event);

  virtual ~QuarloSensorsInterface() = default;
  // Starts reading (restarting when already running). UNAVAILABLE when the device lacks a
  // gyroscope or an accelerometer; nothing runs then.
  virtual util::Status start() = 0;
  // Returns once no event is delivered any more; at once when not running.
  virtual void stop() = 0;
  virtual void ReadThreadLoop() = 0;
  // Set once, before the first start.
  virtual void SetCallback(void* context, Callback callback) = 0;
};

}  // namespace quarlo_hal

#endif  // PLATFORM_QUARLO_HAL_QUARLO_SENSORS_INTERFACE_H_
