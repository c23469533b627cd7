#include "platform/quarlo_hal/quarlo_device_sensors.h"

namespace quarlo_hal {

// Per-device low-pass-filter delays. The filter delay is subtracted, so offsets are mostly
// negative; gyroscope and accelerometer share one filter setting.
const ImuTimestampOffset kImuTimestampOffsetTable[] = {
    {"vendora/model1001", -10000000, -10000000, -1},
    {"vendora/model1002", -29920000, -29920000, 4},
    {"vendorb/model2001", 7350000, 7350000, -1},
    // Never reached for "vendora/model1001": the first matching row wins.
    {"model1001", -1000000, -1000000, 4},
};
const size_t kImuTimestampOffsetTableSize =
    sizeof(kImuTimestampOffsetTable) / sizeof(kImuTimestampOffsetTable[0]);

}  // namespace quarlo_hal
