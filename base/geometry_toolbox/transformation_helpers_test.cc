/*
 * Checks the averages on samples built from known angles and offsets, so that each expected result
 * can be worked out by hand. The consensus tests plant one rotated outlier among agreeing samples
 * and compare the reported indices as well as the fused transformation. Seeds are fixed, which
 * makes the draws repeatable. The last test covers the preconditions that abort the process.
 */
#include "base/geometry_toolbox/transformation_helpers.h"

#include <cmath>

#include "gtest/gtest.h"

namespace geometry_toolbox {
namespace {

using Transformation = TypedTransformation<double>;

// The axis may have any non-zero length, since AngleAxisToQuaternion divides by its norm.
Eigen::Vector4d Rotation(double angle, double ax, double ay, double az) {
  return AngleAxisToQuaternion(Eigen::Vector4d(angle, ax, ay, az));
}

TEST(QuaternionAverage, SignsAndSpread) {
  const Eigen::Vector4d q = Rotation(0.8, 1, 2, -1);
  EXPECT_TRUE(QuaternionAverage({q, -q}).isApprox(q, 1e-12));
  // q has w = cos(0.4) > 0, so the value returned here has a negative w, unlike an average of two
  // or more.
  EXPECT_EQ(QuaternionAverage({-q}), -q);  // a single quaternion comes back as it is
  // Symmetric spread about one axis averages to the middle.
  const Eigen::Vector4d avg =
      QuaternionAverage({Rotation(0.2, 0, 0, 1), Rotation(0.4, 0, 0, 1), Rotation(0.6, 0, 0, 1)});
  EXPECT_TRUE(avg.isApprox(Rotation(0.4, 0, 0, 1), 1e-9)) << avg.transpose();
}

TEST(AverageTransformations, MeanTranslation) {
  const Eigen::Vector4d q = Rotation(0.3, 1, 0, 0);
  Transformation out;
  AverageTransformations({Transformation(q, Eigen::Vector3d::Zero()),
                          Transformation(q, Eigen::Vector3d(2, 0, 0))},
                         &out);
  EXPECT_TRUE(out.translation().isApprox(Eigen::Vector3d(1, 0, 0)));
  EXPECT_TRUE(out.quaternion().isApprox(q, 1e-12));
}

TEST(RobustAverageTransformations, DropsTheRotatedSample) {
  TransformationVector samples;
  const Eigen::Vector3d p(1, 2, 3);
  for (double a : {0.10, 0.11, 0.09, 0.1}) samples.emplace_back(Rotation(a, 0, 0, 1), p);
  // 30 degrees are about 0.52 rad, beyond the 0.1 rad threshold, while the other four differ by at
  // most 0.02 rad. All translations are equal, so rotation alone decides.
  samples.emplace_back(Rotation(0.1 + 30 * M_PI / 180, 0, 0, 1), p);
  Transformation out;
  std::vector<int> inliers;
  RobustAverageTransformations(samples, 40, 42, &out, &inliers, 0.1, 0.01);
  // Drawing sample 4 yields {4}, no larger than the initial {0}; drawing one of the others yields
  // all four.
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 2, 3}));
  Transformation clean;
  AverageTransformations(TransformationVector(samples.begin(), samples.begin() + 4), &clean);
  EXPECT_TRUE(out.quaternion().isApprox(clean.quaternion(), 1e-12));
  EXPECT_TRUE(out.translation().isApprox(p));

  // Zero thresholds: no hypothesis has inliers, the initial set {0} stays.
  RobustAverageTransformations(samples, 40, 42, &out, &inliers, 0.0, 0.0);
  EXPECT_EQ(inliers, (std::vector<int>{0}));
  EXPECT_TRUE(out.T().isApprox(samples[0].T(), 1e-12));
}

TEST(RobustAverageTransformationsInWindows, RejectionIsForGood) {
  TransformationVector samples;
  for (int i = 0; i < 12; ++i) {
    // The z offsets differ by at most 0.002, well inside the position threshold of 0.01.
    samples.emplace_back(Rotation(0.1, 0, 1, 0), Eigen::Vector3d(0, 0, 0.001 * (i % 3)));
  }
  // Sample 5 is 0.9 rad off and falls into windows [2, 6) and [4, 8), each with three agreeing
  // samples.
  samples[5] = Transformation(Rotation(1.0, 0, 1, 0), Eigen::Vector3d::Zero());
  Transformation out;
  std::vector<int> inliers;
  RobustAverageTransformationsInWindows(samples, 40, 42, 4, &out, &inliers, 0.1, 0.01);
  std::vector<int> expected;
  for (int i = 0; i < 12; ++i) {
    if (i != 5) expected.push_back(i);
  }
  EXPECT_EQ(inliers, expected);
  EXPECT_TRUE(out.quaternion().isApprox(Rotation(0.1, 0, 1, 0), 1e-12));

  // No samples: no inliers and the output keeps its value.
  const Transformation previous(Rotation(0.5, 1, 0, 0), Eigen::Vector3d(7, 8, 9));
  out = previous;
  RobustAverageTransformationsInWindows({}, 40, 42, 2, &out, &inliers, 0.1, 0.01);
  EXPECT_TRUE(inliers.empty());
  // Exact equality is right here: the output is never assigned when nothing is left to average.
  EXPECT_EQ(out.T(), previous.T());
}

using TransformationHelpersDeathTest = ::testing::Test;

TEST(TransformationHelpersDeathTest, FatalChecks) {
  Transformation out;
  std::vector<int> inliers;
  const TransformationVector one(1);
  EXPECT_DEATH(RobustAverageTransformationsInWindows(one, 40, 42, 1, &out, &inliers, 0.1, 0.01),
               "window_size > 1");
  // The expected message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(AverageTransformations({}, &out), "Check failed: !A_T_B_samples.empty\\(\\) ");
  EXPECT_DEATH(AverageTransformations(one, nullptr), "'A_T_B' Must be non NULL");
  EXPECT_DEATH(RobustAverageTransformations(one, 40, 42, &out, nullptr, 0.1, 0.01),
               "'inliers_indices' Must be non NULL");
  EXPECT_DEATH(QuaternionAverage({}), "Check failed: !A_q_B_vector.empty\\(\\) ");
}

}  // namespace
}  // namespace geometry_toolbox
