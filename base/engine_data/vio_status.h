#ifndef BASE_ENGINE_DATA_VIO_STATUS_H_
#define BASE_ENGINE_DATA_VIO_STATUS_H_

// The odometry's status of one frame, published on VIO_STATUS. Only the health field is here so
// far; the odometry's state and bookkeeping join it with the odometry.

#include <cstdint>

namespace engine_data {

enum RunningState : int32_t {
  kInitializing = 0,
  kRunning = 1,
  kTrackingLost = 2,
  kRecovering = 3,
};

class VioStatus {
 public:
  int32_t running_state = kInitializing;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_VIO_STATUS_H_
