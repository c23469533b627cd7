// The geometry toolbox writes the field-of-view and the three-coefficient polynomial lenses a
// second time, for the cost terms and the filter, beside the camera models every other module
// projects through. Both must give the same pixel and the same Jacobians, or a map optimised
// through one would disagree with the tracking done through the other.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/geometry_toolbox/projection_toolbox.h"
#include "gtest/gtest.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/image_processing/camera_models/testing/test_models.h"

namespace camera_models {
namespace {

using testing_models::Params;

struct LensCase {
  const char* what;
  std::string type;  // the camera model's type key
  Eigen::VectorXd params;
};

// Normalised points from the centre to the corners of a wide image, both series thresholds of
// the field-of-view model (r^2 = 1e-5) on either side.
std::vector<Eigen::Vector2d> NormalisedPoints() {
  std::vector<Eigen::Vector2d> points = {{0.0, 0.0},       {0.0015, -0.0015}, {0.003, -0.0025},
                                         {0.3, -0.2},      {-0.5, 0.4},       {0.9, 0.7},
                                         {-1.1, -0.05}};
  for (int i = 0; i < 12; ++i) {
    const double angle = 0.5 * i, radius = 0.08 * (i + 1);
    points.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
  }
  return points;
}

TEST(LensAgreement, ToolboxLensesMatchTheCameraModels) {
  const std::vector<LensCase> cases = {
      {"field of view", "calibu_fu_fv_u0_v0_w", Params({300, 305, 320, 240, 0.9})},
      {"field of view, strong", "calibu_fu_fv_u0_v0_w", Params({250, 252, 330, 235, 1.4})},
      {"field of view, w^2 below 1e-5", "calibu_fu_fv_u0_v0_w",
       Params({300, 305, 320, 240, std::sqrt(0.5e-5)})},
      {"polynomial", "calibu_fu_fv_u0_v0_k1_k2_k3",
       Params({500, 490, 320, 240, -0.2, 0.03, -0.004})},
      {"polynomial, pincushion", "calibu_fu_fv_u0_v0_k1_k2_k3",
       Params({450, 455, 310, 250, 0.1, -0.02, 0.003})},
  };
  for (const LensCase& c : cases) {
    const auto model = CameraModelFactory<double>().BuildCameraModel(c.type, c.params, 640, 480);
    ASSERT_NE(model, nullptr) << c.type;
    const auto point_to_pixel = model->GetPointToPixelFunc();
    const int n = static_cast<int>(c.params.size());
    for (const Eigen::Vector2d& point : NormalisedPoints()) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(point.x()) + ", " +
                   std::to_string(point.y()));
      Eigen::Vector2d model_pixel;
      Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor> model_J_params(2, n);
      Eigen::Matrix<double, 2, 3, Eigen::RowMajor> model_J_point;
      point_to_pixel(c.params, Eigen::Vector3d(point.x(), point.y(), 1.0), model_pixel,
                     model_J_params, model_J_point);

      Eigen::Matrix2d J_point;
      Eigen::Matrix<double, 2, Eigen::Dynamic> J_intrinsics(2, n);
      const Eigen::Vector2d pixel =
          projection_toolbox::DistortNormalizedPoint(point, c.params, &J_point, &J_intrinsics);

      // The two keep different series terms where the field-of-view formula is 0/0: the toolbox
      // keeps the r^2 term near the centre (about 1e-6 pixels apart there) and drops the radius
      // from the point Jacobian when w is tiny (a few 1e-6 of it). A wrong formula is off by far
      // more than these bounds.
      EXPECT_LT((pixel - model_pixel).norm(), 1e-5) << pixel.transpose() << " vs "
                                                    << model_pixel.transpose();
      // At z = 1 the model's point Jacobian in x and y is the lens's Jacobian.
      EXPECT_LT((J_point - model_J_point.leftCols<2>()).norm(), 1e-5 * J_point.norm())
          << J_point << "\n\n" << model_J_point;
      EXPECT_LT((J_intrinsics - Eigen::MatrixXd(model_J_params)).norm(),
                1e-5 * J_intrinsics.norm())
          << J_intrinsics << "\n\n" << model_J_params;
    }
  }
}

}  // namespace
}  // namespace camera_models
