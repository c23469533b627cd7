/*
 * Runs the temporal, stereo, five-point and essential-matrix RANSACs on synthetic scenes whose
 * motion and wrong matches are known, and compares the results with that truth. Points of the
 * current frame t2 are view 1 and those of the previous frame t1 are view 2, with the same index
 * for the same keypoint. Scenes are drawn from engines with fixed seeds, while the functions under
 * test sample through a separate generator that the global environment makes repeatable. Several
 * outputs are preset, so that a missing or an unwanted write shows up.
 */
#include "perception/image_processing/feature_processing/tracking_ransac.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/feature_processing/feature_processing.h"
#include "perception/image_processing/feature_processing/testing/stereo_rig_scene.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace feature_processing {
namespace {

// Deterministic sampling: the generators take the seed flag instead of the clock.
class TrackingRansacEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test body, so the generators constructed inside the tests already see
  // the flag.
  void SetUp() override { FLAGS_random_generator_use_random_seed = false; }
};
// The initialiser registers the environment before main() can start the tests. GoogleTest takes
// ownership of the object and deletes it, so it must not be deleted here.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TrackingRansacEnvironment);

// Divisor that brings thresholds and noise to normalised coordinates: 2.2624 / 452.48 = 0.005, and
// its square 2.5e-5 is the threshold passed to the temporal and essential RANSACs.
constexpr double kF = 452.48;
const geometry_toolbox::TypedTransformation<double> kIdentity;

// The gyro quaternion whose inverse's matrix is C_t1_R_C_t2 (camera and IMU aligned).
Eigen::Vector4d GyroFor(const Eigen::Matrix3d& C_t1_R_C_t2) {
  // The transpose is the inverse rotation, which cancels the inversion described above.
  return geometry_toolbox::RotationMatrixToQuaternion(C_t1_R_C_t2.transpose());
}

// Starting match list for aligned measurements: keypoint k pairs with column k, before the RANSAC
// cuts the list.
IndexMatches Identity(int n) {
  IndexMatches matches;
  for (int k = 0; k < n; ++k) matches.emplace_back(k, k);
  return matches;
}

// The ratio cases have 150 of 160 valid keypoints on the rotation, 0.9375, which lies between the
// limits 0.89 and 0.95. The last two cases pin the count limit as strict: 100 keypoints are not
// enough even at ratio 1.0, 101 are.
TEST(TrackingRansacTest, ParallaxClassification) {
  struct Case {
    const char* name;
    int num_rotation_only;  // keypoints the rotation explains within 0.2 degrees
    int num_outliers;       // keypoints the rotation does not explain
    bool valid;
    double ratio_threshold;
    bool low_parallax, zero_parallax;
  } cases[] = {
      {"no valid keypoints", 150, 0, false, 0.89, false, false},
      {"pure rotation, ratio above threshold", 150, 10, true, 0.89, true, true},
      {"pure rotation, ratio below threshold", 150, 10, true, 0.95, true, false},
      {"exactly 100 rotation-only inliers", 100, 0, true, 0.5, true, false},
      {"101 rotation-only inliers", 101, 0, true, 0.5, true, true},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.num_rotation_only + c.num_outliers;
    const Eigen::Matrix3d R = ransac_testing::RandomRotation(&rng, 0.1);
    std::uniform_real_distribution<double> u(-0.6, 0.6), jitter(-5e-4, 5e-4);
    Eigen::Matrix2Xd t2(2, n), t1(2, n);
    for (int k = 0; k < n; ++k) {
      t2.col(k) = Eigen::Vector2d(u(rng), u(rng));
      const Eigen::Vector3d ray = R * t2.col(k).homogeneous();
      // The jitter is at most 5e-4 per axis, about 0.04 degrees in total, so these points stay
      // well inside the 0.2 degrees. The shift added below moves the outliers by about 0.13, far
      // outside it.
      t1.col(k) = ray.head<2>() / ray.z() + Eigen::Vector2d(jitter(rng), jitter(rng));
      if (k >= c.num_rotation_only) t1.col(k) += Eigen::Vector2d(0.1, -0.08);
    }
    const std::vector<uint8_t> valid(n, c.valid ? 1 : 0);
    IndexMatches matches = Identity(n);
    generic::RandomGenerator random;
    // A value no unit direction can have; finding it intact proves that the function did not write
    // the translation.
    Eigen::Vector3d direction = Eigen::Vector3d::Constant(7.0);
    int32_t iterations = -1;
    // Both start as true, so the cases that expect false also prove that the flags are written.
    bool low = true, zero = true;
    RunTemporalRansac(&random, kIdentity, GyroFor(R), t2, t1, valid, &direction, &iterations,
                      std::pow(2.2624 / kF, 2), c.ratio_threshold, &low, &zero, &matches);
    EXPECT_EQ(low, c.low_parallax);
    EXPECT_EQ(zero, c.zero_parallax);
    EXPECT_EQ(direction, Eigen::Vector3d::Constant(7.0));  // no translation was found
    if (c.valid) {
      // Outliers occupy the indices from num_rotation_only upwards, so the surviving matches must
      // be exactly the leading block, in order.
      EXPECT_EQ(matches, Identity(c.num_rotation_only));
    } else {
      EXPECT_TRUE(matches.empty());
    }
  }
}

