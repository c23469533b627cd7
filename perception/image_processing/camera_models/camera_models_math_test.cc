// The mathematics of the six models: Jacobians against central differences, known values, the
// radius limits and the Halley inversion.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/image_processing/camera_models/fov_models.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/image_processing/camera_models/pixel_to_ray_inversion.h"
#include "perception/image_processing/camera_models/polynomial_models.h"
#include "perception/image_processing/camera_models/testing/test_models.h"
#include "testing/finite_difference.h"

namespace camera_models {
namespace {

using testing_models::Params;
using testing_numerics::CentralDifferenceJacobian;
using testing_numerics::JacobianNear;

// A null model from the factory stops the whole run here, so the tests use the returned model
// without checking it. The caller owns it, and the image is always 640 by 480.
std::unique_ptr<CameraModel<double>> Build(const std::string& type, const Eigen::VectorXd& p) {
  auto model = CameraModelFactory<double>().BuildCameraModel(type, p, 640, 480);
  CHECK(model != nullptr) << type;
  return model;
}

struct JacobianCase {
  const char* what;
  std::string type;
  Eigen::VectorXd params;
  Eigen::Vector3d point;
};

// Both Jacobians of the projection function and the point Jacobian of the model itself, against
// the shared central-difference checker.
TEST(CameraModelJacobians, MatchCentralDifferences) {
  std::vector<JacobianCase> cases;
  // The two points normalise to (0.2, -0.133) and (-0.25, 0.2), so x and y each take both signs
  // and a sign slip in a cross term cannot cancel.
  for (const auto& c : testing_models::AllTestCameras()) {
    cases.push_back({"off axis", c.type, c.params, {0.3, -0.2, 1.5}});
    cases.push_back({"other quadrant", c.type, c.params, {-0.5, 0.4, 2.0}});
  }
  // Either side of the field-of-view series thresholds w^2 = 1e-5 and r^2 = 1e-5.
  for (const char* type : {"calibu_fu_fv_u0_v0_w", "calibu_fu_fv_u0_v0_w_k1"}) {
    // The last character of the type key decides whether a sixth parameter is needed: the key with
    // k1 ends in '1', the other in 'w'.
    const bool k1 = std::string(type).back() == '1';
    auto p = [&](double w) {
      return k1 ? Params({300, 305, 320, 240, w, -0.05}) : Params({300, 305, 320, 240, w});
    };
    // w is about 0.00224 here. A step of 1e-6 in w moves w^2 by only about 4.5e-9, so both
    // differenced values stay in the same branch and the check does not straddle the threshold.
    cases.push_back({"w^2 below 1e-5", type, p(std::sqrt(0.5e-5)), {0.3, -0.2, 1.0}});
    cases.push_back({"w^2 above 1e-5", type, p(std::sqrt(2e-5)), {0.3, -0.2, 1.0}});
    // r^2 = 2 * 0.0015^2 = 4.5e-6, in the branch for the image centre. The next case has 9e-6 +
    // 6.25e-6 = 1.525e-5, just outside it.
    cases.push_back({"r^2 below 1e-5", type, p(0.9), {0.0015, -0.0015, 1.0}});
    cases.push_back({"r^2 above 1e-5", type, p(0.9), {0.003, -0.0025, 1.0}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.what);
    const auto model = Build(c.type, c.params);
    const auto f = model->GetPointToPixelFunc();
    const int n = model->NumParams();
    Eigen::Vector2d pixel;
    // The column count is known only at run time because the models differ in their number of
    // parameters.
    Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor> J_params(2, n);
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J_point;
    ASSERT_TRUE(f(c.params, c.point, pixel, J_params, J_point));

    const Eigen::MatrixXd numeric_params = CentralDifferenceJacobian(
        [&](const Eigen::VectorXd& p) -> Eigen::VectorXd {
          Eigen::Vector2d out;
          // The perturbed p goes into the function itself, so values derived from the parameters,
          // such as A = 2 tan(w / 2), must follow p. If they stayed at the model's own parameters,
          // the w column would disagree with the differences.
          f(p, c.point, out, NoParamsJacobian<double>(), NoPointJacobian<double>());
          return out;
        },
        c.params);
    const Eigen::MatrixXd numeric_point = CentralDifferenceJacobian(
        [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
          Eigen::Vector2d out;
          // The point is differenced through the model's own method, while J_point came from the
          // free function, so this also ties the two entry points together.
          model->PointToPixel(Eigen::Vector3d(x), &out);
          return out;
        },
        c.point);
    // Differences of pixels near 400 in steps of 1e-6 carry about 5e-8 of rounding; the point
    // Jacobian's entries are in the hundreds, so it is held to a tighter relative bound.
    EXPECT_TRUE(JacobianNear(J_params, numeric_params, 1e-7)) << J_params << "\n\n"
                                                              << numeric_params;
    EXPECT_TRUE(JacobianNear(J_point, numeric_point, 1e-8)) << J_point << "\n\n" << numeric_point;

    Eigen::Vector2d model_pixel;
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J_model;
    ASSERT_TRUE(model->PointToPixel(c.point, &model_pixel, J_model));
    // Equality is exact: the method and the function must do the same arithmetic, not merely agree
    // within a tolerance.
    EXPECT_EQ(model_pixel, pixel);
    EXPECT_EQ(J_model, J_point);
  }
}

// A Jacobian view with an outer stride wider than its row is written row by row.
TEST(CameraModelJacobians, WriteIntoStridedViews) {
  const auto model = Build("calibu_fu_fv_u0_v0_k1_k2_k3",
                           Params({500, 490, 320, 240, -0.2, 0.03, -0.004}));
  const auto f = model->GetPointToPixelFunc();
  // The value 99 marks cells that must stay untouched; the last three columns are checked for it
  // below.
  Eigen::Matrix<double, 2, 10, Eigen::RowMajor> storage =
      Eigen::Matrix<double, 2, 10, Eigen::RowMajor>::Constant(99);
  // The view covers columns 0 to 6 of a row of 10. Code that ignored the stride would start the
  // second row at element 7, inside the marked cells of the first row.
  Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>
      view(storage.data(), 2, 7, Eigen::OuterStride<>(10));
  Eigen::Vector2d pixel;
  // The same call into a matrix without gaps gives the reference values for the strided one.
  Eigen::Matrix<double, 2, 7, Eigen::RowMajor> dense;
  const Eigen::Vector3d point(0.3, -0.2, 1.5);
  f(model->params(), point, pixel, view, NoPointJacobian<double>());
  f(model->params(), point, pixel, dense, NoPointJacobian<double>());
  EXPECT_EQ(storage.leftCols<7>(), dense);
  EXPECT_EQ(storage.rightCols<3>(), (Eigen::Matrix<double, 2, 3>::Constant(99)));
}

TEST(PinholeModel, Values) {
  PinholeModel<double> model(640, 480, Params({500, 500, 320, 240}));
  Eigen::Vector2d pixel;
  ASSERT_TRUE(model.PointToPixel(Eigen::Vector3d(0, 0, 1), &pixel));
  EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
  // x / z = 0.5, so the pixel is 320 + 500 * 0.5 = 570.
  ASSERT_TRUE(model.PointToPixel(Eigen::Vector3d(1, 0, 2), &pixel));
  EXPECT_EQ(pixel, Eigen::Vector2d(570, 240));
  pixel << 7, 8;
  // A point behind the camera is refused before the pixel is written, so the 7 and 8 set above
  // must survive.
  EXPECT_FALSE(model.PointToPixel(Eigen::Vector3d(1, 2, -1), &pixel));
  EXPECT_EQ(pixel, Eigen::Vector2d(7, 8));

  Eigen::Vector3d ray;
  ASSERT_TRUE(model.PixelToRay(Eigen::Vector2d(570, 240), &ray));
  // The ray is scaled by fu fv instead of having unit depth: z = 500 * 500 = 250000 and x = (570 -
  // 320) * 500 = 125000. Callers must divide by z before comparing rays.
  EXPECT_EQ(ray, Eigen::Vector3d(125000, 0, 250000));
  ASSERT_TRUE(model.PointToPixel(ray, &pixel));
  EXPECT_EQ(pixel, Eigen::Vector2d(570, 240));
}

TEST(OpenCvxPinholeModel, WithoutDistortionIsThePinholeAndRoundTrips) {
  PinholeModel<double> pinhole(640, 480, Params({500, 490, 320, 240}));
  OpenCvxPinholeModel<double> plain(640, 480, Params({500, 490, 320, 240, 0, 0, 0, 0, 0}));
  const Eigen::Vector3d point(0.3, 0.2, 1.0);
  Eigen::Vector2d a, b;
  ASSERT_TRUE(pinhole.PointToPixel(point, &a));
  ASSERT_TRUE(plain.PointToPixel(point, &b));
  EXPECT_NEAR((a - b).norm(), 0.0, 1e-12);
  Eigen::Vector3d ray;
  plain.PixelToRay(Eigen::Vector2d(420, 338), &ray);
  // Here the depth is exactly 1, unlike the pinhole's scaled ray: (420 - 320) / 500 and (338 -
  // 240) / 490 are both 0.2.
  EXPECT_EQ(ray, Eigen::Vector3d(100.0 / 500.0, 98.0 / 490.0, 1.0));

  OpenCvxPinholeModel<double> distorted(640, 480, Params({500, 490, 320, 240, -0.2, 0, 0, 0, 0}));
  ASSERT_TRUE(distorted.PointToPixel(point, &b));
  // The pixel comes from the projection just above, so the check is a round trip and needs no
  // separately computed pixel.
  distorted.PixelToRay(b, &ray);
  EXPECT_NEAR(ray(0) / ray(2), 0.3, 1e-6);
  EXPECT_NEAR(ray(1) / ray(2), 0.2, 1e-6);
}

TEST(Poly2Model, TurningRadiusLimitsProjectionAndUnprojection) {
  const double fu = 400, u0 = 320;
  // With rd = r (1 - 0.2 r^2) the slope 1 - 0.6 r^2 vanishes at r = sqrt(1 / 0.6) = 1.2909944. The
  // root finder below therefore gets -0.6, three times k1, and returns a radius, not its square.
  Poly2Model<double> model(640, 480, Params({fu, fu, u0, 240, -0.2, 0}));
  EXPECT_NEAR(internal::FindPoly3Root(-0.6, 0.0, 0.0), 1.2909944, 1e-7);

  Eigen::Vector2d pixel;
  // At r = 1.5 the distorted radius is 1.5 * (1 - 0.2 * 2.25) = 0.825. That is less than at the
  // turning radius, so two undistorted radii would share this pixel and the point is refused.
  EXPECT_FALSE(model.PointToPixel(Eigen::Vector3d(1.5, 0, 1), &pixel));
  EXPECT_NEAR(pixel(0), u0 + fu * 0.825, 1e-9) << "the pixel is written beyond r_max";
  EXPECT_TRUE(model.PointToPixel(Eigen::Vector3d(1.29, 0, 1), &pixel));

  // The distorted radius at the turning point: 1.2909944 * (1 - 0.2 / 0.6) = 0.8606630. No point
  // of the model projects farther out on the rising branch, so pixels beyond it have no ray.
  const double rd_max = 0.8606630;
  Eigen::Vector3d ray;
  EXPECT_TRUE(model.PixelToRay(Eigen::Vector2d(u0 + fu * (rd_max - 1e-6), 240), &ray));
  EXPECT_FALSE(model.PixelToRay(Eigen::Vector2d(u0 + fu * (rd_max + 1e-6), 240), &ray));
  ray << 7, 7, 7;
  EXPECT_FALSE(model.PixelToRay(Eigen::Vector2d(u0 + fu * 0.9, 240), &ray));
  EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7)) << "the ray is not written";

