/*
 * Checks the table-based lens models against the exact projection functions and against a small
 * independent solver. Distortion tests compare pixels and Jacobians inside and beyond the table;
 * undistortion tests cover round trips, the range limit and the interpolation between entries. For
 * the radial polynomial, RadialLens finds where the distorted radius stops growing and inverts it
 * by bisection; the table must agree up to about that point and report failure past it. Outputs
 * preset to (7, 7) reveal a write on a failed lookup.
 */
#include "base/geometry_toolbox/distortion_lut.h"

#include <algorithm>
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
  for (const Eigen::Vector2d& m : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(1.1, 0.9),
                                  Eigen::Vector2d(-2.0, 1.5), Eigen::Vector2d(1e-3, 1e-3)}) {
    // The radii run from about 0.0014 to 2.5, within the table's last interpolated radius of 2998
    // / 923.08, about 3.248. The smallest has r^2 = 2e-6, below 1e-5, so it takes the branch with
    // the constant Jacobian.
    ASSERT_TRUE(lut->Distort(m, &pixel, &J));
    EXPECT_LT((pixel - ExactFov(m)).norm(), 1e-3) << m.transpose();
    // The step 1e-4 is about a tenth of a table cell (3.25 / 3000), so this measures the local
    // slope of the interpolated table rather than an average over many cells.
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
  // The radius is sqrt(9 + 1.69), about 3.27, past 3.248; Distort then calls the same function
  // with the same intrinsics, so equality can be exact.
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
    for (const Eigen::Vector2d& point : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.6, 0.45),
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
  // This pixel maps to table position 2000, and the lookup requires a position below 2000, so the
  // limit itself is excluded. At 0.9999 of it the position is 1999.8, in the last cell, and the
  // call succeeds.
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
  // Rounded to float as the table entry is; the double value could miss the 1e-12 bound below.
  const double entry1 = static_cast<float>(std::tan(w * r1) / (2 * r1 * std::tan(w / 2)));
  const auto fov = MakeUndistortionLUT(Fov());
  ASSERT_TRUE(fov->Undistort(Eigen::Vector2d(319.5 + 255.0 * r1 / 2, 239.5), &m));
  EXPECT_NEAR(m(0), r1 / 2 * entry1 / 2, 1e-12);
}

struct RadialLens {
  const char* name;
  double k1, k2, k3;
  double Value(double r) const {
    const double r2 = r * r;
    return r * (1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2);
  }
  double Slope(double r) const {
    const double r2 = r * r;
    return 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2 + 7 * k3 * r2 * r2 * r2;
  }
  // Where the distorted radius stops growing (found by marching), at most 10.
  double BranchEnd() const {
    // Steps of 1e-4 stop at the first non-positive slope, so a lens that grows again further out
    // still ends at its first fold. For k1 = -0.5 alone the slope 1 - 1.5 r^2 vanishes near r =
    // 0.8165, where the distorted radius peaks at about 0.5443.
    double r = 0;
    while (r < 10 && Slope(r + 1e-4) > 0) r += 1e-4;
    return r;
  }
  // The undistorted radius on the growing branch, by plain bisection.
  double Invert(double r_d, double branch_end) const {
    double lo = 0, hi = branch_end;
    // Needs Value to increase on [0, branch_end]. For an r_d beyond the branch's image no midpoint
    // reaches it, so the result converges to branch_end instead of signalling failure.
    for (int i = 0; i < 200; ++i) (Value(0.5 * (lo + hi)) < r_d ? lo : hi) = 0.5 * (lo + hi);
    return 0.5 * (lo + hi);
  }
  // Newton from r_d that stops when the residual grows, the rule the tables were first built by.
  double PlainNewton(double r_d) const {
    double r = r_d, best = r_d, previous = INFINITY;
    for (int i = 0; i <= 20; ++i) {
      const double residual = std::abs(Value(r) - r_d);
      if (residual > previous) break;
      previous = residual;
      best = r;
      r -= (Value(r) - r_d) / Slope(r);
    }
    return best;
  }
};

// Table positions per unit of distorted radius, 2000 / sqrt(3). It must equal the spacing used by
// the polynomial table, since the tests turn entry i into radius i / kEntriesPerUnit.
constexpr double kEntriesPerUnit = 1154.7005383792518;

// Strong barrel on which a first Newton step overshoots, a milder barrel, a pincushion, and two
// lenses that fold over inside the table's range (the second grows again further out).
const RadialLens kLenses[] = {{"wide barrel", -0.28, 0.07, 0.0},
                              {"barrel", -0.2, 0.03, -0.001},
                              {"pincushion", 0.15, 0.02, 0.001},
                              {"fold", -0.5, 0.0, 0.0},
                              {"fold and regrow", -0.6, 0.08, 0.0}};

