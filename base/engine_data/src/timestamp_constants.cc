/*
 * Defines the command-line buffer, in seconds, for time-sync integration; the positive default
 * leaves time sync enabled.
 */
#include "base/engine_data/timestamp_constants.h"

DEFINE_double(time_sync_integration_buffer, 0.01,
              "Buffer time for time-sync integration. If set to <= 0.0,time-sync is disabled. For "
              "devices with small imu-camera time offset set it to 0.01 s (10 ms). Else, set it "
              "to:max(IMU_dt, 2 * max_expected_timesync_estimate) in sec.");
