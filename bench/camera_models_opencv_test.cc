// The camera models against OpenCV as an independent reference, where the two describe the same
// camera: cv::projectPoints (rvec = tvec = 0) for the pinhole, OpenCV-style and polynomial
// models, cv::undistortPoints with a fixed 7 iterations for the OpenCV-style inversion, and
// cv::fisheye with D = 0 for the field-of-view model on points scaled by A = 2 tan(w / 2).
// The field-of-view model with k1 has no OpenCV twin.

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "gtest/gtest.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace camera_models {
namespace {

// Checks projection and inversion point by point against OpenCV, with one set of intrinsics
// throughout. The first test compares pixels for several distortion families, the second compares
// rays of the OpenCV-style model, and the third does both directions for the field-of-view model
// by feeding its projected pixels back through the inverse. Parameter vectors start with these
// four values, followed by the coefficients in the order of the type string. Two inputs need
// special treatment: pixels where OpenCV's iteration breaks down and points at the image centre
// are left out.
constexpr double fu = 410.0, fv = 405.0, u0 = 318.5, v0 = 241.25;

// Camera-frame points on a grid of directions, x/z and y/z in [-0.6, 0.6].
std::vector<Eigen::Vector3d> GridPoints() {
  std::vector<Eigen::Vector3d> points;
  for (int i = -6; i <= 6; ++i) {
    // Depth 1.7 instead of 1 makes a missing division by z show up. For i = -6, x is -1.02 and x/z
    // is -0.6; the 13 by 13 grid gives 169 points.
    for (int j = -6; j <= 6; ++j) points.emplace_back(0.1 * i * 1.7, 0.1 * j * 1.7, 1.7);
  }
  return points;
}

// The scale touches x and y but not z, so it changes the slopes x/z and y/z and keeps the
// direction around the optical axis.
std::vector<cv::Point3d> ToCv(const std::vector<Eigen::Vector3d>& points, double scale = 1.0) {
  std::vector<cv::Point3d> out;
  for (const auto& p : points) out.emplace_back(scale * p(0), scale * p(1), p(2));
  return out;
}

std::unique_ptr<CameraModel<double>> Build(const std::string& type,
                                           std::initializer_list<double> distortion) {
  Eigen::VectorXd params(4 + distortion.size());
  params.head<4>() << fu, fv, u0, v0;
  // Coefficients start right behind the four intrinsics, in list order.
  int i = 4;
  for (double d : distortion) params(i++) = d;
  return CameraModelFactory<double>().BuildCameraModel(type, params, 640, 480);
}

TEST(CameraModelsVersusOpenCV, ProjectPointsWhereTheModelsCoincide) {
  const struct {
    std::string type;
    std::vector<double> distortion;  // ours
    // The third radial term comes after the tangential pair, so the k1, k2, k3 model maps to slots
    // 1, 2 and 5.
    cv::Vec<double, 5> opencv;       // k1, k2, p1, p2, k3
  } cases[] = {
      {"pinhole_fu_fv_u0_v0", {}, {0, 0, 0, 0, 0}},
      {"ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3",
       {-0.28, 0.07, 0.0012, -0.0009, -0.005},
       {-0.28, 0.07, 0.0012, -0.0009, -0.005}},
      {"calibu_fu_fv_u0_v0_k1_k2_k3", {-0.28, 0.07, -0.005}, {-0.28, 0.07, 0, 0, -0.005}},
      {"calibu_fu_fv_u0_v0_k1_k2", {-0.28, 0.07}, {-0.28, 0.07, 0, 0, 0}},
  };
  const auto points = GridPoints();
  const cv::Matx33d K(fu, 0, u0, 0, fv, v0, 0, 0, 1);
  const cv::Vec3d zero(0, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Eigen::VectorXd params(4 + c.distortion.size());
    params.head<4>() << fu, fv, u0, v0;
    for (size_t i = 0; i < c.distortion.size(); ++i) params(4 + i) = c.distortion[i];
    const auto model = CameraModelFactory<double>().BuildCameraModel(c.type, params, 640, 480);
    // Fatal, because the loop below dereferences the model.
    ASSERT_NE(model, nullptr);
    std::vector<cv::Point2d> expected;
    cv::projectPoints(ToCv(points), zero, zero, K, c.opencv, expected);
    for (size_t i = 0; i < points.size(); ++i) {
      Eigen::Vector2d pixel;
      ASSERT_TRUE(model->PointToPixel(points[i], &pixel)) << points[i].transpose();
      // The tolerance is absolute and in pixels, leaving room for rounding but not for a different
      // formula.
      EXPECT_NEAR(pixel(0), expected[i].x, 1e-9) << points[i].transpose();
      EXPECT_NEAR(pixel(1), expected[i].y, 1e-9) << points[i].transpose();
    }
  }
}

TEST(CameraModelsVersusOpenCV, OpenCvStyleRayIsUndistortPointsWithSevenIterations) {
  const cv::Vec<double, 5> k(-0.28, 0.07, 0.0012, -0.0009, -0.005);
  const auto model =
      Build("ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3", {k[0], k[1], k[2], k[3], k[4]});
  std::vector<cv::Point2d> pixels;
  for (int u = 0; u <= 640; u += 40) {
    // 17 columns by 13 rows, 221 pixels, with fractional offsets. The outermost ones lie just
    // beyond the image, such as u = 640.25, and the model must still return a ray for them.
    for (int v = 0; v <= 480; v += 40) pixels.emplace_back(u + 0.25, v - 0.125);
  }
  std::vector<cv::Point2d> expected;
  cv::undistortPoints(pixels, expected, cv::Matx33d(fu, 0, u0, 0, fv, v0, 0, 0, 1), k,
                      cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT, 7, 0));
  int compared = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    Eigen::Vector3d ray;
    ASSERT_TRUE(model->PixelToRay(Eigen::Vector2d(pixels[i].x, pixels[i].y), &ray));
    // OpenCV gives up where the radial factor turns negative; elsewhere the schemes are one.
    bool radial_positive = true;
    // Replays the fixed-point inversion only to learn whether the radial factor stays positive.
    // For the pixel (0.25, -0.125) the start is about (-0.776, -0.596), so r2 is 0.958 and the
    // first factor about 0.792.
    double x = (pixels[i].x - u0) / fu, y = (pixels[i].y - v0) / fv;
    const double x0 = x, y0 = y;
    for (int it = 0; it < 7 && radial_positive; ++it) {
      const double r2 = x * x + y * y;
      const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
      radial_positive = radial > 0;
      // The new x waits in a temporary because the y update must still use the old one. If the
      // factor was not positive, these quotients are meaningless, but the loop then ends and the
      // pixel is skipped.
      const double x_next = (x0 - (2 * k[2] * x * y + k[3] * (r2 + 2 * x * x))) / radial;
      y = (y0 - (k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y)) / radial;
      x = x_next;
    }
    if (!radial_positive) continue;
    ++compared;
    // Dividing by the third component makes the comparison independent of the ray's length.
    EXPECT_NEAR(ray(0) / ray(2), expected[i].x, 1e-12) << pixels[i];
    EXPECT_NEAR(ray(1) / ray(2), expected[i].y, 1e-12) << pixels[i];
  }
  // Guards against a vacuous pass: at least 111 of the 221 pixels must really have been compared.
  EXPECT_GT(compared, static_cast<int>(pixels.size()) / 2);
}

