#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"

#include <cmath>

namespace localization {

std::vector<uint8_t> QuantizeOrientations(const std::vector<float>& orientations) {
  std::vector<uint8_t> bytes(orientations.size());
  const float pi = static_cast<float>(M_PI);
  for (size_t i = 0; i < orientations.size(); ++i) {
    const float scaled = (orientations[i] + pi) * kOrientationBinsPerRadian;
    // Converting a value outside int64's range is undefined; such an angle is no orientation.
    const bool representable = std::isfinite(scaled) && std::fabs(scaled) < 9.0e18f;
    bytes[i] = representable ? static_cast<uint8_t>(static_cast<int64_t>(scaled) & 0xff) : 0;
  }
  return bytes;
}

}  // namespace localization
