#ifndef PLATFORM_QUARLO_HAL_QUARLO_DEVICE_SENSORS_H_
#define PLATFORM_QUARLO_HAL_QUARLO_DEVICE_SENSORS_H_

// Reads the phone's gyroscope and accelerometer through the platform sensor API on a thread of
// its own, corrects each event's timestamp by the device's low-pass-filter delay and hands it on.
//
//   quarlo_hal::QuarloDeviceSensors sensors;   // offsets from the build fingerprint
//   sensors.SetCallback(this, &OnSensorEvent);
//   util::Status s = sensors.start();
//   ...
//   sensors.stop();                            // no event after this returns
//
// Offsets come from the first row of kImuTimestampOffsetTable whose fingerprint fragment occurs
// in "ro.build.fingerprint", else from the properties "debug.quarlo.gyrotype",
// "debug.quarlo.gyrooffset" and "debug.quarlo.acceloffset". Log lines go to the platform log
// under the tag "quarlo-ndk-hal".

#include <android/looper.h>
#include <android/sensor.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/quarlo_hal/quarlo_sensors_interface.h"

namespace quarlo_hal {

struct ImuTimestampOffset {
  const char* fingerprint;  // fragment of the build fingerprint
  int64_t gyro_offset_ns;
  int64_t accel_offset_ns;
  int32_t gyro_type;  // -1: the reader chooses; else the platform sensor type to use
};
extern const ImuTimestampOffset kImuTimestampOffsetTable[];
extern const size_t kImuTimestampOffsetTableSize;

class QuarloDeviceSensors : public QuarloSensorsInterface {
 public:
  QuarloDeviceSensors();
  ~QuarloDeviceSensors() override;
  QuarloDeviceSensors(const QuarloDeviceSensors&) = delete;
  QuarloDeviceSensors& operator=(const QuarloDeviceSensors&) = delete;

  util::Status start() override;
  void stop() override;
  void ReadThreadLoop() override;
  void SetCallback(void* context, Callback callback) override;

 private:
  void LoadTimestampOffsets();
  // Chooses gyroscope and accelerometer; the error names the one missing.
  util::Status FindSensors();

  int64_t accel_offset_ns_ = 0;
  int64_t gyro_offset_ns_ = 0;
  int32_t gyro_type_ = -1;
  ALooper* looper_ = nullptr;
  ASensorManager* sensor_manager_ = nullptr;
  ASensorEventQueue* event_queue_ = nullptr;
  const ASensor* gyro_ = nullptr;
  const ASensor* accel_ = nullptr;
  const ASensor* imu_temperature_ = nullptr;
  pthread_t read_thread_{};
  bool has_thread_ = false;
  std::atomic<bool> running_{false};
  void* callback_context_ = nullptr;
  Callback callback_ = nullptr;
};

}  // namespace quarlo_hal

#endif  // PLATFORM_QUARLO_HAL_QUARLO_DEVICE_SENSORS_H_