TEST(TrackingRansacTest, TemporalRansacFindsDirectionAndInliers) {
  std::mt19937 rng(11);
  ransac_testing::TwoViewScene scene;  // view 1 = t2, view 2 = t1
  scene.R = ransac_testing::RandomRotation(&rng, 0.1);
  // The epipole in view 2 is t / t.z = (10, 2), while the outliers are drawn within 0.6 of the
  // centre.
  scene.t = Eigen::Vector3d(1.0, 0.2, 0.1).normalized();  // epipole outside the view
  const int n = 300;
  ransac_testing::RandomPointsInFrontOfBoth(&rng, n, &scene);
  std::normal_distribution<double> noise(0.0, 0.3 / kF);
  std::uniform_real_distribution<double> u(-0.6, 0.6);
  std::vector<bool> outlier(n);
  for (int k = 0; k < n; ++k) {
    scene.x1.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
    scene.x2.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
    // Indices ending in 0, 1 or 2 become wrong matches: 90 of 300, leaving 210 good ones.
    outlier[k] = k % 10 < 3;
    if (outlier[k]) scene.x2.col(k) = Eigen::Vector2d(u(rng), u(rng));
  }
  IndexMatches matches = Identity(n);
  generic::RandomGenerator random;
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();
  int32_t iterations = 0;
  bool low = true, zero = true;
  RunTemporalRansac(&random, kIdentity, GyroFor(scene.R), scene.x1, scene.x2,
                    std::vector<uint8_t>(n, 1), &direction, &iterations,
                    std::pow(2.2624 / kF, 2), 0.89, &low, &zero, &matches);
  EXPECT_FALSE(low);
  EXPECT_FALSE(zero);
  EXPECT_GT(iterations, 0);
  // Rounding can push the dot product of two unit vectors just above 1, where acos gives NaN,
  // hence the min. The sign counts: a reversed direction would measure near 180 degrees and fail.
  const double angle = std::acos(std::min(1.0, direction.normalized().dot(scene.t.normalized()))) * 180 / M_PI;
  EXPECT_LT(angle, 2.0);
  int true_positives = 0;
  for (const auto& match : matches) true_positives += outlier[match.second] ? 0 : 1;
  const int num_inliers = n - static_cast<int>(std::count(outlier.begin(), outlier.end(), true));
  // First precision, then recall. Neither can demand 100 percent: a random outlier may fall near
  // its epipolar line and noise may push a good match over the threshold. With 210 good matches,
  // recall needs at least 200 of them.
  EXPECT_GE(true_positives, 0.95 * matches.size());
  EXPECT_GE(true_positives, 0.95 * num_inliers);
}

