#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/common.h"

#include <cmath>

#include "base/logging/logging.h"

namespace loop_closure {

float NormalizeAngle(float angle) {
  constexpr double PI = M_PI;
  constexpr double kTwoPi = 2.0 * M_PI;
  // Whole turns would never change a non-finite angle, nor a finite one so large that a 2 pi step
  // is below its resolution.
  CHECK(std::isfinite(angle));
  if (std::fabs(angle) > 64.0 * PI) angle = static_cast<float>(std::fmod(angle, kTwoPi));
  while (angle < -PI) angle = static_cast<float>(angle + kTwoPi);
  while (angle >= PI) angle = static_cast<float>(angle - kTwoPi);
  const float result = angle;
  CHECK(result >= -PI);
  CHECK(result < PI);
  return result;
}

}  // namespace loop_closure
