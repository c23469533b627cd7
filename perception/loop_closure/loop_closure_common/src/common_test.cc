/*
 * Checks NormalizeAngle at the edges of its range, on angles far outside it and on non-finite
 * input. The float nearest pi lies just above the double pi, so float pi itself must wrap while
 * the next float below it must not.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/common.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace loop_closure {
namespace {

TEST(NormalizeAngleTest, WrapsIntoHalfOpenRange) {
  const float pi = static_cast<float>(M_PI);  // just above the double pi
  const float below_pi = std::nextafter(pi, 0.0f);
  const struct {
    float angle;
    double expected;
  } kCases[] = {
      {0.0f, 0.0},
      {below_pi, below_pi},
      {-below_pi, -below_pi},
      {pi, static_cast<float>(pi - 2.0 * M_PI)},
      {-pi, static_cast<float>(-pi + 2.0 * M_PI)},
      {3.0f * pi, static_cast<float>(static_cast<float>(3.0f * pi - 2.0 * M_PI) - 2.0 * M_PI)},
      {-3.0f * pi, static_cast<float>(static_cast<float>(-3.0f * pi + 2.0 * M_PI) + 2.0 * M_PI)},
      {3.0f + 1.5707964f, static_cast<float>(3.0f + 1.5707964f - 2.0 * M_PI)},
  };
  for (const auto& c : kCases) {
    const float result = NormalizeAngle(c.angle);
    EXPECT_EQ(result, static_cast<float>(c.expected)) << c.angle;
    EXPECT_GE(result, -M_PI);
    EXPECT_LT(result, M_PI);
  }
}

TEST(NormalizeAngleTest, HugeFiniteAnglesReturnInRange) {
  // All four exceed 64 pi (about 201) in magnitude, so they take the fmod branch before the
  // single-turn loops.
  for (float angle : {1.0e30f, -3.0e38f, 123456.78f, -1.0e7f}) {
    const float result = NormalizeAngle(angle);
    EXPECT_GE(result, -M_PI) << angle;
    EXPECT_LT(result, M_PI) << angle;
    EXPECT_NEAR(std::remainder(static_cast<double>(angle) - result, 2.0 * M_PI), 0.0,
                1e-6 * std::fabs(angle)) << angle;
  }
}

TEST(NormalizeAngleDeathTest, NonFiniteAnglesAreFatal) {
  for (float angle : {std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
    // The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(NormalizeAngle(angle), "Check failed: std::isfinite\\(angle\\) ");
  }
}

}  // namespace
}  // namespace loop_closure
