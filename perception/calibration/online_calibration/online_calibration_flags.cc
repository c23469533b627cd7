/*
 * Defines ten process-wide flags with their defaults and help texts: variance limits, minimum
 * motion and pose counts, and two switches for saving results. The header declares just
 * VIWLS_online_calibration, so code that wants another flag needs its own DECLARE line with the
 * same type as here.
 */
#include "perception/calibration/online_calibration/online_calibration_flags.h"

DEFINE_double(online_calibration_max_variance_for_gyro_bias_vio, 0.003,
              "Max allowable variance in gyro bias estimates (rad/sec) for successful online vio "
              "calibration.");
DEFINE_double(online_calibration_max_variance_for_gyro_bias_viwls, 0.002,
              "Max allowable variance in gyro bias estimates (rad/sec) for successful online "
              "viwls calibration.");
DEFINE_double(online_calibration_max_variance_for_accel_bias_vio, 0.1,
              "Max allowable variance in accel bias estimates (m/sec^2) for successful online vio "
              "calibration.");
DEFINE_double(online_calibration_max_variance_for_accel_bias_viwls, 0.02,
              "Max allowable variance in accel bias estimates (m/sec^2) for successful online "
              "viwls calibration.");
// A whole count, hence int32; a declaration elsewhere must use DECLARE_int32.
DEFINE_int32(online_calibration_minimum_number_poses, 100,
             "Minimum number of poses for performing online-calibration.");
DEFINE_double(online_calibration_minimum_rotation_per_axis, 0.8, "Minimum rotation per axis (rad).");
DEFINE_double(online_calibration_minimum_translation_horizontal_axis, 0.8,
              "Minimum translation per horizontal axis (m).");
DEFINE_double(online_calibration_minimum_translation_vertical_axis, 0.25,
              "Minimum translation along vertical axis (m).");
DEFINE_bool(VIO_online_calibration, false,
            "Save calibration results to online-calibration.xml after VIO calibration run if "
            "successful.");
DEFINE_bool(VIWLS_online_calibration, false,
            "Save calibration results to online-calibration.xml after VIWLS calibration run if "
            "successful.");
