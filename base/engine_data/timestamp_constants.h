#ifndef BASE_ENGINE_DATA_TIMESTAMP_CONSTANTS_H_
#define BASE_ENGINE_DATA_TIMESTAMP_CONSTANTS_H_

#include "base/commandlineflags/commandlineflags.h"

// Seconds of IMU kept beyond a frame for camera-IMU time-offset estimation; <= 0 disables it.
DECLARE_double(time_sync_integration_buffer);

#endif  // BASE_ENGINE_DATA_TIMESTAMP_CONSTANTS_H_
