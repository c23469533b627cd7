#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_POSTING_LIST_PROCESSOR_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_POSTING_LIST_PROCESSOR_H_

// Orientation bytes of the product-quantised posting lists.

#include <cstdint>
#include <vector>

namespace localization {

// 256 / (2 pi) in single precision.
constexpr float kOrientationBinsPerRadian = 40.743664f;

// One byte per orientation (radians, normally in [-pi, pi)): the low 8 bits of the integer part
// (truncated toward zero) of (theta + pi) * 256 / (2 pi), in single precision; -pi gives 0, the
// float just below pi gives 255. A non-finite or huge orientation gives 0.
std::vector<uint8_t> QuantizeOrientations(const std::vector<float>& orientations);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_POSTING_LIST_PROCESSOR_H_
