/*
 * Decides by name alone whether two descriptor kinds are interchangeable.
 */
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/descriptor_types.h"

#include <algorithm>

namespace loop_detector_tbb {

bool AreDescriptorTypesCompatible(const std::string& a, const std::string& b) {
  // Sorting puts lens_invariant_ocvfreak first, since l precedes o, so one test covers both
  // orders.
  const std::string& smaller = std::min(a, b);
  const std::string& larger = std::max(a, b);
  if (smaller == larger) return true;
  return smaller == "lens_invariant_ocvfreak" && larger == "ocvfreak";
}

}  // namespace loop_detector_tbb
