// Settings of the pose provider that serves device poses to callbacks.

#include "base/commandlineflags/commandlineflags.h"

// Each DEFINE creates a global variable, here FLAGS_tp_enable_3dof_fallback. Other sources reach
// it through a DECLARE of the same name and type, so a rename or a change of type has to be made
// there too.
DEFINE_bool(tp_enable_3dof_fallback, false,
            "When true, pose callbacks will be either 6DoF pose when 6DoF estimates are available "
            "or 3DoF pose when 6DoF estimates are unavailable.");
// 100 Hz is one pose every 10 ms, 33 Hz one about every 30 ms.
DEFINE_bool(tp_enable_high_rate_pose, true,
            "When true, pose callbacks will arrive at 100Hz. When false, the callback rate is "
            "33Hz.");
DEFINE_bool(tp_enable_low_latency_imu_integration, true,
            "Enable IMU integration when requesting the latest transform for any X_T_body.");
DEFINE_bool(tp_enable_smooth_pose, true,
            "When true, the poses output on the callback are smoothed using IMU forward "
            "integration.");
DEFINE_bool(publish_tarnel_T_body_from_vio, true,
            "Allow tarnel_T_device to be published from the VIO callback.");
// One hour, measured between data timestamps and not against the wall clock.
DEFINE_int32(tp_buffer_capacity_seconds, 3600,
             "When the timestamp of the oldest data in the TP buffer is this many seconds older "
             "than the timestamp of the newest data in the TP, the oldest data will get "
             "discarded.");
DEFINE_double(tp_max_integration_time_window, 1.5,
              "The maximum time allowed to integrate IMU measurements from the latest VIO state.");
