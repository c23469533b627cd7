#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_TBB_INCLUDE_LOOP_DETECTOR_TBB_DESCRIPTOR_TYPES_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_TBB_INCLUDE_LOOP_DETECTOR_TBB_DESCRIPTOR_TYPES_H_

// Whether the tracker's descriptors can feed relocalisation directly:
//
//   if (loop_detector_tbb::AreDescriptorTypesCompatible(FLAGS_quarlo_feature_detector,
//                                                       options.feature_descriptor)) { ... }
//
// Equal names are compatible, and so are "lens_invariant_ocvfreak" and "ocvfreak" in either
// order; anything else needs descriptors computed from the images.

#include <string>

namespace loop_detector_tbb {

bool AreDescriptorTypesCompatible(const std::string& a, const std::string& b);

}  // namespace loop_detector_tbb

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_TBB_INCLUDE_LOOP_DETECTOR_TBB_DESCRIPTOR_TYPES_H_
