/*
 * Defines the command-line flags that choose the feature detector and descriptor, limit how many
 * features are processed and switch matching variants. Each macro creates a global FLAGS_ variable
 * that other code reads; nothing is computed here.
 */
#include "base/engine_data/feature_detection_and_tracking.h"

// Descriptor and detector are separate flags with the same default, so changing one leaves the
// other as it was.
DEFINE_string(quarlo_feature_descriptor, "lens_invariant_ocvfreak",
              "Selects feature descriptor when using lens_invariant_ocvfreak, ocvfreak or vtrack. "
              "ocvfreak or vtrack is not supported on any new data.");
DEFINE_string(quarlo_feature_detector, "lens_invariant_ocvfreak",
              "lens_invariant_ocvfreak, ocvfreak or vtrack. ocvfreak or vtrack is not supported "
              "on any new data.");
DEFINE_int32(max_number_of_descriptors_to_extract, 800,
             "Maximum number of LIFT descriptors to extract.");
// Being unsigned, this flag rejects negative values when parsed.
DEFINE_uint64(max_number_of_klt_features_to_track, 200,
              "Maximum number of features used to seed KLT.");
DEFINE_int32(number_of_octaves, 4,
             "No. of octaves to build in DoG. If no. of octaves are explicitly computed from image "
             "size or other logic before calling feature detector, this flag does 'not' "
             "automatically supersede the computed number of levels.");
DEFINE_bool(use_30hz_klt_on_DoG, false,
            "Run KLT on 30HZ images on DoG points, apart from 10HZ matcher.");
// This is a rate, not an interval: 10 means 100 ms between runs.
DEFINE_uint64(offline_feature_detection_frequency, 10,
              "Set the frequency (HZ) at which to run feature extraction and frame-frame tracking "
              "when rerunning feature extraction. e.g. 10, 15, 30. If VIO also needs to run at "
              "frame-frame tracking freq, you need to change "
              "FLAGS_min_time_between_processed_features.");
// The only boolean here that is on by default; --nouse_gyro_based_matcher turns it off.
DEFINE_bool(use_gyro_based_matcher, true,
            "Use gyro to predict optical flow under pure rotation assumption. Search around the "
            "predicted location.");
DEFINE_bool(use_memory_optimized_cpu_DoG, false, "Use memory optimized C++ detector code.");
DEFINE_bool(use_optimized_cpu_feature_extraction, false,
            "Use NEON/vectorized  optimized LIFT and memory optimized detector code. Results may "
            "slightly differ from reference.");
