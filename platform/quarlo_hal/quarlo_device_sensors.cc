/*
 * Reads the gyroscope and accelerometer through the Android NDK on a dedicated thread and passes
 * each event, with a corrected timestamp, to a callback. The constructor settles the gyro type and
 * the time offsets, start() picks the sensors and launches the thread, and ReadThreadLoop()
 * creates, drains and destroys the event queue. stop() clears running_, which the loop polls, and
 * joins the thread. Set the callback before start(), because the read thread uses it without a
 * lock.
 */
#include "platform/quarlo_hal/quarlo_device_sensors.h"

#include <android/log.h>
#include <sys/system_properties.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/task/status.h"

namespace quarlo_hal {
namespace {

constexpr char kTag[] = "quarlo-ndk-hal";
// The event queue is created without a callback, so ALooper_pollAll returns this id when sensor
// events are waiting.
constexpr int kLooperId = 3;
// Limits how long an idle read thread takes to notice that stop() cleared running_.
constexpr int kPollTimeoutMs = 33;
constexpr int kFastestPeriodUs = 5000;  // at most 200 Hz

#define HAL_LOG(priority, ...) __android_log_print(priority, kTag, __VA_ARGS__)

// Empty when the property is unset.
void ReadProperty(const char* name, char* value) {
  // The buffer must hold PROP_VALUE_MAX bytes. Clearing it first is what makes an unset property
  // read as an empty string.
  std::memset(value, 0, PROP_VALUE_MAX);
  __system_property_get(name, value);
}

// pthread_create needs a plain function, so the object travels as the argument.
void* ReadThreadMain(void* sensors) {
  static_cast<QuarloDeviceSensors*>(sensors)->ReadThreadLoop();
  return nullptr;
}

}  // namespace

QuarloDeviceSensors::QuarloDeviceSensors() { LoadTimestampOffsets(); }

// The read thread works on this object, so it has to be joined before the members go away.
QuarloDeviceSensors::~QuarloDeviceSensors() {
  HAL_LOG(ANDROID_LOG_INFO, "%s",
          "virtual quarlo_hal::QuarloDeviceSensors::~QuarloDeviceSensors()");
  stop();
}

// The callback runs on the read thread, and context is handed back to it unchanged.
void QuarloDeviceSensors::SetCallback(void* context, Callback callback) {
  callback_context_ = context;
  callback_ = callback;
}

// Takes the first table row whose text occurs anywhere in the build fingerprint; the debug
// properties are consulted only if no row matches. A row offset of -10000000 ns is logged as
// -10.000 ms.
void QuarloDeviceSensors::LoadTimestampOffsets() {
  char fingerprint[92];
  std::memset(fingerprint, 0, sizeof(fingerprint));
  char value[PROP_VALUE_MAX];
  ReadProperty("ro.build.fingerprint", value);
  // Copies at most 91 characters, so the zeroed last byte still ends the string for strstr.
  std::memcpy(fingerprint, value, std::min(sizeof(fingerprint) - 1, std::strlen(value)));
  for (size_t i = 0; i < kImuTimestampOffsetTableSize; ++i) {
    const ImuTimestampOffset& row = kImuTimestampOffsetTable[i];
    if (std::strstr(fingerprint, row.fingerprint) == nullptr) continue;
    gyro_type_ = row.gyro_type;
    accel_offset_ns_ = row.accel_offset_ns;
    gyro_offset_ns_ = row.gyro_offset_ns;
    HAL_LOG(ANDROID_LOG_INFO, "Found %s: Setting LPF accel: %.3f ms. gyro: %.3f ms",
            row.fingerprint, accel_offset_ns_ * 1e-6, gyro_offset_ns_ * 1e-6);
    return;
  }
  // Each property stands alone: one that is unset or doesn't parse leaves its field as it was.
  int gyro_type;
  long offset;  // NOLINT: the properties are parsed with "%ld"
  ReadProperty("debug.quarlo.gyrotype", value);
  if (value[0] != '\0' && std::sscanf(value, "%d", &gyro_type) == 1) gyro_type_ = gyro_type;
  ReadProperty("debug.quarlo.gyrooffset", value);
  if (value[0] != '\0' && std::sscanf(value, "%ld", &offset) == 1) gyro_offset_ns_ = offset;
  ReadProperty("debug.quarlo.acceloffset", value);
  if (value[0] != '\0' && std::sscanf(value, "%ld", &offset) == 1) accel_offset_ns_ = offset;
  HAL_LOG(ANDROID_LOG_INFO, "Setting LPF accel: %.3f ms. gyro: %.3f ms", accel_offset_ns_ * 1e-6,
          gyro_offset_ns_ * 1e-6);
}

// Type -1 means automatic choice: the uncalibrated gyro, then the calibrated one. Any other value
// asks for exactly that sensor type, with no fallback. Both pointers are cleared first so that a
// failed search can't leave sensors from an earlier start().
util::Status QuarloDeviceSensors::FindSensors() {
  sensor_manager_ = ASensorManager_getInstance();
  gyro_ = nullptr;
  accel_ = nullptr;
  if (gyro_type_ == -1) {
    gyro_ = ASensorManager_getDefaultSensor(sensor_manager_, ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED);
    if (gyro_ != nullptr) {
      HAL_LOG(ANDROID_LOG_INFO, "Found raw gyro");
    } else {
      gyro_ = ASensorManager_getDefaultSensor(sensor_manager_, ASENSOR_TYPE_GYROSCOPE);
      if (gyro_ != nullptr) HAL_LOG(ANDROID_LOG_INFO, "Found calibrated gyro");
    }
  } else {
    gyro_ = ASensorManager_getDefaultSensor(sensor_manager_, gyro_type_);
    if (gyro_ != nullptr) HAL_LOG(ANDROID_LOG_INFO, "Found device gyro type: %d", gyro_type_);
  }
  if (gyro_ == nullptr) {
    HAL_LOG(ANDROID_LOG_ERROR, "Found no gyro");
    return util::UnavailableError("Found no gyro");
  }
  accel_ = ASensorManager_getDefaultSensor(sensor_manager_,
                                           ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED);
  if (accel_ != nullptr) {
    HAL_LOG(ANDROID_LOG_INFO, "Found raw accelerometer");
  } else {
    accel_ = ASensorManager_getDefaultSensor(sensor_manager_, ASENSOR_TYPE_ACCELEROMETER);
    if (accel_ != nullptr) HAL_LOG(ANDROID_LOG_INFO, "Found accelerometer");
  }
  if (accel_ == nullptr) {
    HAL_LOG(ANDROID_LOG_ERROR, "Found no accelerometer");
    return util::UnavailableError("Found no accelerometer");
  }
  return util::OkStatus();
}

util::Status QuarloDeviceSensors::start() {
  if (running_) stop();
  util::Status found = FindSensors();
  if (!found.ok()) {
    HAL_LOG(ANDROID_LOG_ERROR, "Error initializing sensors");
    return found;
  }
  // Set before the thread exists, because the loop tests it and would exit at once if it were
  // still false.
  running_ = true;
  if (pthread_create(&read_thread_, nullptr, &ReadThreadMain, this) != 0) {
    HAL_LOG(ANDROID_LOG_ERROR, "%s: Failed to create read_thread_",
            "virtual void quarlo_hal::QuarloDeviceSensors::start()");
    running_ = false;
    has_thread_ = false;
    return util::OkStatus();
  }
  has_thread_ = true;
  return util::OkStatus();
}

// Does nothing when not running, so the destructor may follow an explicit stop(). Clearing
// running_ must come before the join, or the loop would never end. Don't call this from the
// callback: it runs on the very thread being joined.
void QuarloDeviceSensors::stop() {
  if (!running_) return;
  running_ = false;
  if (has_thread_) {
    if (pthread_join(read_thread_, nullptr) != 0) {
      HAL_LOG(ANDROID_LOG_WARN, "%s: Failed to join read_thread_",
              "virtual void quarlo_hal::QuarloDeviceSensors::stop()");
    }
    has_thread_ = false;
  }
}

void QuarloDeviceSensors::ReadThreadLoop() {
  // A looper belongs to the calling thread, so it and the queue are set up here and not in
  // start().
  looper_ = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
  event_queue_ =
      ASensorManager_createEventQueue(sensor_manager_, looper_, kLooperId, nullptr, nullptr);

  ASensorList list = nullptr;
  const int count = ASensorManager_getSensorList(sensor_manager_, &list);
  imu_temperature_ = nullptr;
  for (int i = 0; i < count; ++i) {
    if (ASensor_getType(list[i]) != ASENSOR_TYPE_AMBIENT_TEMPERATURE) continue;
    const char* name = ASensor_getName(list[i]);
    HAL_LOG(ANDROID_LOG_INFO, "Temperature sensor %s\n", name);
    if (std::strstr(name, "IMU Temperature") != nullptr) {
      imu_temperature_ = list[i];
      HAL_LOG(ANDROID_LOG_INFO, "Have IMU temperature\n");
    }
  }

  auto enable = [this](const ASensor* sensor, const char* format) {
    const int min_delay = ASensor_getMinDelay(sensor);
    // Delays are in microseconds, and the slower one wins: a minimum of 2500 becomes 5000 (200
    // Hz), while 10000 stays (100 Hz).
    const int rate = min_delay < kFastestPeriodUs ? kFastestPeriodUs : min_delay;
    HAL_LOG(ANDROID_LOG_INFO, format, min_delay, rate);
    ASensorEventQueue_enableSensor(event_queue_, sensor);
    ASensorEventQueue_setEventRate(event_queue_, sensor, rate);
  };
  enable(gyro_, "Gyro min delay %d, using %d\n");
  enable(accel_, "Accel min delay %d, using %d\n");

  SensorEvent record;
  std::memset(&record, 0, sizeof(record));
  while (running_) {
    // A timeout also lands in this continue, which leads back to the running_ test.
    if (ALooper_pollAll(kPollTimeoutMs, nullptr, nullptr, nullptr) != kLooperId) continue;
    ASensorEvent event;
    // One wake-up can cover several events, so the queue is emptied before polling again.
    while (ASensorEventQueue_getEvents(event_queue_, &event, 1) > 0) {
      switch (event.type) {
        case ASENSOR_TYPE_ACCELEROMETER:
        case ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED:
          // Both accelerometer variants are reported as one type, whereas gyro events keep theirs,
          // so the callback can tell raw from calibrated.
          record.type = ASENSOR_TYPE_ACCELEROMETER;
          // The offset is added, so a negative one moves the event earlier: -10000000 ns turns
          // 1000000000 into 990000000.
          record.timestamp = event.timestamp + accel_offset_ns_;
          std::memcpy(record.data, event.data, sizeof(record.data));
          break;
        case ASENSOR_TYPE_GYROSCOPE:
        case ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED:
          record.type = event.type;
          record.timestamp = event.timestamp + gyro_offset_ns_;
          std::memcpy(record.data, event.data, sizeof(record.data));
          break;
        case ASENSOR_TYPE_AMBIENT_TEMPERATURE:
          record.type = ASENSOR_TYPE_AMBIENT_TEMPERATURE;
          record.timestamp = event.timestamp + gyro_offset_ns_;
          // Only data[0] is meaningful for a temperature; the other elements keep values from the
          // previous event.
          record.data[0] = event.temperature;
          break;
        default:
          // Continues the inner while loop, so unknown types never reach the callback.
          continue;
      }
      record.sensor = event.sensor;
      // The same record is reused for the next event, so a callback that needs the data later must
      // copy it.
      if (callback_ != nullptr) callback_(callback_context_, &record);
    }
  }

  // Sensors are disabled while their queue still exists, and all of this finishes before the join
  // in stop() returns.
  ASensorEventQueue_disableSensor(event_queue_, gyro_);
  ASensorEventQueue_disableSensor(event_queue_, accel_);
  if (imu_temperature_ != nullptr) ASensorEventQueue_disableSensor(event_queue_, imu_temperature_);
  ASensorManager_destroyEventQueue(sensor_manager_, event_queue_);
  event_queue_ = nullptr;
}

}  // namespace quarlo_hal