TEST(CameraModelsVersusOpenCV, FieldOfViewIsTheEquidistantFisheyeOnScaledPoints) {
  const cv::Vec4d D(0, 0, 0, 0);
  for (const double w : {0.5, 0.92, 1.3}) {
    SCOPED_TRACE(w);
    const auto model = Build("calibu_fu_fv_u0_v0_w", {w});
    // The model's radius is f * atan(A * r) / w. Scaling the points puts A inside the arctangent
    // and the matrix below supplies 1 / w. For w = 0.5, A is about 0.5107 and the horizontal focal
    // length becomes 820.
    const double A = 2 * std::tan(w / 2);
    const cv::Matx33d K(fu / w, 0, u0, 0, fv / w, v0, 0, 0, 1);
    std::vector<Eigen::Vector3d> points;
    for (const auto& p : GridPoints()) {
      // Off the model's series branch near the centre.
      if ((p.head<2>() / p(2)).squaredNorm() >= 1e-5) points.push_back(p);
    }
    std::vector<cv::Point2d> expected;
    cv::fisheye::projectPoints(ToCv(points, A), expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                               K, D);
    std::vector<cv::Point2d> pixels;
    for (size_t i = 0; i < points.size(); ++i) {
      Eigen::Vector2d pixel;
      ASSERT_TRUE(model->PointToPixel(points[i], &pixel));
      EXPECT_NEAR(pixel(0), expected[i].x, 1e-9) << points[i].transpose();
      EXPECT_NEAR(pixel(1), expected[i].y, 1e-9) << points[i].transpose();
      // Pixels from the model, not from OpenCV, go into both inversions, so they start from
      // identical input.
      pixels.emplace_back(pixel(0), pixel(1));
    }
    std::vector<cv::Point2d> undistorted;
    cv::fisheye::undistortPoints(pixels, undistorted, K, D);
    for (size_t i = 0; i < pixels.size(); ++i) {
      Eigen::Vector3d ray;
      ASSERT_TRUE(model->PixelToRay(Eigen::Vector2d(pixels[i].x, pixels[i].y), &ray));
      // The fisheye inverse returns the slope of the scaled point, so A is divided out before
      // comparing with the ray.
      EXPECT_NEAR(ray(0) / ray(2), undistorted[i].x / A, 1e-12) << pixels[i];
      EXPECT_NEAR(ray(1) / ray(2), undistorted[i].y / A, 1e-12) << pixels[i];
    }
  }
}

}  // namespace
}  // namespace camera_models
