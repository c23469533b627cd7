/*
 * Checks the rotation-only inlier test on points built to sit at known angles from their rotated
 * rays, on identical rays whose dot product rounds above 1, and on arguments that must abort.
 * SecondFramePoint turns a wanted angle into an image point, so the expected flags and cosines
 * follow from the table of cases alone.
 */
#include "perception/image_processing/ransac_algorithms/zero_point_ransac/zero_point_ransac.h"

#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "gtest/gtest.h"

namespace zero_point_ransac {
namespace {

// First-frame point (0.1, -0.2) seen in the second frame at an angle `degrees` from its rotated
// ray, turned about an axis orthogonal to that ray.
Eigen::Vector2d SecondFramePoint(const Eigen::Matrix3d& R, double degrees) {
  const Eigen::Vector3d ray = (R * Eigen::Vector3d(0.1, -0.2, 1.0)).normalized();
  // Turning about an axis orthogonal to the ray moves it by the full angle; a tilted axis would
  // move it by less than `degrees`.
  const Eigen::Vector3d axis = ray.cross(Eigen::Vector3d::UnitX()).normalized();
  const Eigen::Vector3d turned = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis) * ray;
  // Dividing by z puts the ray back on the z = 1 plane, from which ZeroPointRansac rebuilds it.
  return turned.head<2>() / turned.z();
}

TEST(ZeroPointRansac, ThresholdValidityAndClamping) {
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  struct Case {
    double degrees;
    bool valid;
    bool inlier;
  };
  // With a threshold of 0.9 degrees, 0.8 and 0.5 pass while 0.95 and 1.0 fail. The perfect match
  // at 0.0 is marked invalid and must still be left out.
  const Case cases[] = {{0.8, true, true}, {1.0, true, false}, {0.0, false, false},
                        {0.5, true, true}, {0.95, true, false}};
  const int n = sizeof(cases) / sizeof(cases[0]);
  Eigen::Matrix2Xd p1(2, n), p2(2, n);
  std::vector<unsigned char> valid(n);
  for (int k = 0; k < n; ++k) {
    p1.col(k) << 0.1, -0.2;
    p2.col(k) = SecondFramePoint(R, cases[k].degrees);
    valid[k] = cases[k].valid;
  }
  std::vector<unsigned char> inliers;
  std::vector<double> cosines;  // not sized by the caller
  ASSERT_EQ(ZeroPointRansac(p1, p2, valid, R, &inliers, &cosines, 0.9), 2);
  ASSERT_EQ(inliers.size(), static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) EXPECT_EQ(inliers[k] != 0, cases[k].inlier) << k;
  ASSERT_EQ(cosines.size(), 2u);
  // Points 0 and 3 are the inliers, so their cosines fill slots 0 and 1: the list is packed, not
  // indexed by point.
  EXPECT_NEAR(cosines[0], std::cos(0.8 * M_PI / 180.0), 1e-12);
  EXPECT_NEAR(cosines[1], std::cos(0.5 * M_PI / 180.0), 1e-12);

  // An oversized output shrinks to the inlier count.
  cosines.assign(100, -7.0);
  EXPECT_EQ(ZeroPointRansac(p1, p2, valid, R, &inliers, &cosines, 0.9), 2);
  EXPECT_EQ(cosines.size(), 2u);
}

TEST(ZeroPointRansac, CosineAboveOneIsClamped) {
  // Identical rays under R = I: the rounded dot product of the two unit vectors can exceed 1.
  const int n = 200;
  Eigen::Matrix2Xd p(2, n);
  int above_one = 0;
  for (int k = 0; k < n; ++k) {
    p.col(k) << 0.0137 * k - 1.3, 0.0071 * k - 0.6;
    const Eigen::Vector3d b = Eigen::Vector3d(p(0, k), p(1, k), 1.0).normalized();
    if (b.dot(b) > 1.0) ++above_one;
  }
  // Makes sure the data really contains the case under test; otherwise the loop at the end could
  // pass without any clamping.
  ASSERT_GT(above_one, 0);
  std::vector<unsigned char> valid(n, 1), inliers;
  std::vector<double> cosines;
  EXPECT_EQ(ZeroPointRansac(p, p, valid, Eigen::Matrix3d::Identity(), &inliers, &cosines, 0.9), n);
  for (double c : cosines) EXPECT_LE(c, 1.0);
}

TEST(ZeroPointRansacDeathTest, Checks) {
  Eigen::Matrix2Xd p(2, 2);
  p.setZero();
  std::vector<unsigned char> valid(2, 1), inliers;
  std::vector<double> cosines;
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  EXPECT_DEATH(ZeroPointRansac(p, p, valid, I, nullptr, &cosines, 1), "'inliers' Must be non NULL");
  EXPECT_DEATH(ZeroPointRansac(p, p, valid, I, &inliers, nullptr, 1),
               "'inliers_cos_angle_error' Must be non NULL");
  // Three columns against two flags, tried on each point set in turn so that both size checks are
  // reached.
  Eigen::Matrix2Xd three(2, 3);
  three.setZero();
  EXPECT_DEATH(ZeroPointRansac(three, p, valid, I, &inliers, &cosines, 1),
               "points_1.cols\\(\\) == points_number");
  EXPECT_DEATH(ZeroPointRansac(p, three, valid, I, &inliers, &cosines, 1),
               "points_2.cols\\(\\) == points_number");
}

}  // namespace
}  // namespace zero_point_ransac
