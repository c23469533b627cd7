/*
 * Checks undistortion followed by rolling shutter compensation, first on single keypoints and then
 * on a simulated turning camera. The first test uses stub tables with known rejection borders, so
 * each row weight and each way of becoming invalid can be provoked by one chosen pixel. The second
 * renders points at their own row's time, runs the real tables and compares the result with the
 * projection at the middle row.
 */
#include "perception/image_processing/feature_processing/rolling_shutter_compensation.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"

namespace feature_processing {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kF = 450.0;

// Focal length and centre match the numbers the tests use when projecting by hand, so table output
// and hand-computed pixels can be compared directly.
Eigen::VectorXd PinholeIntrinsics() {
  Eigen::VectorXd intrinsics(7);
  intrinsics << kF, kF, 320.0, 240.0, 0.0, 0.0, 0.0;
  return intrinsics;
}

// JPL quaternion whose matrix is exp(-[angle * axis]x), i.e. R(q) = AngleAxis(angle, axis)^T.
Eigen::Vector4d Jpl(double angle, const Eigen::Vector3d& axis) {
  return geometry_toolbox::RotationMatrixToQuaternion(
      Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix().transpose());
}

// Rejects pixels left of column 10; everything else as a pinhole.
class PartialUndistortion : public geometry_toolbox::UndistortionLUTBase {
 public:
  bool Undistort(const Eigen::Vector2d& pixel, Eigen::Vector2d* point) const override {
    if (pixel.x() < 10.0) return false;
    *point = Eigen::Vector2d((pixel.x() - 320.0) / kF, (pixel.y() - 240.0) / kF);
    return true;
  }
};

// Rejects points right of x = 0.5; everything else as a pinhole.
class PartialDistortion : public geometry_toolbox::DistortionLUTBase {
 public:
  bool Distort(const Eigen::Vector2d& point, Eigen::Vector2d* pixel) const override {
    // The compensation calls this two-argument form; the other overload ignores its third
    // argument, so nullptr is fine here.
    return Distort(point, pixel, nullptr);
  }
  bool Distort(const Eigen::Vector2d& point, Eigen::Vector2d* pixel,
               Eigen::Matrix2d*) const override {
    if (point.x() > 0.5) return false;
    *pixel = Eigen::Vector2d(kF * point.x() + 320.0, kF * point.y() + 240.0);
    return true;
  }
};

// Applies the whole rotation with no interpolation, so it is a valid reference only for row 0 and
// row 480, where the weight is 1.
Eigen::Vector2d Rotated(const Eigen::Matrix3d& R, const Eigen::Vector2d& point) {
  const Eigen::Vector3d ray = R * point.homogeneous();
  return ray.head<2>() / ray.z();
}

TEST(RollingShutterCompensationTest, RowsWeightTheRotationsAndRejectionsInvalidate) {
  const Eigen::Vector4d q_first = Jpl(0.02, Eigen::Vector3d(0.2, 1.0, 0.1));
  const Eigen::Vector4d q_last = Jpl(0.03, Eigen::Vector3d(1.0, -0.3, 0.2));
  const Eigen::Vector4d identity(0, 0, 0, 1);
  const Eigen::Matrix3d R_first = geometry_toolbox::QuaternionToRotationMatrix(q_first);
  const Eigen::Matrix3d R_last =
      geometry_toolbox::QuaternionToRotationMatrix(geometry_toolbox::QuaternionInverse(q_last));
  enum Expect { kRotFirst, kRotLast, kUnchanged, kInvalidUncompensated, kInvalidKeepsPixel };
  // Pixels are chosen by the weight they produce: row 240 gives 1 - 480/480 = 0, so the point
  // stays put even with real rotations. Column 5 is below the undistortion border of 10. Column
  // 620 undistorts to x = 300/450 = 0.667, which the small rotation leaves above the distortion
  // border of 0.5.
  struct Case {
    const char* name;
    Eigen::Vector2d pixel;
    bool rotations;
    Expect expect;
  } cases[] = {
      {"row 0 fully by R_first", {300.0, 0.0}, true, kRotFirst},
      {"middle row unchanged", {100.0, kHeight / 2.0}, true, kUnchanged},
      {"last row fully by R_last", {400.0, kHeight}, true, kRotLast},
      {"identity rotations, upper", {200.0, 37.0}, false, kUnchanged},
      {"identity rotations, lower", {500.0, 401.0}, false, kUnchanged},
      {"rejected by undistortion", {5.0, 0.0}, true, kInvalidUncompensated},
      {"compensated outside distortion", {620.0, 0.0}, true, kInvalidKeepsPixel},
  };
  const PartialUndistortion undistortion;
  const PartialDistortion distortion;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_data::FeatureMeasurements features;
    // Assigning a 2-vector resizes the matrix to a single column, that is, one keypoint.
    features.measurements = c.pixel;
    engine_data::UndistortedFeatureMeasurements undistorted;
    UndistortMeasurements(features, undistortion, &undistorted);
    const bool undistortable = c.expect != kInvalidUncompensated;
    ASSERT_EQ(undistorted.valid_undistorted_measurements[0], undistortable ? 1 : 0);
    const Eigen::Vector2d point = undistorted.undistorted_measurements.col(0);

    Eigen::Matrix2Xd pixels_out, points_out;
    CompensateRollingShutter(kHeight, c.rotations ? q_first : identity,
                             c.rotations ? q_last : identity, features.measurements,
                             undistorted.undistorted_measurements, distortion,
                             &undistorted.valid_undistorted_measurements, &pixels_out, &points_out);
    ASSERT_EQ(pixels_out.cols(), 1);
    switch (c.expect) {
      case kRotFirst:
      case kRotLast:
      case kUnchanged: {
        const Eigen::Vector2d expected = c.expect == kRotFirst  ? Rotated(R_first, point)
                                         : c.expect == kRotLast ? Rotated(R_last, point)
                                                                : point;
        EXPECT_TRUE(points_out.col(0).isApprox(expected, 1e-12)) << points_out.col(0).transpose();
        EXPECT_TRUE(pixels_out.col(0).isApprox(
            Eigen::Vector2d(kF * expected.x() + 320.0, kF * expected.y() + 240.0), 1e-12));
        EXPECT_EQ(undistorted.valid_undistorted_measurements[0], 1);
        break;
      }
      case kInvalidUncompensated:
        EXPECT_EQ(undistorted.valid_undistorted_measurements[0], 0);
        // The skipped column still holds the zeros written when the outputs were sized.
        EXPECT_EQ(points_out.col(0), Eigen::Vector2d::Zero());
        break;
      case kInvalidKeepsPixel:
        // The compensated point is written before the distortion table is asked, so it is present
        // even though the keypoint ends up invalid; a zero column would fail here.
        EXPECT_GT(points_out(0, 0), 0.5);
        EXPECT_EQ(pixels_out.col(0), c.pixel);
        EXPECT_EQ(undistorted.valid_undistorted_measurements[0], 0);
        break;
    }
  }
}

