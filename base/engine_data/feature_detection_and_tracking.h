/*
 * Declares the command-line flags that feature code reads as FLAGS_ variables; each needs a
 * definition of the same type linked in.
 */
#ifndef BASE_ENGINE_DATA_FEATURE_DETECTION_AND_TRACKING_H_
#define BASE_ENGINE_DATA_FEATURE_DETECTION_AND_TRACKING_H_

// Tuning values of the feature pipeline (detection, description, matching, tracking).

#include "base/commandlineflags/commandlineflags.h"

DECLARE_string(quarlo_feature_descriptor);
DECLARE_string(quarlo_feature_detector);
DECLARE_int32(max_number_of_descriptors_to_extract);
// Unsigned, so a signed count compared with it or subtracted from it converts to unsigned first.
DECLARE_uint64(max_number_of_klt_features_to_track);
DECLARE_int32(number_of_octaves);
DECLARE_bool(use_30hz_klt_on_DoG);
DECLARE_uint64(offline_feature_detection_frequency);
DECLARE_bool(use_gyro_based_matcher);
DECLARE_bool(use_memory_optimized_cpu_DoG);
DECLARE_bool(use_optimized_cpu_feature_extraction);

#endif  // BASE_ENGINE_DATA_FEATURE_DETECTION_AND_TRACKING_H_
