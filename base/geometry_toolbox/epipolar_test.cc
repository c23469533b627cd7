/*
 * Compares SampsonDistance with the formula written out separately, then covers its
 * zero-denominator result and its two preconditions.
 */
#include "base/geometry_toolbox/epipolar.h"

#include <random>

#include "gtest/gtest.h"

namespace geometry_toolbox {
namespace {

TEST(SampsonDistance, FormulaOnRandomInputs) {
  // A fixed seed repeats the same draws on each run, so a failure can be reproduced.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int trial = 0; trial < 100; ++trial) {
    Eigen::Matrix3d E;
    for (int i = 0; i < 9; ++i) E(i) = u(rng);
    const Eigen::Vector3d x1(u(rng), u(rng), 1.0), x2(u(rng), u(rng), 1.0);
    const double r = x2.transpose() * E * x1;
    const Eigen::Vector3d a = E * x1, b = E.transpose() * x2;
    const double expected = r * r / (a(0) * a(0) + a(1) * a(1) + b(0) * b(0) + b(1) * b(1));
    // The tolerance is absolute up to an expected value of 1 and relative above it: 5e-11 for 50.
    EXPECT_NEAR(SampsonDistance(E, x1, x2), expected, 1e-12 * std::max(1.0, expected));
  }
}

TEST(SampsonDistance, ZeroDenominatorGivesOne) {
  // E x1 and E^T x2 have no image components: a zero E, and one with only E(2, 2) set.
  Eigen::Matrix3d E = Eigen::Matrix3d::Zero();
  EXPECT_EQ(SampsonDistance(E, Eigen::Vector3d(0.3, 0.1, 1), Eigen::Vector3d(-1, 2, 1)), 1.0);
  // E x1 is now (0, 0, 1), so the numerator is 1, yet the result is still 1.
  E(2, 2) = 1.0;
  EXPECT_EQ(SampsonDistance(E, Eigen::Vector3d(0.3, 0.1, 1), Eigen::Vector3d(-1, 2, 1)), 1.0);
}

TEST(SampsonDistanceDeathTest, ThirdCoordinateMustBeOne) {
  const Eigen::Matrix3d E = Eigen::Matrix3d::Identity();
  // Each call breaks one precondition, so the message tells which CHECK fired.
  EXPECT_DEATH(SampsonDistance(E, Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 0, 1)),
               "x1\\(2\\) == 1\\.");
  EXPECT_DEATH(SampsonDistance(E, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 0.5)),
               "x2\\(2\\) == 1\\.");
}

}  // namespace
}  // namespace geometry_toolbox