// A camera turning at 1 rad/s with a 30 ms readout, each point seen at its own row's time.
TEST(RollingShutterCompensationTest, MatchesTheMiddleRowProjection) {
  const double kReadout = 0.03;
  const Eigen::Vector3d omega = Eigen::Vector3d(0.3, 0.9, 0.3).normalized();  // 1 rad/s
  // Camera orientation at time t (relative to the middle row's time 0): C_t_R_C_0.
  auto C_t_R_C_0 = [&](double t) -> Eigen::Matrix3d {
    return Eigen::AngleAxisd(t, omega).toRotationMatrix().transpose();
  };
  // Row 0 maps to -0.015 s, row 240 to 0 and row 480 to +0.015 s, so the middle row defines the
  // reference pose.
  auto row_time = [&](double row) { return (row / kHeight - 0.5) * kReadout; };
  // The lambda gives middle-to-first, and the transpose turns it into the first-to-middle rotation
  // the function expects. The last-row quaternion below is middle-to-last already and is passed
  // without a transpose.
  const Eigen::Vector4d C_mid_q_C_first =
      geometry_toolbox::RotationMatrixToQuaternion(C_t_R_C_0(row_time(0)).transpose());
  const Eigen::Vector4d C_last_q_C_mid =
      geometry_toolbox::RotationMatrixToQuaternion(C_t_R_C_0(row_time(kHeight)));

  // The fixed seed repeats the same points on each run. The ranges keep middle-row pixels within
  // columns 50 to 590 and rows 37.5 to 442.5, leaving room for the shift of a few pixels. The
  // factor 3 is depth, which cancels because the camera only rotates.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.6, 0.6), v(-0.45, 0.45);
  const int n = 200;
  Eigen::Matrix2Xd pixels(2, n), expected(2, n);
  for (int k = 0; k < n; ++k) {
    const Eigen::Vector3d X = Eigen::Vector3d(u(rng), v(rng), 1.0) * 3.0;
    const Eigen::Vector2d mid = (X.head<2>() / X.z()) * kF + Eigen::Vector2d(320, 240);
    expected.col(k) = mid;
    Eigen::Vector2d pixel = mid;
    // Fixed-point iteration: the row sets the time, the time sets the pose and the pose sets the
    // row. It converges quickly, since an error of one row changes the time by 0.03/480 = 62.5
    // microseconds, which moves the projection by only a few hundredths of a pixel.
    for (int iteration = 0; iteration < 20; ++iteration) {  // the row depends on the time
      const Eigen::Vector3d Xc = C_t_R_C_0(row_time(pixel.y())) * X;
      pixel = (Xc.head<2>() / Xc.z()) * kF + Eigen::Vector2d(320, 240);
    }
    pixels.col(k) = pixel;
  }
  engine_data::FeatureMeasurements features;
  features.measurements = pixels;
  engine_data::UndistortedFeatureMeasurements undistorted;
  UndistortMeasurements(features, *geometry_toolbox::MakeUndistortionLUT(PinholeIntrinsics()),
                        &undistorted);
  CompensateRollingShutter(kHeight, C_mid_q_C_first, C_last_q_C_mid, features.measurements,
                           undistorted.undistorted_measurements,
                           *geometry_toolbox::MakeDistortionLUT(PinholeIntrinsics()),
                           &undistorted.valid_undistorted_measurements,
                           &features.previous_measurements,
                           &undistorted.previous_undistorted_measurements);
  // Both figures are the largest pixel error over all points. The first guards against a motion
  // too weak to prove anything; the second leaves room for the linear blend, which only
  // approximates the true rotation at a row.
  double worst_before = 0.0, worst = 0.0;
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(undistorted.valid_undistorted_measurements[k], 1);
    worst_before = std::max(worst_before, (pixels.col(k) - expected.col(k)).norm());
    worst = std::max(worst, (features.previous_measurements.col(k) - expected.col(k)).norm());
  }
  EXPECT_GT(worst_before, 1.0);  // the effect is real
  EXPECT_LT(worst, 0.05);
}

}  // namespace
}  // namespace feature_processing
