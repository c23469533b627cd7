// A second source file with its own copy of the header constant.
#include "base/engine_data/imu_state_constants.h"

namespace engine_data {
const Eigen::Matrix<double, 16, 1>* UnInitializedIMUStateVectorOfOtherUnit() {
  return &kUnInitializedIMUStateVector;
}
}  // namespace engine_data
