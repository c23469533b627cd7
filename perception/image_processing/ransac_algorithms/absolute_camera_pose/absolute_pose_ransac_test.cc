/*
 * Runs the pose estimators on synthetic scenes and checks the pose, the inlier list, repeatability
 * and the behaviour on bad input. Estimate turns a Form into one library call, so a test can loop
 * over forms with one scene. For the generalised forms it goes through EstimateGeneralized, which
 * builds rig datums and inverts the result, so poses from all forms compare with the same C_T_G.
 * Tolerances are passed in pixels and converted to the cost of the chosen form. Scenes come from
 * generators with fixed seeds, so an extra draw changes the scenes after it.
 */
#include "perception/image_processing/ransac_algorithms/absolute_camera_pose/absolute_pose_ransac.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Geometry>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/generic_ransac.h"
#include "perception/image_processing/ransac_algorithms/testing/absolute_pose_scene.h"

namespace absolute_camera_pose {
namespace {

using Pose = Eigen::Matrix<double, 3, 4>;
using ransac_testing::AbsolutePoseScene;

// The map's z axis seen from the camera.
Eigen::Vector3d Gravity(const AbsolutePoseScene& scene) { return scene.R.col(2); }

// Turns a pixel tolerance into the 1 - cos cost: 1 pixel is 0.002 on the normalised plane, and 1 -
// cos(atan(0.002)) is about 2e-6, half the squared distance.
double BearingThreshold(double pixels) { return 1.0 - std::cos(std::atan(pixels / 500.0)); }

// Trace messages print these as integers, from 0 for kP3PFixed to 5 for kGeneralizedAdaptive, so
// reordering them changes how a failure log reads.
enum class Form {
  kP3PFixed,
  kP3PAdaptive,
  kGravityFixed,
  kGravityAdaptive,
  kGeneralizedFixed,
  kGeneralizedAdaptive
};

// A single camera as a rig of one camera at the rig origin: the rig pose is the camera's inverse
// pose. The caller's matches must come back unchanged.
bool EstimateGeneralized(bool adaptive, const AbsolutePoseScene& scene, double pixels, Pose* pose,
                         std::vector<int>* inliers) {
  std::vector<double> matches;
  for (int k = 0; k < scene.x.cols(); ++k) {
    const Eigen::Vector3d f = Eigen::Vector3d(scene.x(0, k), scene.x(1, k), 1.0).normalized();
    // Datum order is bearing, camera centre, map point. The centre is zero because the camera sits
    // at the rig origin.
    matches.insert(matches.end(), {f.x(), f.y(), f.z(), 0.0, 0.0, 0.0});
    matches.insert(matches.end(), scene.G_points.col(k).data(), scene.G_points.col(k).data() + 3);
  }
  const std::vector<double> copy = matches;
  Pose G_T_C;
  const bool ok =
      adaptive ? EstimateGeneralizedPoseRansac(1000, &matches, &G_T_C, inliers,
                                               BearingThreshold(pixels), 0.99)
               : EstimateGeneralizedPoseRansac(200, &matches, &G_T_C, inliers,
                                               BearingThreshold(pixels));
  EXPECT_EQ(matches.size(), copy.size());
  // NaN differs from itself under ==, so a pair of NaNs has to count as equal for the corrupt
  // inputs of DegenerateInputs.
  EXPECT_TRUE(std::equal(matches.begin(), matches.end(), copy.begin(), [](double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
  }));
  // Inverts x_G = R x_C + t into x_C = R^T x_G - R^T t. It is written only on success, so a failed
  // call leaves the caller's pose alone, which DegenerateInputs checks.
  if (ok) *pose << G_T_C.leftCols<3>().transpose(), -G_T_C.leftCols<3>().transpose() * G_T_C.col(3);
  return ok;
}

bool Estimate(Form form, const AbsolutePoseScene& scene, const Eigen::Vector3d& gravity,
              double pixels, Pose* pose, std::vector<int>* inliers) {
  // The P3P cost is a squared distance on the normalised plane, so the tolerance is squared too:
  // 0.1 pixel gives 0.0002^2 = 4e-8.
  const double t_sq = std::pow(pixels / 500.0, 2);
  switch (form) {
    case Form::kP3PFixed:
      return EstimateAbsolutePoseRansac(scene.x, scene.G_points, 200, pose, inliers, t_sq);
    case Form::kP3PAdaptive:
      return EstimateAbsolutePoseRansac(scene.x, scene.G_points, 1000, pose, inliers, t_sq, 0.99);
    case Form::kGravityFixed:
      return EstimateAbsolutePoseRansac(scene.x, scene.G_points, gravity, 200, pose, inliers,
                                        BearingThreshold(pixels));
    case Form::kGravityAdaptive:
      return EstimateAbsolutePoseRansac(scene.x, scene.G_points, gravity, 1000, pose, inliers,
                                        BearingThreshold(pixels), 0.99);
    case Form::kGeneralizedFixed:
      return EstimateGeneralized(false, scene, pixels, pose, inliers);
    case Form::kGeneralizedAdaptive:
      return EstimateGeneralized(true, scene, pixels, pose, inliers);
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return false;
}

const Form kForms[] = {Form::kP3PFixed,         Form::kP3PAdaptive,
                       Form::kGravityFixed,     Form::kGravityAdaptive,
                       Form::kGeneralizedFixed, Form::kGeneralizedAdaptive};

TEST(AbsolutePoseRansacTest, NoiseFreeTenPointsGiveTheTruePoseInEveryForm) {
  std::mt19937 rng(5);
  for (int draw = 0; draw < 20; ++draw) {
    const AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 10);
    for (Form form : kForms) {
      SCOPED_TRACE(static_cast<int>(form));
      Pose pose;
      std::vector<int> inliers;
      // ASSERT rather than EXPECT: on failure the pose is left uninitialised and must not be
      // compared below.
      ASSERT_TRUE(Estimate(form, scene, Gravity(scene), 0.1, &pose, &inliers));
      EXPECT_LT(ransac_testing::PoseDifference(pose, scene.C_T_G()), 1e-6);
      EXPECT_EQ(inliers, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
  }
}

// Calls the generalised entry directly, so the rig pose is compared as returned, without the
// inversion done in EstimateGeneralized.
TEST(AbsolutePoseRansacTest, GeneralizedFormRecoversARigPose) {
  std::mt19937 rng(6);
  for (int draw = 0; draw < 20; ++draw) {
    const ransac_testing::RigScene scene = ransac_testing::RandomRigScene(&rng, 10);
    for (bool adaptive : {false, true}) {
      std::vector<double> matches = scene.Matches();
      const std::vector<double> copy = matches;
      Pose G_T_I;
      std::vector<int> inliers;
      const double threshold = BearingThreshold(0.1);
      ASSERT_TRUE(adaptive ? EstimateGeneralizedPoseRansac(1000, &matches, &G_T_I, &inliers,
                                                           threshold, 0.99)
                           : EstimateGeneralizedPoseRansac(200, &matches, &G_T_I, &inliers,
                                                           threshold));
      EXPECT_LT(ransac_testing::PoseDifference(G_T_I, scene.G_T_B()), 1e-6);
      EXPECT_EQ(inliers, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
      // No tolerance here: the borrowed vector has to return with the same values in the same
      // order.
      EXPECT_EQ(matches, copy);
    }
  }
}

TEST(AbsolutePoseRansacTest, GeneralizedMatchesMustComeInNines) {
  // Ten numbers are one full datum and one left over: 10 % 9 = 1, so the check fires.
  std::vector<double> matches(10, 0.5);
  Pose pose;
  std::vector<int> inliers;
  // The pattern matches the text of the failed condition, hence the escaped parentheses; rewording
  // that condition in the library breaks this test.
  EXPECT_DEATH(EstimateGeneralizedPoseRansac(10, &matches, &pose, &inliers, 0.1),
               "data_.size\\(\\) % 9u == 0u");
}

// At zero tilt gravity is (0, 0, -1), exactly opposite to the target axis, where the cross product
// of the two vanishes and gives no rotation axis. The small tilts cover the badly conditioned
// neighbourhood, for example a cross product of length sin(0.1 deg), about 0.0017.
TEST(AbsolutePoseRansacTest, GravityPointingDownAndNearlyDownIsAligned) {
  std::mt19937 rng(9);
  for (double tilt_deg : {0.0, 0.1, 0.5, 1.0, 2.0}) {
    SCOPED_TRACE(tilt_deg);
    AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 10);
    // A camera looking straight down a gravity-aligned map: its optical axis is the map's -z.
    const Eigen::Matrix3d looking_down = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(tilt_deg * M_PI / 180.0, Eigen::Vector3d(1, 1, 0).normalized()) *
        looking_down;
    // Moves the map points so that R X + t gives the same camera-frame points as before, which
    // keeps the image points in scene.x valid. The loop still reads the old rotation, so scene.R
    // may be replaced only afterwards.
    for (int k = 0; k < 10; ++k) {
      const Eigen::Vector3d C_p = scene.R * scene.G_points.col(k) + scene.t;
      scene.G_points.col(k) = R.transpose() * (C_p - scene.t);
    }
    scene.R = R;
    const Eigen::Vector3d g = Gravity(scene);
    const Eigen::Matrix3d C2_R_C = minimal_pose_solvers::GravityAligningRotation(g);
    EXPECT_LT((C2_R_C * g - Eigen::Vector3d::UnitZ()).norm(), 1e-12);
    EXPECT_LT((C2_R_C * C2_R_C.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // A reflection would also pass the two checks above; only the determinant of +1 rules it out.
    EXPECT_NEAR(C2_R_C.determinant(), 1.0, 1e-12);
    Pose pose;
    std::vector<int> inliers;
    ASSERT_TRUE(Estimate(Form::kGravityFixed, scene, g, 0.1, &pose, &inliers));
    EXPECT_LT(ransac_testing::PoseDifference(pose, scene.C_T_G()), 1e-6);
  }
}

TEST(AbsolutePoseRansacTest, GravityMustHaveUnitLength) {
  std::mt19937 rng(2);
  const AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 10);
  Pose pose;
  std::vector<int> inliers;
  // A length error of 4e-7 is accepted and one of 0.01 is fatal, so the library's tolerance has to
  // lie between them.
  EXPECT_TRUE(Estimate(Form::kGravityFixed, scene, Gravity(scene) * 1.0000004, 0.1, &pose,
                       &inliers));
  EXPECT_DEATH(Estimate(Form::kGravityFixed, scene, Gravity(scene) * 1.01, 0.1, &pose, &inliers),
               "The gravity vector used for this function must have norm = 1, its current norm "
               "is 1.01");
}

TEST(AbsolutePoseRansacTest, RepeatsExactlyAndAdaptiveStopsWhenAllAreInliers) {
  std::mt19937 rng(4);
  const AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 30);
  for (Form form : kForms) {
    Pose a, b;
    std::vector<int> ia, ib;
    ASSERT_TRUE(Estimate(form, scene, Gravity(scene), 1.0, &a, &ia));
    ASSERT_TRUE(Estimate(form, scene, Gravity(scene), 1.0, &b, &ib));
    // Exact equality is intended: sampling restarts from the same seed on each call, so the
    // arithmetic is repeated step by step.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(ia, ib);
  }

  // The adaptive loop runs until the first hypothesis that scores every datum.
  const PnPRansacData data(scene.x, scene.G_points, PnPRansacData::Layout::kImagePoint);
  ransac::RansacAdaptiveIterationCriterion criterion(1000, 3, data.NumData(), 0.99);
  ransac::GenericRansac<P3PGenerator, ReprojectionErrorEvaluator, ransac::TruncatedCostScore>
      estimator;
  ransac::RansacResult result;
  // The squared-error threshold 1e-6 is a distance of 0.001, or half a pixel.
  ASSERT_TRUE(estimator.Estimate(0, data, criterion, &result, 1e-6));
  ASSERT_EQ(result.inliers.size(), 30u);
  // The same seed draws the same samples, so this run lacks only the last iteration of the one
  // above. Fewer than 30 inliers here shows that the last iteration found the full set.
  ransac::RansacFixedIterationCriterion one_less(result.num_iterations - 1);
  ransac::RansacResult shorter;
  estimator.Estimate(0, data, one_less, &shorter, 1e-6);
  EXPECT_LT(shorter.inliers.size(), 30u);
}

TEST(AbsolutePoseRansacTest, TwoPointSampleOfOneBearingAndOneMapPointYieldsNothing) {
  const Eigen::Vector3d f = Eigen::Vector3d(0.1, 0.2, 1.0).normalized();
  const Eigen::Vector3d X(1.0, 2.0, 3.0);
  // Starts with one dummy pose, so an empty result also shows that the solver clears its output.
  std::vector<std::vector<double>> poses(1, std::vector<double>(12));
  minimal_pose_solvers::SolveTwoPointPlusGravity(f, f, X, X, &poses);
  EXPECT_TRUE(poses.empty());
}

TEST(AbsolutePoseRansacTest, HalfOutliersAtOnePixelAreSeparated) {
  std::mt19937 rng(21);
  std::normal_distribution<double> noise(0.0, 1.0 / 500.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 200);
  std::set<int> truth;
  for (int k = 0; k < 200; ++k) {
    // Even indices keep their true match with one pixel of noise per axis; odd ones get a random
    // image point.
    if (k % 2 == 0) {
      scene.x.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
      truth.insert(k);
    } else {
      scene.x.col(k) = Eigen::Vector2d(unit(rng), unit(rng));
    }
  }
  // With noise a sample of true inliers need not give a hypothesis that scores them all, so the
  // bound of the adaptive criterion can stop short of the best sample: fixed counts here.
  for (Form form : {Form::kP3PFixed, Form::kGravityFixed, Form::kGeneralizedFixed}) {
    SCOPED_TRACE(static_cast<int>(form));
    Pose pose;
    std::vector<int> inliers;
    // With half the matches wrong, about 1 in 8 three-point samples is free of outliers, some 25
    // of the 200 iterations; for two points it is 1 in 4. The tolerance of 4 pixels is four
    // standard deviations of the noise.
    ASSERT_TRUE(Estimate(form, scene, Gravity(scene), 4.0, &pose, &inliers));
    int correct = 0;
    for (int i : inliers) correct += truth.count(i);
    // First precision, then recall: at most 5% of the reported inliers may be odd indices, and at
    // least 95 of the 100 even ones must be found.
    EXPECT_GE(correct, 0.95 * inliers.size());
    EXPECT_GE(correct, 0.95 * truth.size());
  }
}

// Degenerate and corrupt inputs for both single-camera forms: no pose, or one that puts no point
// behind the camera, and never anything non-finite.
TEST(AbsolutePoseRansacTest, DegenerateInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(8);
  const AbsolutePoseScene base = ransac_testing::RandomAbsolutePoseScene(&rng, 10);
  struct Case {
    const char* name;
    AbsolutePoseScene scene;
    bool must_fail;
  };
  std::vector<Case> cases;
  {
    Case c{"collinear map points", base, true};  // two points are always collinear
    for (int k = 0; k < 10; ++k) {
      c.scene.G_points.col(k) = base.G_points.col(0) + k * (base.G_points.col(1) - base.G_points.col(0));
      const Eigen::Vector3d C_p = base.R * c.scene.G_points.col(k) + base.t;
      // Projected again with the true pose, so the data are consistent and a failure comes from
      // the geometry alone.
      c.scene.x.col(k) = C_p.head<2>() / C_p.z();
    }
    cases.push_back(c);
  }
  {
    Case c{"points behind the camera", base, false};
    for (int k = 0; k < 10; ++k) {
      const Eigen::Vector3d C_p = base.R * base.G_points.col(k) + base.t;
      // Negating a camera-frame point leaves x/z and y/z unchanged, so scene.x still fits and the
      // reprojection error alone cannot tell front from behind.
      c.scene.G_points.col(k) = base.R.transpose() * (-C_p - base.t);
    }
    cases.push_back(c);
  }
  {
    Case c{"NaN everywhere", base, true};
    c.scene.x.setConstant(nan);
    cases.push_back(c);
  }
  {
    Case c{"NaN in one image point and one map point", base, false};
    // Eight datums stay intact, so a pose may still be found, but it has to be finite.
    c.scene.x(0, 3) = nan;
    c.scene.G_points(2, 6) = nan;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(static_cast<int>(form)));
      // No rotation matrix has entries of 7, so this value reveals any write on failure.
      Pose pose = Pose::Constant(7.0);
      std::vector<int> inliers;
      const bool ok = Estimate(form, c.scene, Gravity(base), 1.0, &pose, &inliers);
      const bool two_point = form == Form::kGravityFixed || form == Form::kGravityAdaptive;
      // The two-point forms are exempt from the collinear case and go on to the checks for
      // optional success.
      if (c.must_fail && !(two_point && std::string(c.name) == "collinear map points")) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(pose == Pose::Constant(7.0));
        continue;
      }
      if (!ok) continue;
      EXPECT_TRUE(pose.allFinite());
      for (int i : inliers) {
        // A NaN depth fails this comparison too, so the corrupt map point cannot pass as an
        // inlier.
        EXPECT_GT((pose.leftCols<3>() * c.scene.G_points.col(i) + pose.col(3)).z(), 0.0);
      }
    }
  }
}

}  // namespace
}  // namespace absolute_camera_pose