TEST(TrackingRansacTest, StereoRansacRecoversTranslation) {
  std::mt19937 rng(5);
  const int n = 100;
  stereo_testing::StereoRigScene scene = stereo_testing::MakeStereoRigScene(&rng, n);
  const auto& I_T_C = scene.I_T_C;
  const Eigen::Matrix3d& R = scene.R;
  const Eigen::Vector3d& t = scene.t;
  const auto& m1_t2 = scene.m1_t2;
  const auto& m1_t1 = scene.m1_t1;
  const auto& m2_t2 = scene.m2_t2;
  const auto& m2_t1 = scene.m2_t1;
  IndexMatches stereo = scene.stereo_matches;
  // Maps camera 0 coordinates to camera 1 by way of the IMU frame.
  const geometry_toolbox::TypedTransformation<double> C1_T_C0 = I_T_C[1].Inverse() * I_T_C[0];
  const std::vector<uint8_t> valid(n, 1);
  generic::RandomGenerator random;
  Eigen::Vector3d found = Eigen::Vector3d::Zero();
  // The threshold is passed as a plain distance here, 4.242 / 452.48 = 0.009375, not squared as in
  // the temporal calls.
  ASSERT_TRUE(RunStereoRansac(&random, I_T_C, R, m1_t2, m1_t1, valid, m2_t2, m2_t1, valid,
                              4.242 / kF, &found, &stereo));
  EXPECT_LT((found - t).norm(), 1e-6 * t.norm());
  ASSERT_EQ(stereo.size(), 70u);
  // Together with the size of 70, this shows that the survivors are exactly the matches whose
  // camera 0 index ends in 3 to 9, provided none is repeated.
  for (const auto& match : stereo) EXPECT_GE(match.first % 10, 3);

  // Camera 1's motion, through its own points.
  const Eigen::Vector3d direction1 = CameraOneDirection(I_T_C[0], I_T_C[1], R, found);
  // Any point would do: in X1_t1 = R1 * X1 + p the difference X1_t1 - R1 * X1 is the translation p
  // of camera 1, whatever X1 is.
  const Eigen::Vector3d X1 = C1_T_C0 * Eigen::Vector3d(0.3, -0.2, 4.0);  // camera 1 at t2
  // Goes to camera 0, applies the motion (R, t) there and returns to camera 1.
  const Eigen::Vector3d X1_t1 = C1_T_C0 * (R * (C1_T_C0.Inverse() * X1) + t);
  const Eigen::Matrix3d R1 = C1_T_C0.R() * R * C1_T_C0.R().transpose();
  EXPECT_LT((direction1 - (X1_t1 - R1 * X1)).norm(), 1e-9);

  // With no stereo matches there is nothing to sample, and the result must be false rather than a
  // crash.
  IndexMatches none;
  EXPECT_FALSE(RunStereoRansac(&random, I_T_C, R, m1_t2, m1_t1, valid, m2_t2, m2_t1, valid,
                               4.242 / kF, &found, &none));
}

TEST(TrackingRansacTest, FivePointRansacRecoversRotation) {
  std::mt19937 rng(2);
  ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 100, 0.2);
  generic::RandomGenerator random;
  const Eigen::Vector4d q =
      RunFivePointRansac(&random, scene.x1, scene.x2, std::vector<uint8_t>(100, 1));
  // Element 3 is w in the JPL order x, y, z, w; q and -q are the same rotation, so the sign is
  // pinned.
  EXPECT_GE(q(3), 0.0);
  // The product is the identity for a perfect estimate, so its rotation angle is the whole error
  // in one number.
  const Eigen::Matrix3d error = geometry_toolbox::QuaternionToRotationMatrix(q) * scene.R.transpose();
  EXPECT_LT(Eigen::AngleAxisd(error).angle() * 180 / M_PI, 0.1);
}

