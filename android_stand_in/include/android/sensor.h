#ifndef ANDROID_SENSOR_H_
#define ANDROID_SENSOR_H_

// The platform's sensor API: the device's sensor list, event queues on a looper, enabling a
// sensor at a rate and reading its events.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "android/looper.h"
#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ASENSOR_TYPE_INVALID = -1,
  ASENSOR_TYPE_ACCELEROMETER = 1,
  ASENSOR_TYPE_MAGNETIC_FIELD = 2,
  ASENSOR_TYPE_GYROSCOPE = 4,
  ASENSOR_TYPE_LIGHT = 5,
  ASENSOR_TYPE_PRESSURE = 6,
  ASENSOR_TYPE_AMBIENT_TEMPERATURE = 13,
  ASENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED = 14,
  ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED = 16,
  ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED = 35,
};

typedef struct ASensorVector {
  union {
    float v[3];
    struct {
      float x;
      float y;
      float z;
    };
  };
  int8_t status;
  uint8_t reserved[3];
} ASensorVector;

typedef struct ASensorEvent {
  int32_t version;  // sizeof(ASensorEvent)
  int32_t sensor;   // handle of the sensor
  int32_t type;
  int32_t reserved0;
  int64_t timestamp;  // nanoseconds
  union {
    float data[16];
    ASensorVector vector;
    ASensorVector acceleration;
    float temperature;
    uint64_t reserved_u64[8];
  };
  uint32_t flags;
  int32_t reserved1[3];
} ASensorEvent;

struct ASensorManager;
typedef struct ASensorManager ASensorManager;
struct ASensorEventQueue;
typedef struct ASensorEventQueue ASensorEventQueue;
struct ASensor;
typedef struct ASensor ASensor;
typedef ASensor const* ASensorRef;
typedef ASensorRef const* ASensorList;

ANDROID_STAND_IN_API ASensorManager* ASensorManager_getInstance(void);
// Number of sensors; `list` points at them until the device is reset.
ANDROID_STAND_IN_API int ASensorManager_getSensorList(ASensorManager* manager, ASensorList* list);
// The first sensor of `type`, or null.
ANDROID_STAND_IN_API ASensor const* ASensorManager_getDefaultSensor(ASensorManager* manager,
                                                                   int type);
// A queue whose pending events make ALooper_pollAll on `looper` return `ident`.
ANDROID_STAND_IN_API ASensorEventQueue* ASensorManager_createEventQueue(
    ASensorManager* manager, ALooper* looper, int ident, ALooper_callbackFunc callback,
    void* data);
ANDROID_STAND_IN_API int ASensorManager_destroyEventQueue(ASensorManager* manager,
                                                          ASensorEventQueue* queue);

ANDROID_STAND_IN_API int ASensorEventQueue_enableSensor(ASensorEventQueue* queue,
                                                        ASensor const* sensor);
ANDROID_STAND_IN_API int ASensorEventQueue_disableSensor(ASensorEventQueue* queue,
                                                         ASensor const* sensor);
ANDROID_STAND_IN_API int ASensorEventQueue_setEventRate(ASensorEventQueue* queue,
                                                        ASensor const* sensor, int32_t usec);
// Up to `count` events; 0 when none is pending.
ANDROID_STAND_IN_API ssize_t ASensorEventQueue_getEvents(ASensorEventQueue* queue,
                                                         ASensorEvent* events, size_t count);

ANDROID_STAND_IN_API const char* ASensor_getName(ASensor const* sensor);
ANDROID_STAND_IN_API const char* ASensor_getVendor(ASensor const* sensor);
ANDROID_STAND_IN_API int ASensor_getType(ASensor const* sensor);
ANDROID_STAND_IN_API int ASensor_getMinDelay(ASensor const* sensor);
ANDROID_STAND_IN_API int ASensor_getHandle(ASensor const* sensor);

#ifdef __cplusplus
}
#endif

#endif  // ANDROID_SENSOR_H_
