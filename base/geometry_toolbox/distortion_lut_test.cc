#include "base/geometry_toolbox/distortion_lut.h"

#include <cmath>

#include "base/geometry_toolbox/projection_toolbox.h"
#include "gtest/gtest.h"
#include "testing/finite_difference.h"

namespace geometry_toolbox {
namespace {

using projection_toolbox::NoOutput;

Eigen::VectorXd Fov() {
  Eigen::VectorXd k(5);
  k << 255.0, 256.0, 319.5, 239.5, 0.92;
  return k;
}

Eigen::VectorXd Poly() {
  Eigen::VectorXd k(7);
  k << 500.0, 498.0, 320.0, 240.0, -0.28, 0.07, -0.005;
  return k;
}

Eigen::Vector2d ExactFov(const Eigen::Vector2d& m) {
  return projection_toolbox::DistortFisheye<double>(m, Eigen::Matrix<double, 5, 1>(Fov()),
                                                    NoOutput<double, 2, 2>(), NoOutput<double, 2, 5>());
}

TEST(DistortionLUT, FieldOfViewTableFollowsTheModel) {
  const auto lut = MakeDistortionLUT(Fov());
  const double t = std::tan(0.46);
  Eigen::Vector2d pixel;
  Eigen::Matrix2d J;
  ASSERT_TRUE(lut->Distort(Eigen::Vector2d(0, 0), &pixel, &J));
  EXPECT_EQ(pixel, Eigen::Vector2d(319.5, 239.5));
  EXPECT_NEAR(J(0, 0), 255.0 * 2 * t / 0.92, 1e-9);
  EXPECT_NEAR(J(1, 1), 256.0 * 2 * t / 0.92, 1e-9);
  EXPECT_EQ(J(0, 1), 0.0);
  // Inside the table: within float rounding and interpolation of the exact model; the Jacobian
  // close to the finite differences of the table itself.
  for (const Eigen::Vector2d m : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(1.1, 0.9),
                                  Eigen::Vector2d(-2.0, 1.5), Eigen::Vector2d(1e-3, 1e-3)}) {
    ASSERT_TRUE(lut->Distort(m, &pixel, &J));
    EXPECT_LT((pixel - ExactFov(m)).norm(), 1e-3) << m.transpose();
    const Eigen::MatrixXd numeric = testing_numerics::CentralDifferenceJacobian(
        [&](const Eigen::VectorXd& p) -> Eigen::VectorXd {
          Eigen::Vector2d out;
          lut->Distort(p, &out);
          return out;
        },
        m, 1e-4);
    EXPECT_TRUE(testing_numerics::JacobianNear(J, numeric, 1e-3)) << J << "\n" << numeric;
  }
  // Beyond the table the exact model answers.
  const Eigen::Vector2d far(3.0, 1.3);
  ASSERT_TRUE(lut->Distort(far, &pixel));
  EXPECT_EQ(pixel, ExactFov(far));
  // So does a point that is not a number, instead of indexing the table with it.
  ASSERT_TRUE(lut->Distort(Eigen::Vector2d(NAN, 0.5), &pixel, &J));
  EXPECT_TRUE(std::isnan(pixel(0)));
}

TEST(DistortionLUT, PolynomialIsTheExactModel) {
  const auto lut = MakeDistortionLUT(Poly());
  const Eigen::Vector2d m(0.4, -0.3);
  Eigen::Vector2d pixel;
  Eigen::Matrix2d J;
  ASSERT_TRUE(lut->Distort(m, &pixel, &J));
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_exact;
  EXPECT_EQ(pixel, projection_toolbox::DistortPoly3<double>(
                       m, Eigen::Matrix<double, 7, 1>(Poly()), J_exact, NoOutput<double, 2, 7>()));
  EXPECT_EQ(J, Eigen::Matrix2d(J_exact));
}

TEST(UndistortionLUT, RoundTripsAndRange) {
  for (const Eigen::VectorXd& k : {Fov(), Poly()}) {
    const auto undistort = MakeUndistortionLUT(k);
    Eigen::Vector2d m;
    ASSERT_TRUE(undistort->Undistort(Eigen::Vector2d(k(2), k(3)), &m));
    EXPECT_EQ(m, Eigen::Vector2d(0, 0));
    for (const Eigen::Vector2d point : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.6, 0.45),
                                        Eigen::Vector2d(0.05, 0.02)}) {
      const Eigen::Vector2d pixel = projection_toolbox::DistortNormalizedPoint(point, k);
      ASSERT_TRUE(undistort->Undistort(pixel, &m)) << k.size();
      EXPECT_LT((m - point).norm(), 2e-5 * (1 + point.norm())) << k.size() << " " << point.transpose();
    }
  }
}