  // The inverse of 0.5 solves r - 0.2 r^3 = 0.5: 0.52973 - 0.2 * 0.14865 = 0.5.
  ASSERT_TRUE(model.PixelToRay(Eigen::Vector2d(u0 + fu * 0.5, 240), &ray));
  EXPECT_NEAR(ray(0) / ray(2), 0.52973, 1e-5);
  ASSERT_TRUE(model.PointToPixel(ray, &pixel));
  EXPECT_NEAR((pixel(0) - u0) / fu, 0.5, 1e-6);

  ASSERT_TRUE(model.PixelToRay(Eigen::Vector2d(u0, 240), &ray));
  // At the principal point the distorted radius is 0, and the ray must still be finite and lie
  // exactly on the axis.
  EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
}

TEST(PolynomialModels, WithoutDistortionThereIsNoLimit) {
  Poly3Model<double> model(640, 480, Params({400, 400, 320, 240, 0, 0, 0}));
  Eigen::Vector2d pixel;
  // With all coefficients zero the slope is 1 everywhere, so even a radius of a million is
  // accepted.
  EXPECT_TRUE(model.PointToPixel(Eigen::Vector3d(1e6, 0, 1), &pixel));
  Eigen::Vector3d ray;
  ASSERT_TRUE(model.PixelToRay(Eigen::Vector2d(720, 40), &ray));
  EXPECT_EQ(ray, Eigen::Vector3d(1, -0.5, 1));

  // The old contents show that the finder clears the vector even when it finds nothing. 1 + 0.3 s
  // + 0.2 s^2 + 0.1 s^3 is positive for every s >= 0, so there is no turning radius and the result
  // is NaN.
  std::vector<double> roots = {1, 2};
  EXPECT_TRUE(std::isnan(internal::FindPoly3Root(0.3, 0.2, 0.1, &roots)));
  EXPECT_TRUE(roots.empty());
  // (1 - s)(1 - s/4) = 1 - 1.25 s + 0.25 s^2: both roots, the smaller one returned.
  EXPECT_EQ(internal::FindPoly3Root(-1.25, 0.25, 0.0, &roots), 1.0);
  ASSERT_EQ(roots.size(), 2u);
  // The roots in s = r^2 are 1 and 4, but the list holds radii, 1 and 2. Their sum is checked, so
  // the test does not depend on their order.
  EXPECT_EQ(roots[0] + roots[1], 3.0);
}

TEST(PolynomialModels, Poly3WithoutK3IsPoly2) {
  Poly2Model<double> poly2(640, 480, Params({500, 490, 320, 240, -0.2, 0.03}));
  Poly3Model<double> poly3(640, 480, Params({500, 490, 320, 240, -0.2, 0.03, 0}));
  const auto f2 = poly2.GetPointToPixelFunc();
  const auto f3 = poly3.GetPointToPixelFunc();
  Eigen::Vector2d p2, p3;
  Eigen::Matrix<double, 2, 6, Eigen::RowMajor> J2;
  Eigen::Matrix<double, 2, 7, Eigen::RowMajor> J3;
  const Eigen::Vector3d point(0.4, -0.3, 1.2);
  f2(poly2.params(), point, p2, J2, NoPointJacobian<double>());
  f3(poly3.params(), point, p3, J3, NoPointJacobian<double>());
  EXPECT_EQ(p2, p3);
  // The seventh column, the derivative by k3, is left out: it need not be zero just because k3 is.
  EXPECT_EQ(J2, J3.leftCols<6>());
  Eigen::Vector3d r2, r3;
  // These coefficients set no limit: 1 - 0.6 s + 0.15 s^2 has the discriminant 0.36 - 0.6 < 0, so
  // the slope has no zero and both calls must succeed.
  ASSERT_TRUE(poly2.PixelToRay(Eigen::Vector2d(500, 100), &r2));
  ASSERT_TRUE(poly3.PixelToRay(Eigen::Vector2d(500, 100), &r3));
  EXPECT_EQ(r2, r3);
}

TEST(CalibuFovModel, RoundTripAndItsPinholeLimit) {
  CalibuFovModel<double> model(640, 480, Params({300, 300, 320, 240, 0.9}));
  Eigen::Vector2d pixel;
  ASSERT_TRUE(model.PointToPixel(Eigen::Vector3d(0.5, -0.2, 1), &pixel));
  Eigen::Vector3d ray;
  ASSERT_TRUE(model.PixelToRay(pixel, &ray));
  // The model does not return rays of unit depth, so only the ratios to z can be compared with the
  // point.
  EXPECT_NEAR(ray(0) / ray(2), 0.5, 1e-9);
  EXPECT_NEAR(ray(1) / ray(2), -0.2, 1e-9);
  const double A = 2 * std::tan(0.45);
  ASSERT_TRUE(model.PixelToRay(Eigen::Vector2d(320, 240), &ray));
  // At the centre the depth is the limit of rd / r, which is A / w, about 1.0735 for w = 0.9.
  EXPECT_EQ(ray, Eigen::Vector3d(0, 0, A / 0.9));

  // rd w at pi/2 - 1e-7: at 90 degrees there is no ray.
  const double rd_limit = (M_PI / 2 - 1e-7) / 0.9;
  // rd_limit is about 1.745, which puts this pixel near x = 843, outside the 640-pixel image. Only
  // the angle decides; the image size plays no part in the inversion.
  EXPECT_TRUE(model.PixelToRay(Eigen::Vector2d(320 + 300 * (rd_limit - 1e-6), 240), &ray));
  EXPECT_FALSE(model.PixelToRay(Eigen::Vector2d(320 + 300 * (rd_limit + 1e-6), 240), &ray));

  // w = 0 makes A / w a 0 / 0, so projection and inversion both have to take their small-w branch.
  CalibuFovModel<double> flat(640, 480, Params({300, 300, 320, 240, 0}));
  PinholeModel<double> pinhole(640, 480, Params({300, 300, 320, 240}));
  const Eigen::Vector3d point(0.7, -0.4, 1.3);
  Eigen::Vector2d a, b;
  ASSERT_TRUE(flat.PointToPixel(point, &a));
  ASSERT_TRUE(pinhole.PointToPixel(point, &b));
  EXPECT_NEAR((a - b).norm(), 0.0, 1e-12);
  ASSERT_TRUE(flat.PixelToRay(a, &ray));
  EXPECT_NEAR((ray - point / point(2)).norm(), 0.0, 1e-12);
  EXPECT_EQ(ray(2), 1.0);
  // The centre with w = 0 meets two special cases at once. The test of w must win, or the depth
  // would be the huge finite value stored for A / w.
  ASSERT_TRUE(flat.PixelToRay(Eigen::Vector2d(320, 240), &ray));
  EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
}

TEST(CalibuFovPoly1Model, TurningRadiusAndPlainLimit) {
  CalibuFovPoly1Model<double> model(640, 480, Params({300, 300, 320, 240, 0.9, -0.05}));
  // Both constants are rounded to five decimals, hence the margins of 1e-4 below. For w = 0.9 and
  // k1 = -0.05, s = r^2 is about 2.2846 at the turning point, whose root is 1.5115.
  const double r_max = 1.51150, rd_max = 0.90550;
  Eigen::Vector2d pixel(7, 7);
  EXPECT_TRUE(model.PointToPixel(Eigen::Vector3d(r_max - 1e-4, 0, 1), &pixel));
  EXPECT_FALSE(model.PointToPixel(Eigen::Vector3d(r_max + 1e-4, 0, 1), &pixel));
  EXPECT_GT(pixel(0), 320 + 300 * 0.9) << "the pixel is written beyond r_max";
  Eigen::Vector3d ray;
  EXPECT_TRUE(model.PixelToRay(Eigen::Vector2d(320 + 300 * (rd_max - 1e-4), 240), &ray));
  EXPECT_FALSE(model.PixelToRay(Eigen::Vector2d(320 + 300 * (rd_max + 1e-4), 240), &ray));

  const Eigen::Vector3d point(0.5, -0.2, 1);
  ASSERT_TRUE(model.PointToPixel(point, &pixel));
  ASSERT_TRUE(model.PixelToRay(pixel, &ray));
  EXPECT_NEAR((ray / ray(2) - point).norm(), 0.0, 1e-9);

  // k1 = 0 projects exactly as the plain model, with no turning point.
  CalibuFovPoly1Model<double> no_k1(640, 480, Params({300, 300, 320, 240, 0.9, 0}));
  CalibuFovModel<double> plain(640, 480, Params({300, 300, 320, 240, 0.9}));
  Eigen::Vector2d a, b;
  // This point has a radius of about 3.61, far beyond the 1.5115 of the model above, so it passes
  // only because k1 = 0 leaves no limit.
  ASSERT_TRUE(no_k1.PointToPixel(Eigen::Vector3d(3, 2, 1), &a));
  ASSERT_TRUE(plain.PointToPixel(Eigen::Vector3d(3, 2, 1), &b));
  EXPECT_EQ(a, b);
  Eigen::Vector3d ra, rb;
  ASSERT_TRUE(no_k1.PixelToRay(a, &ra));
  ASSERT_TRUE(plain.PixelToRay(a, &rb));
  // One ray comes from the iteration and the other from the closed form, so they are compared
  // within a tolerance, unlike the pixels.
  EXPECT_NEAR((ra / ra(2) - rb / rb(2)).norm(), 0.0, 1e-9);
}

TEST(FloatModels, AgreeWithDouble) {
  for (const auto& c : testing_models::AllTestCameras()) {
    SCOPED_TRACE(c.type);
    const auto d = Build(c.type, c.params);
    const auto f = d->AsFloat();
    const Eigen::Vector3d point(0.3, -0.2, 1.5);
    Eigen::Vector2d pd;
    Eigen::Vector2f pf;
    ASSERT_TRUE(d->PointToPixel(point, &pd));
    ASSERT_TRUE(f->PointToPixel(point.cast<float>(), &pf));
    // Neighbouring floats between 256 and 512 are about 3e-5 apart, so the bound leaves room for
    // some thirty rounding steps.
    EXPECT_LT((pd - pf.cast<double>()).norm(), 1e-3);
    Eigen::Vector3d rd;
    Eigen::Vector3f rf;
    ASSERT_TRUE(d->PixelToRay(pd, &rd));
    // Each precision inverts its own pixel, so the bound on the rays covers the errors of
    // projection and inversion together.
    ASSERT_TRUE(f->PixelToRay(pf, &rf));
    EXPECT_LT((rd / rd(2) - (rf / rf(2)).cast<double>()).norm(), 1e-5);
  }
}

TEST(HalleyInversion, StepsAndResults) {
  double root = -1;
  // Exact at the start: one evaluation, a zero step.
  EXPECT_TRUE(internal::FindRootHalley(internal::Poly2Inverter<double>{0.7, 0, 0}, 0.7, 1, 1e-6,
                                       &root));
  EXPECT_EQ(root, 0.7);
  EXPECT_TRUE(internal::FindRootHalley(internal::Poly3Inverter<double>{0.0, 0.3, 0.2, 0.1}, 0.0,
                                       1, 1e-6, &root));
  EXPECT_EQ(root, 0.0);
  // With no iterations allowed the search reports failure, yet still hands back the start value as
  // the root.
  EXPECT_FALSE(internal::FindRootHalley(internal::Poly2Inverter<double>{0.5, -0.2, 0}, 0.5, 0,
                                        1e-6, &root));
  EXPECT_EQ(root, 0.5);
  // r (1 - 0.2 r^2) = 0.5 converges on the third step.
  const internal::Poly2Inverter<double> poly2{0.5, -0.2, 0};
  // A Halley step from 0.5 lands near 0.52972 and the next moves about 1e-5, still above the
  // tolerance of 1e-6. The third step is tiny and counts as converged.
  EXPECT_FALSE(internal::FindRootHalley(poly2, 0.5, 2, 1e-6, &root));
  EXPECT_TRUE(internal::FindRootHalley(poly2, 0.5, 3, 1e-6, &root));
  EXPECT_NEAR(root * (1 - 0.2 * root * root), 0.5, 1e-12);
  EXPECT_NEAR(root, 0.52973, 1e-5);
  // Without polynomial terms the field-of-view inverse is the closed form.
  EXPECT_NEAR(internal::InvertFov3<double>(10, 1e-6, 0.8, 0.9, 0, 0, 0),
              std::tan(0.8 * 0.9) / (2 * std::tan(0.45)), 1e-12);
  // A negative iterate comes back as it is; the wrappers take its magnitude.
  EXPECT_TRUE(internal::FindRootHalley(internal::Poly2Inverter<double>{-0.5, -0.2, 0}, -0.5, 10,
                                       1e-6, &root));
  EXPECT_LT(root, 0);
  // The polynomial is odd in r, so a negative radius solves the equation for -0.5. The wrapper
  // returns a radius, which cannot be negative, hence the changed sign.
  EXPECT_EQ(internal::InvertPoly2<double>(10, 1e-6, -0.5, -0.2, 0), -root);
}

TEST(CameraModelDeathTest, NullOutputsAreFatal) {
  Poly3Model<double> poly3(640, 480, Params({500, 490, 320, 240, -0.2, 0.03, 0}));
  CalibuFovModel<double> fov(640, 480, Params({300, 300, 320, 240, 0.9}));
  // The expected text contains the name of the checked argument, so renaming that parameter
  // changes the message and breaks the match.
  EXPECT_DEATH(poly3.PixelToRay(Eigen::Vector2d(1, 1), nullptr), "'ray' Must be non NULL");
  EXPECT_DEATH(fov.PixelToRay(Eigen::Vector2d(1, 1), nullptr), "'ray' Must be non NULL");
  EXPECT_DEATH(poly3.PointToPixel(Eigen::Vector3d(1, 1, 1), nullptr), "'pixel' Must be non NULL");
  // The first two outputs are valid, so that only the null second derivative can end the process.
  double f, df;
  EXPECT_DEATH(internal::Poly2Inverter<double>({1, 0, 0})(0.5, &f, &df, nullptr),
               "'second_derivaive' Must be non NULL");
  EXPECT_DEATH(internal::CalibuFov3Inverter<double>({1, 1, 1, 0, 0, 0})(0.5, &f, &df, nullptr),
               "'second_derivative' Must be non NULL");
}

}  // namespace
}  // namespace camera_models
