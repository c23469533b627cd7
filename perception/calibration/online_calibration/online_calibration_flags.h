#ifndef PERCEPTION_CALIBRATION_ONLINE_CALIBRATION_ONLINE_CALIBRATION_FLAGS_H_
#define PERCEPTION_CALIBRATION_ONLINE_CALIBRATION_ONLINE_CALIBRATION_FLAGS_H_

// The online-calibration flags. Online calibration is not part of the runtime; only
// VIWLS_online_calibration is read, by the mapping's data-manager configuration
// (enable_online_calibration). The others keep their defaults and nothing reads them.

#include "base/commandlineflags/commandlineflags.h"

DECLARE_bool(VIWLS_online_calibration);

#endif  // PERCEPTION_CALIBRATION_ONLINE_CALIBRATION_ONLINE_CALIBRATION_FLAGS_H_
