/*
 * Checks how angles become orientation bytes, including wrapping and invalid input.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace localization {
namespace {

TEST(QuantizeOrientationsTest, BytesAcrossTheCircle) {
  const float pi = static_cast<float>(M_PI);
  const std::vector<float> orientations = {-pi, std::nextafter(pi, 0.0f), 0.0f, -pi / 2, pi,
                                           -pi - 0.1f, std::numeric_limits<float>::quiet_NaN()};
  // Zero lies half way round, at 128; pi wraps from 256 to 0; -pi - 0.1 scales to about -4.07,
  // truncates to -4 and wraps to 252.
  const std::vector<uint8_t> expected = {0, 255, 128, 64, 0, 252, 0};
  EXPECT_EQ(QuantizeOrientations(orientations), expected);
  EXPECT_TRUE(QuantizeOrientations({}).empty());
}

}  // namespace
}  // namespace localization