// Frames across a hole of the IMU stream: 0.1 s of hand-held motion (a few degrees, a few
// centimetres), noisy keypoints and wrong matches. The rotation must be good enough to predict
// the next search and the consensus must keep the tracks; a minimal sample alone is degrees off
// when the translation is short.
TEST(TrackingRansacTest, EssentialRansacHoldsTheRotationOfAShortTranslation) {
  struct Case {
    const char* name;
    double baseline_m, outlier_ratio;
  } cases[] = {{"2 cm", 0.02, 0.2}, {"5 cm", 0.05, 0.3}, {"50 cm", 0.5, 0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    ransac_testing::TwoViewScene scene;  // view 1 = t2, view 2 = t1
    scene.R = Eigen::AngleAxisd(3.0 * M_PI / 180.0, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())
                  .toRotationMatrix();
    scene.t = Eigen::Vector3d(0.8, -0.3, 0.5).normalized() * c.baseline_m;
    const int n = 300;
    ransac_testing::RandomPointsInFrontOfBoth(&rng, n, &scene);
    std::normal_distribution<double> noise(0.0, 0.5 / kF);
    std::uniform_real_distribution<double> u(-0.6, 0.6), draw(0.0, 1.0);
    std::vector<bool> outlier(n);
    for (int k = 0; k < n; ++k) {
      scene.x1.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
      scene.x2.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
      // Each keypoint is drawn independently, so the number of outliers only approximates the
      // ratio and is counted again below.
      outlier[k] = draw(rng) < c.outlier_ratio;
      if (outlier[k]) scene.x2.col(k) = Eigen::Vector2d(u(rng), u(rng));
    }
    generic::RandomGenerator random;
    Eigen::Matrix<double, 3, 4> P;
    std::vector<int> inliers;
    ASSERT_TRUE(RunEssentialRansac(&random, scene.x1, scene.x2, std::vector<uint8_t>(n, 1),
                                   std::pow(2.2624 / kF, 2), 20, &P, &inliers));
    const Eigen::Matrix3d error = P.leftCols<3>() * scene.R.transpose();
    EXPECT_LT(Eigen::AngleAxisd(error).angle() * 180 / M_PI, 0.05);
    int true_positives = 0;
    for (const int k : inliers) true_positives += outlier[k] ? 0 : 1;
    const int num_inliers = n - static_cast<int>(std::count(outlier.begin(), outlier.end(), true));
    EXPECT_GE(true_positives, 0.97 * num_inliers);
    EXPECT_GE(true_positives, 0.95 * inliers.size());
    // Parallax shrinks with the baseline while the noise stays the same, so the direction is too
    // weakly determined at 2 cm and 5 cm to be tested. P.col(3) is a unit vector, which makes the
    // dot product the cosine of the angle error.
    if (c.baseline_m > 0.1) {
      EXPECT_GT(P.col(3).dot(scene.t.normalized()), std::cos(2.0 * M_PI / 180.0));
    }
  }
}

// The 60 pairs are unrelated, so no essential matrix should gather the 20 inliers asked for. The
// presets of P and inliers must survive the failure.
TEST(TrackingRansacTest, EssentialRansacNeedsEnoughAgreement) {
  std::mt19937 rng(6);
  const int n = 60;
  Eigen::Matrix2Xd a(2, n), b(2, n);
  std::uniform_real_distribution<double> u(-0.6, 0.6);
  for (int k = 0; k < n; ++k) {
    a.col(k) << u(rng), u(rng);
    b.col(k) << u(rng), u(rng);
  }
  generic::RandomGenerator random;
  Eigen::Matrix<double, 3, 4> P = Eigen::Matrix<double, 3, 4>::Constant(7.0);
  std::vector<int> inliers = {42};
  EXPECT_FALSE(RunEssentialRansac(&random, a, b, std::vector<uint8_t>(n, 1),
                                  std::pow(2.2624 / kF, 2), 20, &P, &inliers));
  EXPECT_EQ(P, (Eigen::Matrix<double, 3, 4>::Constant(7.0)));
  EXPECT_EQ(inliers, std::vector<int>{42});
}

// A single extrinsic must abort the process. One match is supplied so that an empty list cannot be
// the reason for stopping. EXPECT_DEATH runs the call in a child process and matches the message
// against its error output.
TEST(TrackingRansacDeathTest, StereoNeedsBothExtrinsics) {
  generic::RandomGenerator random;
  engine_data::TransformationVector I_T_C(1);
  Eigen::Vector3d t;
  IndexMatches stereo = {{0, 0}};
  const Eigen::Matrix2Xd m = Eigen::Matrix2Xd::Zero(2, 1);
  const std::vector<uint8_t> valid(1, 1);
  EXPECT_DEATH(RunStereoRansac(&random, I_T_C, Eigen::Matrix3d::Identity(), m, m, valid, m, m,
                               valid, 0.01, &t, &stereo),
               "Need camera extrinsic calibration for both cameras.");
}

}  // namespace
}  // namespace feature_processing
