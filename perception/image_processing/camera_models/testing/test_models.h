/*
 * Supplies tests with a fixed list of camera models and sample intrinsics; AllTestCameras builds a
 * new vector on each call, and Params copies a brace list, in order, into an Eigen vector.
 */
#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_TESTING_TEST_MODELS_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_TESTING_TEST_MODELS_H_

// One calibrated-looking camera per type key, shared by the camera-model tests.

#include <string>
#include <vector>

#include <Eigen/Core>

namespace camera_models {
namespace testing_models {

struct TestCamera {
  // The key spells out the parameter order after its model prefix, so params must match it in
  // order and length: calibu_fu_fv_u0_v0_w takes five values, with w = 0.9 last.
  std::string type;
  Eigen::VectorXd params;
};

inline Eigen::VectorXd Params(std::initializer_list<double> values) {
  Eigen::VectorXd v(values.size());
  int i = 0;
  for (double x : values) v(i++) = x;
  return v;
}

inline std::vector<TestCamera> AllTestCameras() {
  return {
      {"pinhole_fu_fv_u0_v0", Params({500, 490, 320, 240})},
      {"ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3",
       Params({500, 490, 320, 240, -0.2, 0.05, 0.001, -0.002, 0.01})},
      {"calibu_fu_fv_u0_v0_k1_k2", Params({500, 490, 320, 240, -0.2, 0.03})},
      {"calibu_fu_fv_u0_v0_k1_k2_k3", Params({500, 490, 320, 240, -0.2, 0.03, -0.004})},
      {"calibu_fu_fv_u0_v0_w", Params({300, 305, 320, 240, 0.9})},
      {"calibu_fu_fv_u0_v0_w_k1", Params({300, 305, 320, 240, 0.9, -0.05})},
  };
}

}  // namespace testing_models
}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_TESTING_TEST_MODELS_H_