Eigen::VectorXd LensIntrinsics(const RadialLens& lens, double f, double c) {
  Eigen::VectorXd k(7);
  k << f, f, c, c, lens.k1, lens.k2, lens.k3;
  return k;
}

TEST(UndistortionLUT, PolynomialEntriesInvertTheLens) {
  for (const RadialLens& lens : kLenses) {
    SCOPED_TRACE(lens.name);
    const double branch_end = lens.BranchEnd();
    const double image_end = lens.Value(branch_end);  // no inverse beyond
    // Focal length 1 and centre 0 make the pixel equal to the distorted point, so (r_d, 0) lands
    // on entry i, up to rounding, and reads it almost without interpolation.
    const auto lut = MakeUndistortionLUT(LensIntrinsics(lens, 1.0, 0.0));
    for (int i = 1; i < 2000; ++i) {
      const double r_d = i / kEntriesPerUnit;
      Eigen::Vector2d m(7, 7);
      const bool found = lut->Undistort(Eigen::Vector2d(r_d, 0), &m);
      if (r_d > image_end) {
        EXPECT_FALSE(found) << r_d;
        EXPECT_EQ(m, Eigen::Vector2d(7, 7));
        continue;
      }
      // A lookup also uses the following entry, and a NaN there spoils the result even at weight
      // 0. Entries within two cells of the fold may therefore fail, and only those further in are
      // required to succeed.
      if (r_d < image_end - 2 / kEntriesPerUnit) {
        EXPECT_TRUE(found) << r_d;
      }
      if (!found) continue;
      EXPECT_NEAR(lens.Value(m(0)), r_d, 1e-6 * r_d);
      // Where the first rule converged on the growing branch its factor is kept as it was.
      const double newton = lens.PlainNewton(r_d);
      if (newton <= branch_end && std::abs(lens.Value(newton) - r_d) <= 1e-12 * r_d) {
        // The cast repeats the rounding of the stored entry. The bound is far below float
        // precision, so the table must hold this very float.
        EXPECT_NEAR(m(0), r_d * static_cast<float>(newton / r_d), 1e-12 * r_d) << r_d;
      }
    }
  }
}

TEST(UndistortionLUT, PolynomialLookupIsTheInterpolatedExactInverse) {
  // A unit vector, so r_d is the radius of the sampled point while both axes take part.
  const Eigen::Vector2d direction(0.6, -0.8);
  for (const RadialLens& lens : kLenses) {
    SCOPED_TRACE(lens.name);
    const double branch_end = lens.BranchEnd();
    const auto lut = MakeUndistortionLUT(LensIntrinsics(lens, 400.0, 300.0));
    const auto factor = [&](double r_d) { return lens.Invert(r_d, branch_end) / r_d; };
    for (double r_d = 3e-4; r_d < 1.732; r_d += 1.3e-3) {
      const Eigen::Vector2d pixel = Eigen::Vector2d(300, 300) + 400 * r_d * direction;
      Eigen::Vector2d m(7, 7);
      if (!lut->Undistort(pixel, &m)) {
        EXPECT_GT(r_d, lens.Value(branch_end) - 2 / kEntriesPerUnit);
        EXPECT_EQ(m, Eigen::Vector2d(7, 7));
        continue;
      }
      // The exact factor interpolated between the neighbouring entries (the last cell repeats
      // its first entry), and the exact inverse.
      const double s = r_d * kEntriesPerUnit;
      const int i = static_cast<int>(s);
      // Entry 0 is fixed at 1; factor(0) would be 0 / 0.
      const double g0 = i == 0 ? 1.0 : factor(i / kEntriesPerUnit);
      const double g = g0 + (s - i) * (factor(std::min(i + 1, 1999) / kEntriesPerUnit) - g0);
      EXPECT_LT((m - r_d * g * direction).norm(), 1e-6 * m.norm()) << r_d;
      const double exact = lens.Invert(r_d, branch_end);
      // The tolerance is the interpolation error itself plus float rounding. Near a fold the
      // inverse becomes arbitrarily steep, so a fixed bound would not suit every radius.
      EXPECT_NEAR(m.norm(), exact, std::abs(g * r_d - exact) + 1e-6 * exact) << r_d;
    }
  }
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
  // For the polynomial model only the undistortion constructor checks focal lengths. The brackets
  // are escaped because the expected text is a regular expression.
  EXPECT_DEATH(MakeUndistortionLUT(bad_poly), "Check failed: intrinsics\\[1\\] > 0.0");
  // The null check comes before the range check, so the choice of pixel does not matter.
  EXPECT_DEATH(MakeUndistortionLUT(Fov())->Undistort(Eigen::Vector2d(1, 1), nullptr),
               "'undistorted_point' Must be non NULL");
  EXPECT_DEATH(MakeDistortionLUT(Fov())->Distort(Eigen::Vector2d(1, 1), nullptr),
               "'distorted_point' Must be non NULL");
}

}  // namespace
}  // namespace geometry_toolbox
