/*
 * Checks CameraCalibration in both directions, pixel to undistorted point and undistorted to
 * distorted point, for the field-of-view model (with tables and by direct formula) and the radial
 * polynomial. Small builders supply the intrinsics from one shared set of pinhole values, and
 * results are held against closed forms, a model from CameraModelFactory and each other. Further
 * tests pin the radius where undistortion starts to fail, the identities without distortion, and
 * what happens on a wrong number of intrinsics.
 */
#include "platform/quarlo_oem/cpu_feature_detector/camera_calibration.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace cpu_lift {
namespace {

// kFx serves as both fx and fy, so one normalised unit is 300 pixels in either axis.
constexpr float kFx = 300.0f, kCx = 320.0f, kCy = 240.0f, kW = 0.9f;

std::vector<float> Fov(float w) { return {kFx, kFx, kCx, kCy, 640, 480, w}; }
std::vector<float> Poly(float k1, float k2, float k3) {
  return {kFx, kFx, kCx, kCy, 640, 480, k1, k2, k3};
}
// Lies on the row through the principal point, so the normalised point is (r, 0) and x() alone
// carries the radius: r = 0.5 gives pixel (470, 240).
Eigen::Vector2f PixelAtRadius(float r) { return {kCx + kFx * r, kCy}; }

TEST(CameraCalibrationTest, DomainsAndLimits) {
  // Radius at which w * r reaches FovUndistortionTable::kMaxAngle, about 1.7259 for w = 0.9.
  const float r_max = 1.553343f / kW;
  struct Case {
    std::string name;
    std::vector<float> intrinsics;
    bool is_fov, use_tables;
    float radius;
    bool undistorts;
  };
  // The table cases sit a tenth of a step either side of step 1999 of 2000, so the table must give
  // up one step short of r_max. The direct formula is probed at the angle itself: 1.5533 passes
  // and 1.5534 fails around 1.553343.
  const std::vector<Case> cases = {
      {"fov tables centre", Fov(kW), true, true, 0.0f, true},
      {"fov direct centre", Fov(kW), true, false, 0.0f, true},
      {"poly centre", Poly(-0.2f, 0.05f, 0.01f), false, true, 0.0f, true},
      {"fov tables inside", Fov(kW), true, true, r_max * 1998.9f / 2000.0f, true},
      {"fov tables beyond", Fov(kW), true, true, r_max * 1999.1f / 2000.0f, false},
      {"fov direct inside", Fov(kW), true, false, 1.5533f / kW, true},
      {"fov direct beyond", Fov(kW), true, false, 1.5534f / kW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraCalibration calib(c.intrinsics, c.is_fov, c.use_tables);
    ASSERT_TRUE(calib.valid);
    // Starts away from zero so that the centre cases prove the output was written.
    Eigen::Vector2f u(9, 9);
    EXPECT_EQ(calib.UndistortPixel(PixelAtRadius(c.radius), &u), c.undistorts);
    if (c.radius == 0.0f) {
      EXPECT_EQ(u, Eigen::Vector2f(0, 0));
    }
  }
}

TEST(CameraCalibrationTest, FourPixelsAtOnceGiveEachOnesBits) {
  // Pixels from the centre to the corners and past the FOV tables' limit, where undistortion
  // fails; a strong polynomial, whose iterations differ most.
  const Eigen::Vector2f pixels[8] = {{kCx, kCy},       {0.5f, 0.5f},      {639.5f, 479.5f},
                                     {101.25f, 377.75f}, {kCx + 1e-3f, kCy}, {2000.0f, -900.0f},
                                     {kCx, 0.0f},       {633.0f, 17.0f}};
  // Bound by reference because the unique_ptr members make a calibration non-copyable.
  for (const auto& [name, calib] :
       {std::pair{"poly", CameraCalibration(Poly(-0.35f, 0.12f, -0.02f), false, true)},
        std::pair{"fov tables", CameraCalibration(Fov(kW), true, true)},
        std::pair{"fov direct", CameraCalibration(Fov(kW), true, false)}}) {
    SCOPED_TRACE(name);
    for (int first : {0, 4}) {
      Eigen::Vector2f out[4];
      bool ok[4];
      calib.UndistortPixels(&pixels[first], out, ok);
      for (int i = 0; i < 4; ++i) {
        Eigen::Vector2f u(9, 9);
        const bool one = calib.UndistortPixel(pixels[first + i], &u);
        EXPECT_EQ(ok[i], one) << first + i;
        // Output is compared only where the single call succeeded; memcmp then demands equal bits
        // and would tell -0 from 0, which == would not.
        if (one) {
          EXPECT_EQ(std::memcmp(out[i].data(), u.data(), sizeof(float) * 2), 0) << first + i;
        }
      }
    }
  }
}

TEST(CameraCalibrationTest, FovTablesMatchClosedFormAndCameraModel) {
  CameraCalibration tables(Fov(kW), true, true);
  CameraCalibration direct(Fov(kW), true, false);
  Eigen::VectorXd params(5);
  params << kFx, kFx, kCx, kCy, kW;
  auto model = camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_w", params, 640, 480);
  ASSERT_NE(model, nullptr);
  const double t = std::tan(kW / 2.0);
  // w * rd stays below 0.9 * 1.6 = 1.44, inside the 1.553343 limit, so each undistortion here must
  // succeed.
  for (double rd = 0.01; rd < 1.6; rd += 0.0137) {
    // Undistortion: closed form tan(w rd) / (2 t) and the model's ray.
    const double ru = std::tan(kW * rd) / (2.0 * t);
    Eigen::Vector2f u_tab, u_dir;
    ASSERT_TRUE(tables.UndistortPixel(PixelAtRadius(static_cast<float>(rd)), &u_tab));
    ASSERT_TRUE(direct.UndistortPixel(PixelAtRadius(static_cast<float>(rd)), &u_dir));
    // The table result gets a looser relative bound than the direct one, 2e-4 against 1e-5; the
    // constant terms keep both bounds usable near radius 0.
    EXPECT_NEAR(u_tab.x(), ru, 2e-4 * ru + 1e-5) << rd;
    EXPECT_NEAR(u_dir.x(), ru, 1e-5 * ru + 1e-6) << rd;
    Eigen::Vector3d ray;
    ASSERT_TRUE(model->PixelToRay(PixelAtRadius(static_cast<float>(rd)).cast<double>(), &ray));
    EXPECT_NEAR(u_tab.x(), ray.x() / ray.z(), 2e-4 * ru + 1e-5) << rd;
  }
  // Runs slightly past the distortion table's span of 3.25, so the last three radii, from about
  // 3.254, also test the handover to the direct factor.
  for (double ru = 0.005; ru < 3.3; ru += 0.0171) {
    // Inverse of the closed form above: ru = 1 gives atan(0.966) / 0.9, about 0.8535.
    const double rd = std::atan(2.0 * ru * t) / kW;
    Eigen::Vector2f d_tab, d_dir;
    tables.DistortPoint(Eigen::Vector2f(static_cast<float>(ru), 0), &d_tab);
    direct.DistortPoint(Eigen::Vector2f(static_cast<float>(ru), 0), &d_dir);
    EXPECT_NEAR(d_tab.x(), rd, 1e-5 + 1e-5 * rd) << ru;
    EXPECT_NEAR(d_dir.x(), rd, 1e-6 + 1e-6 * rd) << ru;
    Eigen::Vector2d pixel;
    ASSERT_TRUE(model->PointToPixel(Eigen::Vector3d(ru, 0, 1), &pixel));
    // At 300 pixels per unit, 5e-3 pixels is about 1.7e-5 in normalised units.
    EXPECT_NEAR(kFx * d_tab.x() + kCx, pixel.x(), 5e-3) << ru;
  }
}

TEST(CameraCalibrationTest, RadiusBeyondTheTableUsesTheDirectFactor) {
  CameraCalibration tables(Fov(kW), true, true);
  const float t = static_cast<float>(std::tan(kW / 2.0));
  Eigen::Vector2f d;
  ASSERT_TRUE(tables.DistortPoint(Eigen::Vector2f(4.0f, 0.0f), &d));
  // Radius 4 scales to about 3692, over the lookup limit of 2998. The expectation forms the factor
  // first and then multiplies by the radius, in float throughout, since exact equality depends on
  // that order of rounding.
  EXPECT_EQ(d.x(), 4.0f * (std::atan(2.0f * 4.0f * t) / (4.0f * kW)));
  const FovDistortionTable* table = nullptr;
  float scale = 0, limit = 0;
  ASSERT_TRUE(tables.GetFovDistortionTable(&table, &scale, &limit));
  EXPECT_FLOAT_EQ(scale, 923.0769f);
  EXPECT_EQ(limit, 2998.0f);
  float k[3];
  EXPECT_FALSE(tables.GetPolynomialCoefficients(k));
}

TEST(CameraCalibrationTest, IdentitiesWithoutDistortion) {
  struct Case {
    std::string name;
    std::vector<float> intrinsics;
    bool is_fov, use_tables;
  };
  // Zero polynomial coefficients, and the field-of-view model's pinhole limit w = 0.
  const std::vector<Case> cases = {{"poly zero", Poly(0, 0, 0), false, true},
                                   {"fov w=0 tables", Fov(0.0f), true, true},
                                   {"fov w=0 direct", Fov(0.0f), true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraCalibration calib(c.intrinsics, c.is_fov, c.use_tables);
    ASSERT_TRUE(calib.valid);
    // The radii range from 0.001 to 5, the last being beyond the distortion table's span.
    for (const Eigen::Vector2f& m : {Eigen::Vector2f(0.3f, -0.2f), Eigen::Vector2f(2.5f, 1.0f),
                                    Eigen::Vector2f(0.001f, 0.0f), Eigen::Vector2f(5.0f, 0.0f)}) {
      Eigen::Vector2f d, u;
      ASSERT_TRUE(calib.DistortPoint(m, &d));
      // At w = 0 the plain formula atan(2 r tan(w / 2)) / (r w) is 0 / 0, so a NaN here would mean
      // the limit is not handled.
      EXPECT_TRUE(std::isfinite(d.x()));
      EXPECT_NEAR((d - m).norm(), 0.0f, 1e-6f * m.norm());
      ASSERT_TRUE(calib.UndistortPixel(Eigen::Vector2f(kCx + kFx * m.x(), kCy + kFx * m.y()), &u));
      EXPECT_NEAR((u - m).norm(), 0.0f, 1e-5f * m.norm() + 1e-7f);  // pixel rounding
    }
  }
}

TEST(CameraCalibrationTest, TooFewIntrinsicsLeaveItNotValid) {
  // Capture has to begin before construction, because the constructor itself writes the message.
  testing::internal::CaptureStderr();
  CameraCalibration calib({}, true, true);
  EXPECT_FALSE(calib.valid);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No intrinsics have been passed to CameraCalibration in cpu_lift_descriptor. LuT will "
            "not be computed.\n");
}

// EXPECT_EXIT constructs the object in a child process and matches its stderr, so the test run
// survives the exit. The suffix DeathTest makes googletest run this suite ahead of the ordinary
// ones.
TEST(CameraCalibrationDeathTest, WrongEntryCountEndsTheProcess) {
  std::vector<float> eight = Fov(kW);
  eight.push_back(0.0f);
  EXPECT_EXIT(CameraCalibration(eight, true, true), testing::ExitedWithCode(1),
              "cpu_lift_descriptor\\. expected=7 actual=8\n$");
  // Seven entries are right for the field-of-view model but not for the polynomial, which shows
  // that the expected count follows is_fov.
  EXPECT_EXIT(CameraCalibration(Fov(kW), false, true), testing::ExitedWithCode(1),
              "expected=9 actual=7");
}

}  // namespace
}  // namespace cpu_lift
