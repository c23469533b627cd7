/*
 * Checks the angle against known values, including parallel and opposite pairs where rounding
 * matters, and confirms that a zero-length vector aborts.
 */
#include "base/geometry_toolbox/angle_between_vectors.h"

#include <cmath>

#include "gtest/gtest.h"

namespace geometry_toolbox {
namespace {

TEST(AngleBetweenVectors, Table) {
  const struct {
    Eigen::Vector3d v1, v2;
    double angle;
  } cases[] = {
      {{1, 0, 0}, {0, 2, 0}, M_PI / 2},
      {{1, 1, 0}, {1, 0, 0}, M_PI / 4},
      // Rounding would push the cosine past 1 or -1 here.
      {{0.1, 0.2, 0.3}, {0.3, 0.6, 0.9}, 0.0},
      {{1e-3, 7, -3}, {2e-3, 14, -6}, 0.0},
      {{0.1, 0.2, 0.3}, {-0.3, -0.6, -0.9}, M_PI},
      {{1e-3, 7, -3}, {-2e-3, -14, 6}, M_PI},
  };
  for (const auto& c : cases) {
    const double angle = AngleBetweenVectors(c.v1, c.v2);
    EXPECT_FALSE(std::isnan(angle));
    // This bound is tight near 0: a cosine one step below 1 gives an acos of about 1.5e-8, so the
    // parallel rows pass only if the clamped cosine is exactly 1.
    EXPECT_NEAR(angle, c.angle, 1e-15) << c.v1.transpose() << " / " << c.v2.transpose();
  }
  EXPECT_EQ(AngleBetweenVectors(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(2, 4, 6)), 0.0);
  EXPECT_EQ(AngleBetweenVectors(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-2, -4, -6)), M_PI);
}

TEST(AngleBetweenVectorsDeathTest, ZeroLengthIsFatal) {
  EXPECT_DEATH(AngleBetweenVectors(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)),
               "Check failed: v1_v2_norm_product > 0 Can not compute the angle between vectors "
               "with zero length.");
}

}  // namespace
}  // namespace geometry_toolbox
