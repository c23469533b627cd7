/*
 * Checks that the header's constant exists once per source file and that both copies hold the
 * identity orientation with zeros elsewhere.
 */
#include "base/engine_data/imu_state_constants.h"

#include "gtest/gtest.h"

namespace engine_data {
const Eigen::Matrix<double, 16, 1>* UnInitializedIMUStateVectorOfOtherUnit();
namespace {

TEST(UnInitializedIMUStateVector, EveryCopyIsTheIdentityState) {
  const Eigen::Matrix<double, 16, 1>* copies[] = {&kUnInitializedIMUStateVector,
                                                  UnInitializedIMUStateVectorOfOtherUnit()};
  EXPECT_NE(copies[0], copies[1]);  // one private copy per source file
  for (const auto* copy : copies) {
    // Index 3 is the quaternion's w, the single nonzero entry.
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*copy)[i], i == 3 ? 1.0 : 0.0) << i;
  }
}

}  // namespace
}  // namespace engine_data