TEST(UndistortionLUT, BeyondTheLargestRadiusLeavesTheOutputAlone) {
  const double w = 0.92;
  const double r_max = 1.5533430342749535 / w;
  const auto fov = MakeUndistortionLUT(Fov());
  Eigen::Vector2d m(7, 7);
  EXPECT_FALSE(fov->Undistort(Eigen::Vector2d(319.5 + 255.0 * r_max, 239.5), &m));
  EXPECT_FALSE(fov->Undistort(Eigen::Vector2d(319.5 + 255.0 * r_max * 1.5, 239.5), &m));
  EXPECT_FALSE(fov->Undistort(Eigen::Vector2d(NAN, 0.0), &m));
  EXPECT_EQ(m, Eigen::Vector2d(7, 7));
  EXPECT_TRUE(fov->Undistort(Eigen::Vector2d(319.5 + 255.0 * r_max * 0.9999, 239.5), &m));
  const auto poly = MakeUndistortionLUT(Poly());
  m << 7, 7;
  EXPECT_FALSE(poly->Undistort(Eigen::Vector2d(320.0 + 500.0 * 1.7320508075688767, 240.0), &m));
  EXPECT_EQ(m, Eigen::Vector2d(7, 7));
}

TEST(UndistortionLUT, FlatPolynomialIsTheIdentityAndFirstFieldOfViewCellStartsAtZero) {
  Eigen::VectorXd k(7);
  k << 400, 400, 320, 240, 0, 0, 0;
  const auto flat = MakeUndistortionLUT(k);
  Eigen::Vector2d m;
  ASSERT_TRUE(flat->Undistort(Eigen::Vector2d(520, 140), &m));
  EXPECT_EQ(m, Eigen::Vector2d(0.5, -0.25));
  // Half way into the first cell the factor is half of entry 1, interpolated from 0.
  const double w = 0.92, r_max = 1.5533430342749535 / w;
  const double r1 = r_max / 2000;
  const double entry1 = static_cast<float>(std::tan(w * r1) / (2 * r1 * std::tan(w / 2)));
  const auto fov = MakeUndistortionLUT(Fov());
  ASSERT_TRUE(fov->Undistort(Eigen::Vector2d(319.5 + 255.0 * r1 / 2, 239.5), &m));
  EXPECT_NEAR(m(0), r1 / 2 * entry1 / 2, 1e-12);
}

using DistortionLUTDeathTest = ::testing::Test;

TEST(DistortionLUTDeathTest, FatalChecks) {
  const Eigen::VectorXd six = Eigen::VectorXd::Ones(6);
  EXPECT_DEATH(MakeDistortionLUT(six), "Got Unknown distortion vector with size: 6");
  EXPECT_DEATH(MakeUndistortionLUT(six), "Got Unknown distortion vector with size: 6");
  Eigen::VectorXd bad = Fov();
  bad(0) = 0.0;
  EXPECT_DEATH(MakeDistortionLUT(bad), "Check failed: fx_ > 0.0");
  EXPECT_DEATH(MakeUndistortionLUT(bad), "Check failed: fx_ > 0.0");
  Eigen::VectorXd bad_poly = Poly();
  bad_poly(1) = -1.0;
  EXPECT_DEATH(MakeUndistortionLUT(bad_poly), "Check failed: intrinsics\\[1\\] > 0.0");
  EXPECT_DEATH(MakeUndistortionLUT(Fov())->Undistort(Eigen::Vector2d(1, 1), nullptr),
               "'undistorted_point' Must be non NULL");
  EXPECT_DEATH(MakeDistortionLUT(Fov())->Distort(Eigen::Vector2d(1, 1), nullptr),
               "'distorted_point' Must be non NULL");
}

}  // namespace
}  // namespace geometry_toolbox
