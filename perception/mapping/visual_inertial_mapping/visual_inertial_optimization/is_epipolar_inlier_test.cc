/*
 * Checks IsEpipolarInlier against a table of cases, first with a one-entry matrix whose errors can
 * be worked out by hand, then with an essential matrix built from a known motion. NaN inputs, a
 * zero matrix and thresholds that are not positive are expected to give false.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/is_epipolar_inlier.h"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "gtest/gtest.h"

namespace visual_inertial_optimization {
namespace {

TEST(IsEpipolarInlier, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
  M(0, 2) = 1.0;  // a = (p1_z, 0, 0), b = (0, 0, p2_x), e = p2_x p1_z, D = p1_z^2
  Eigen::Matrix3d with_nan = M;
  with_nan(1, 1) = nan;
  // An essential matrix [t]x R and an exact correspondence of it.
  const Eigen::Vector3d t(0.2, -0.1, 1.0);
  Eigen::Matrix3d tx;
  tx << 0, -t(2), t(1), t(2), 0, -t(0), -t(1), t(0), 0;
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.3, 1, -0.2).normalized()).toRotationMatrix();
  const Eigen::Vector3d X1(0.4, -0.3, 3.0);
  const Eigen::Vector3d X2 = R * X1 + t;
  const Eigen::Vector3d x1 = X1 / X1(2), x2 = X2 / X2(2);
  // Moving x2 by 0.01 along x makes e = 0.01 * a[0], while the denominator is at least a[0]^2, so
  // the squared distance cannot exceed 1e-4 and the loose threshold of 1e-3 accepts it.
  const Eigen::Vector3d x2_off = x2 + Eigen::Vector3d(0.01, 0.0, 0.0);

  // For M the squared distance is p2_x^2. A p2_x of 0.5 gives exactly 0.25, which a threshold of
  // 0.25 rejects; the swapped pair differs because 0.01^2 is below 0.001 and 0.25 is not.
  const struct {
    const char* name;
    Eigen::Vector3d p1, p2;
    Eigen::Matrix3d M;
    double threshold;
    bool expected;
  } cases[] = {
      {"exact", {0.3, -0.7, 1}, {0, 0.4, 1}, M, 1e-12, true},
      {"equal is not enough", {0.3, -0.7, 1}, {0.5, 0, 1}, M, 0.25, false},
      {"just above", {0.3, -0.7, 1}, {0.5, 0, 1}, M, 0.2500001, true},
      {"orientation", {0.5, 0, 1}, {0.01, 0, 1}, M, 0.001, true},
      {"swapped", {0.01, 0, 1}, {0.5, 0, 1}, M, 0.001, false},
      {"zero matrix", {0.3, -0.7, 1}, {0, 0.4, 1}, Eigen::Matrix3d::Zero(), 1e9, false},
      {"zero threshold", {0.3, -0.7, 1}, {0, 0.4, 1}, M, 0.0, false},
      {"negative threshold", {0.3, -0.7, 1}, {0, 0.4, 1}, M, -1.0, false},
      {"nan in point 1", {nan, -0.7, 1}, {0, 0.4, 1}, M, 1.0, false},
      {"nan in point 2", {0.3, -0.7, 1}, {0, nan, 1}, M, 1.0, false},
      {"nan in matrix", {0.3, -0.7, 1}, {0, 0.4, 1}, with_nan, 1.0, false},
      {"nan threshold", {0.3, -0.7, 1}, {0, 0.4, 1}, M, nan, false},
      {"essential, exact", x1, x2, tx * R, 1e-20, true},
      {"essential, 0.01 off, tight", x1, x2_off, tx * R, 1e-6, false},
      {"essential, 0.01 off, loose", x1, x2_off, tx * R, 1e-3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEpipolarInlier(c.p1, c.p2, c.M, c.threshold), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace visual_inertial_optimization
