/*
 * Checks the relocalization functions on synthetic scenes whose true pose and true inliers are
 * known. Some tests compare the recovered pose with the truth, others place the inlier count, the
 * tilt or the duplicate ids right at a decision limit and check which side the code takes. Output
 * variables are often preset to a value the call must change, or must leave alone, so that the
 * tests also fix what is written on rejection. Fixed seeds drive the scenes. Several expectations
 * depend on the option values that come from flags.
 */
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization/testing/relocalization_scene.h"
#include "testing/revisit_world.h"

namespace localization {
namespace {

using testing_scene::DefaultCameraFromDevice;
using testing_scene::FromRotation;
using testing_scene::MakeScene;
using testing_scene::Rot;
using testing_scene::Scene;

using Pose = geometry_toolbox::TypedTransformation<double>;
constexpr double kDeg = testing_scene::kDeg;

// The true pose moved 10 cm and turned 2 degrees about the vertical: same gravity.
Pose PriorOf(const Pose& G_T_I) {
  // The turn is applied on the left, about the z axis of G, so the vertical seen from the device
  // stays the same and the prior passes the gravity check.
  return FromRotation(Rot(Eigen::Vector3d::UnitZ(), 2.0) * G_T_I.R(),
                      G_T_I.translation() + Eigen::Vector3d(0.1, 0.0, 0.0));
}

// Distance between the positions, and the angle of the single rotation that takes one orientation
// to the other. kDeg is one degree in radians, so dividing by it gives degrees.
void PoseError(const Pose& a, const Pose& b, double* meters, double* degrees) {
  *meters = (a.translation() - b.translation()).norm();
  const Eigen::AngleAxisd d(a.R().transpose() * b.R());
  *degrees = std::abs(d.angle()) / kDeg;
}

// The gravity cases below rely on these options holding a threshold between 4.9 and 5.1 degrees.
loop_closure::LoopDetectorOptionsVerification FlagOptions() {
  return loop_closure::MakeVerificationOptions(loop_closure::OptionsPreset::kFromFlags);
}

// Correspondences of a second-lap image of the revisit world (0.5 px noise at f = 500), the
// camera being the device; a share of them is given the position of another landmark.
Scene RevisitScene(double outlier_share, uint32_t seed) {
  // The world and the lap are built once, shared by later calls and kept until the process ends,
  // as building them for each case would repeat the same work.
  static const testing::RevisitWorld* world = new testing::RevisitWorld({});
  static const std::vector<testing::RevisitFrame>* lap =
      new std::vector<testing::RevisitFrame>(world->Session(0, 1, 1));
  // The seed picks the frame, wrapping around the lap, and also drives the choice of outliers, so
  // a given seed and share reproduce the same scene.
  const testing::RevisitFrame& frame = (*lap)[seed % lap->size()];
  const loop_closure::ProjectedImage& image = frame.image;
  const int n = std::min<int>(200, static_cast<int>(image.landmarks.size()));
  std::mt19937 rng(seed);
  Scene s;
  s.G_T_I = frame.G_T_C;
  // The identity mounting makes camera and device the same frame, which is why the camera pose can
  // serve as G_T_I.
  s.C_T_I = Pose();
  s.G_points.resize(3, n);
  s.image_points = image.measurements_normalized.leftCols(n);
  for (int i = 0; i < n; ++i) {
    s.G_points.col(i) = world->LandmarkPosition(image.landmarks[i]);
    s.feature_ids.push_back(image.feature_ids[i]);
    s.is_inlier.push_back(true);
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // Walking a shuffled list picks distinct matches, so the share is exact up to truncation: 0.3 of
  // 200 gives 60 outliers. Picking random indices directly could hit one twice.
  for (int j = 0; j < static_cast<int>(outlier_share * n); ++j) {
    const int i = order[j];
    // Only the map position is replaced. The image point and the feature id stay, as in a wrong
    // match.
    s.G_points.col(i) = world->points().col(rng() % world->points().cols());
    // Far enough from the true point to be an outlier.
    if ((s.G_points.col(i) - world->LandmarkPosition(image.landmarks[i])).norm() < 0.5) {
      // The drawn point is less than 0.5 from the true one here, so a shift of 1 leaves it more
      // than 0.5 away.
      s.G_points.col(i) += Eigen::Vector3d(0.0, 0.0, 1.0);
    }
    s.is_inlier[i] = false;
  }
  return s;
}

// Runs outlier shares up to 60 percent with and without a prior, on three frames, and asks for 2
// cm and 0.2 degrees each time.
TEST(StructureBasedRelocalizationTest, PoseAmongOutliers) {
  const loop_closure::LoopDetectorOptionsVerification options = FlagOptions();
  for (const double outlier_share : {0.0, 0.3, 0.6}) {
    for (const bool with_prior : {false, true}) {
      for (const uint32_t seed : {3u, 17u, 41u}) {
        SCOPED_TRACE(std::to_string(outlier_share) + (with_prior ? " with prior" : " no prior") +
                     " frame " + std::to_string(seed));
        const Scene s = RevisitScene(outlier_share, seed);
        const Pose prior = with_prior ? PriorOf(s.G_T_I) : Pose();
        std::vector<int> inliers;
        Pose G_T_I;
        bool refined = false;
        ASSERT_TRUE(RunRansacAndEvaluateResults(s.G_points, s.image_points, s.feature_ids,
                                                s.C_T_I, prior, options, false, &inliers,
                                                &G_T_I, &refined));
        double meters, degrees;
        PoseError(G_T_I, s.G_T_I, &meters, &degrees);
        EXPECT_LT(meters, 0.02);
        EXPECT_LT(degrees, 0.2);
        int kept = 0, total = 0;
        for (const int i : inliers) kept += s.is_inlier[i];
        for (const bool b : s.is_inlier) total += b;
        // Counts only how many true inliers were found; an accepted outlier would have to show up
        // in the pose error. The 5 percent slack leaves room for noisy points over the threshold
        // and for inliers merged by feature id.
        EXPECT_GE(kept, 0.95 * total);
      }
    }
  }
}

// Places the inlier count on both sides of each acceptance limit and checks what a rejected call
// leaves in its outputs.
TEST(StructureBasedRelocalizationTest, Acceptance) {
  const loop_closure::LoopDetectorOptionsVerification flags = FlagOptions();
  loop_closure::LoopDetectorOptionsVerification many_iterations = flags;
  // Sets the minimum to 8 and raises the iteration limit to 5000. With 16 inliers among 200, a
  // two-point sample is all inliers with a chance of about 0.006, so some 760 draws are needed for
  // 99 percent confidence, more than the 600 used in other tests.
  many_iterations.ransac_structure_matching = loop_closure::LoopDetectorOptionsRansac(
      8, 5000, 0.99, flags.ransac_structure_matching.sampson_error_threshold, true);
  struct Case {
    std::string name;
    int inliers;
    int outliers;
    bool with_prior;
    bool expected;
  };
  // With a prior the minimum is 8, so 16 inliers pass by count alone, while 15 of 200 is a share
  // of only 0.075. Without one the minimum is 20: 39 of 70 is a share of 0.557, below 0.6, and 40
  // reaches twice the minimum.
  const std::vector<Case> cases = {
      {"7 of 8 required", 7, 0, false, false},
      {"no prior 39 of 70", 39, 31, false, false},
      {"no prior 40 of 70", 40, 30, false, true},
      {"prior 15 of 200", 15, 185, true, false},
      {"prior 16 of 200", 16, 184, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene s = MakeScene(c.inliers, c.outliers, 3, 0.0);
    const Pose prior = c.with_prior ? PriorOf(s.G_T_I) : Pose();
    // A marker no real index could match, to tell an untouched list from a cleared one.
    std::vector<int> inliers = {12345};
    const Pose untouched(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(7, 7, 7));
    Pose G_T_I = untouched;
    bool refined = true;
    const bool accepted = RunRansacAndEvaluateResults(
        s.G_points, s.image_points, s.feature_ids, s.C_T_I, prior, many_iterations, false,
        &inliers, &G_T_I, &refined);
    EXPECT_EQ(accepted, c.expected);
    // Below the minimum the function returns before it clears the list, so the marker survives
    // while the refinement flag is already reset.
    if (c.inliers + c.outliers < 8) {
      EXPECT_EQ(inliers, std::vector<int>{12345});
      EXPECT_FALSE(refined);
    } else {
      // Holds for rejected cases too: the inliers are reported before the acceptance test.
      EXPECT_EQ(static_cast<int>(inliers.size()), c.inliers);
    }
    // A pose that fails on counts is never written. One that fails on gravity is, as the gravity
    // test shows.
    if (!accepted) EXPECT_EQ(G_T_I.translation(), untouched.translation());
  }
}

TEST(StructureBasedRelocalizationTest, InlierSelection) {
  struct Case {
    std::string name;
    InlierSelection mode;
    std::vector<int> inliers;
    std::vector<int32_t> feature_ids;
    std::vector<double> errors;
    std::vector<int> expected;
  };
  // In the first case index 0 is kept for id 5 until index 2 arrives with 0.2 against 0.3 and
  // replaces it; sorting then gives {1, 2}. In the tie, index 2 comes first and index 0 does not
  // beat it. The last case keeps its input order, and its empty error list means that calling
  // error would read out of range.
  const std::vector<Case> cases = {
      {"smaller error wins", InlierSelection::kKeepBest, {0, 1, 2}, {5, 6, 5}, {0.3, 0.1, 0.2},
       {1, 2}},
      {"tie keeps the first", InlierSelection::kKeepBest, {2, 0, 1}, {5, 6, 5}, {0.2, 0.1, 0.2},
       {1, 2}},
      {"-1 never merged", InlierSelection::kKeepBest, {3, 0, 1}, {-1, -1, 4, -1}, {0, 0, 0, 0},
       {0, 1, 3}},
      {"keep first in walk order", InlierSelection::kKeepFirst, {3, 0, 1, 2}, {7, -1, 7, -1},
       {}, {3, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> selected;
    SelectInliersByFeatureId(c.mode, c.inliers, c.feature_ids,
                             [&](int i) { return c.errors[i]; }, &selected);
    EXPECT_EQ(selected, c.expected);
  }
}

TEST(StructureBasedRelocalizationTest, GravityCheck) {
  loop_closure::LoopDetectorOptionsVerification options = FlagOptions();
  // Turns upright estimation off, so the tilted prior cannot influence the estimate and only the
  // final check sees the tilt.
  options.ransac_structure_matching = loop_closure::LoopDetectorOptionsRansac(
      8, 600, 0.99, options.ransac_structure_matching.sampson_error_threshold, false);
  const Scene s = MakeScene(100, 0, 5, 0.0);
  for (const double tilt : {4.9, 5.1}) {
    SCOPED_TRACE(tilt);
    // The prior's vertical is off by `tilt` degrees.
    const Pose prior = FromRotation(s.G_T_I.R() * Rot(Eigen::Vector3d::UnitY(), tilt),
                                    s.G_T_I.translation() + Eigen::Vector3d(0.05, 0, 0));
    std::vector<int> inliers;
    Pose G_T_I;
    bool refined = true;
    const bool accepted = RunRansacAndEvaluateResults(s.G_points, s.image_points, s.feature_ids,
                                                      s.C_T_I, prior, options, false, &inliers,
                                                      &G_T_I, &refined);
    EXPECT_EQ(accepted, tilt < 5.0);
    // Noise-free points let the refinement succeed, so the flag would be true in both cases if the
    // gravity rejection did not clear it.
    EXPECT_EQ(refined, tilt < 5.0);
    double meters, degrees;
    PoseError(G_T_I, s.G_T_I, &meters, &degrees);  // written even when rejected
    EXPECT_LT(meters, 1e-6);
  }
  const Pose level;
  EXPECT_TRUE(CheckGravityDirection(level, FromRotation(Rot(Eigen::Vector3d::UnitX(), 4.9),
                                                        Eigen::Vector3d::Zero()),
                                    5.0));
  // An angle equal to the threshold fails. (A 5.0 degree turn measures 4.999... in double
  // precision, so the boundary is taken at the measured angle.)
  const Pose tilted = FromRotation(Rot(Eigen::Vector3d::UnitX(), 5.0), Eigen::Vector3d::Zero());
  // With a level prior the dot product is just the z component of the rotated vertical, so this
  // repeats the function's own arithmetic and gives the same double.
  const double measured = std::acos(tilted.R().transpose().col(2).z()) * 57.29577951308232;
  EXPECT_NEAR(measured, 5.0, 1e-9);
  EXPECT_FALSE(CheckGravityDirection(level, tilted, measured));
  // The next larger double is enough to pass, which pins the comparison as strictly less than.
  EXPECT_TRUE(CheckGravityDirection(level, tilted, std::nextafter(measured, 90.0)));
  EXPECT_FALSE(CheckGravityDirection(level, FromRotation(Rot(Eigen::Vector3d::UnitX(), 5.0 + 1e-9),
                                                         Eigen::Vector3d::Zero()),
                                     5.0));
  // A quarter turn in heading leaves the vertical alone, so it passes even a threshold of 1e-9
  // degrees.
  EXPECT_TRUE(CheckGravityDirection(level, FromRotation(Rot(Eigen::Vector3d::UnitZ(), 90.0),
                                                        Eigen::Vector3d::Zero()),
                                    1e-9));
}

// Upright estimation trusts the prior's vertical: a prior tilted by 2 degrees costs inliers of
// noise-free data only when the upright path is taken.
TEST(StructureBasedRelocalizationTest, UprightOnlyWithPriorAndFlag) {
  // All 100 matches are exact, so losing one can only come from the prior's tilt.
  const Scene s = MakeScene(100, 0, 8, 0.0);
  const Pose tilted = FromRotation(s.G_T_I.R() * Rot(Eigen::Vector3d::UnitY(), 2.0),
                                   s.G_T_I.translation() + Eigen::Vector3d(0.05, 0, 0));
  struct Case {
    std::string name;
    bool upright;
    bool with_prior;
    bool all_inliers;
  };
  const std::vector<Case> cases = {{"prior and flag", true, true, false},
                                   {"prior without flag", false, true, true},
                                   {"flag without prior", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_closure::LoopDetectorOptionsVerification options = FlagOptions();
    // A threshold of 1e-6 allows a tangent of 0.001, about 0.06 degrees, so a vertical wrong by 2
    // degrees puts some points outside it.
    options.ransac_structure_matching = loop_closure::LoopDetectorOptionsRansac(
        8, 600, 0.99, 1e-6, c.upright);
    std::vector<int> inliers;
    Pose G_T_I;
    bool refined;
    // The return value is ignored because the inlier list is filled whether or not the pose is
    // accepted.
    RunRansacAndEvaluateResults(s.G_points, s.image_points, s.feature_ids, s.C_T_I,
                                c.with_prior ? tilted : Pose(), options, false, &inliers, &G_T_I,
                                &refined);
    EXPECT_EQ(inliers.size() == 100u, c.all_inliers) << inliers.size();
  }
}

// The initializers follow the field order of CameraCorrespondences: ids, image points, map points.
// The second camera's ids are shifted so that the two sets do not look shared.
std::vector<CameraCorrespondences> RigData(const Scene& a, const Scene& b) {
  std::vector<CameraCorrespondences> data(2);
  data[0] = {a.feature_ids, a.image_points, a.G_points};
  data[1] = {b.feature_ids, b.image_points, b.G_points};
  for (int32_t& id : data[1].feature_ids) id += 1000;
  return data;
}

// Camera 1 looks to the device's left and sits 10 cm beside camera 0.
Pose SecondCameraFromDevice() {
  // The translation is in the camera's own axes. The centre in the device frame is -R^T t, which
  // is also 0.1 away whatever the rotation.
  return FromRotation(DefaultCameraFromDevice().R() * Rot(Eigen::Vector3d::UnitZ(), -90.0),
                      Eigen::Vector3d(0.0, 0.1, 0.0));
}

// Fuses two cameras that look in different directions and checks the limits that scale with the
// size of the rig.
TEST(StructureBasedRelocalizationTest, TwoCameraRig) {
  const loop_closure::LoopDetectorOptionsVerification options = FlagOptions();
  struct Case {
    std::string name;
    int inliers_0;
    int inliers_1;
    int outliers;
    bool with_prior;
    bool expected;
  };
  // Outliers are per camera, so the first two cases hold 140 inliers among 200 matches. Without a
  // prior 40 are needed: 39 fails outright, and 40 of 60 is a share of 0.667, above 0.6.
  const std::vector<Case> cases = {
      {"many inliers, no prior", 80, 60, 30, false, true},
      {"many inliers, prior", 80, 60, 30, true, true},
      {"39 of 59 without prior (G = 2 x 20)", 20, 19, 10, false, false},
      {"40 of 60 without prior", 20, 20, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The noise is half a pixel at f = 500. The small cases have none, so their inlier counts stay
    // exactly on the limit.
    const Scene s0 = MakeScene(c.inliers_0, c.outliers, 21, c.inliers_0 < 50 ? 0.0 : 0.5 / 500);
    Scene s1 = MakeScene(c.inliers_1, c.outliers, 22, c.inliers_1 < 50 ? 0.0 : 0.5 / 500,
                         SecondCameraFromDevice());
    // Both cameras on the same device pose.
    const Pose G_T_C1 = s0.G_T_I * SecondCameraFromDevice().Inverse();
    const Pose G_T_C1_own = s1.G_T_I * SecondCameraFromDevice().Inverse();
    for (Eigen::Index i = 0; i < s1.G_points.cols(); ++i) {
      s1.G_points.col(i) = G_T_C1 * (G_T_C1_own.Inverse() * Eigen::Vector3d(s1.G_points.col(i)));
    }
    // The function takes camera-to-device transforms, while the scene helpers give
    // device-to-camera.
    const std::vector<Pose> I_T_C = {DefaultCameraFromDevice().Inverse(),
                                     SecondCameraFromDevice().Inverse()};
    std::vector<std::vector<int>> inliers;
    Pose G_T_I;
    // Both flags start opposite to the expected result, so the call has to write them.
    bool refined = true, gravity_ok = false;
    const bool accepted = RunGeneralizedRansacAndEvaluateResults(
        RigData(s0, s1), I_T_C, c.with_prior ? PriorOf(s0.G_T_I) : Pose(), options, true,
        &inliers, &G_T_I, &refined, &gravity_ok);
    EXPECT_EQ(accepted, c.expected);
    EXPECT_FALSE(refined);
    ASSERT_EQ(inliers.size(), 2u);
    EXPECT_EQ(static_cast<int>(inliers[0].size() + inliers[1].size()),
              c.inliers_0 + c.inliers_1);
    double meters, degrees;
    PoseError(G_T_I, s0.G_T_I, &meters, &degrees);
    EXPECT_LT(meters, 0.02);
    // The generalised pose is not refined: under noise it is the pose of one minimal sample
    // (inlier-count scoring), so it carries that sample's noise.
    const bool noisy = c.inliers_0 >= 50 || c.inliers_1 >= 50;
    EXPECT_LT(degrees, noisy ? 0.5 : 0.2);
    // Also true for the rejected case, because it has no prior to disagree with.
    EXPECT_TRUE(gravity_ok);
  }
}

// Every ray from its own camera centre: no three correspondences share a camera, so only a
// generalised minimal solver finds the pose. The matches are given back unchanged.
TEST(StructureBasedRelocalizationTest, GeneralizedRansacWithoutSharedCentres) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const Pose G_T_I = FromRotation(Rot(Eigen::Vector3d(0.2, -0.4, 1.0).normalized(), 35.0),
                                  Eigen::Vector3d(1.0, -2.0, 0.5));
  constexpr int kNumInliers = 40;
  constexpr int kNumOutliers = 20;
  std::vector<double> matches;
  for (int i = 0; i < kNumInliers + kNumOutliers; ++i) {
    // The centres stay within 0.2 of the origin on each axis while the points lie 2 to 4 ahead, so
    // every point is in front of its ray's origin.
    const Eigen::Vector3d centre = 0.2 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
    const Eigen::Vector3d I_p(2.0 * uniform(rng), 2.0 * uniform(rng), 3.0 + uniform(rng));
    Eigen::Vector3d G_p = G_T_I * I_p;
    // All 20 outliers get the same 1.5 shift, so they agree with each other on a displaced pose.
    // The true pose has to win by its 40 matches.
    if (i >= kNumInliers) G_p += Eigen::Vector3d(1.0, 0.5, -1.0);
    const Eigen::Vector3d bearing = (I_p - centre).normalized();
    // The order must be direction, centre, map point, as the solver reads nine values per match.
    matches.insert(matches.end(), bearing.data(), bearing.data() + 3);
    matches.insert(matches.end(), centre.data(), centre.data() + 3);
    matches.insert(matches.end(), G_p.data(), G_p.data() + 3);
  }
  const std::vector<double> given = matches;
  const loop_closure::LoopDetectorOptionsVerification options = FlagOptions();
  Eigen::Matrix<double, 3, 4> estimate;
  std::vector<int> inliers;
  ASSERT_TRUE(RunGeneralizedP3PRansac(&matches, options.ransac_structure_matching, true,
                                      &estimate, &inliers));
  EXPECT_EQ(matches, given);
  // Sorted so that the comparison does not depend on the order in which the solver lists inliers.
  std::sort(inliers.begin(), inliers.end());
  std::vector<int> expected(kNumInliers);
  for (int i = 0; i < kNumInliers; ++i) expected[i] = i;
  EXPECT_EQ(inliers, expected);
  double meters, degrees;
  PoseError(Pose(estimate), G_T_I, &meters, &degrees);
  EXPECT_LT(meters, 1e-6);
  EXPECT_LT(degrees, 1e-6);

  // Eighteen values are two matches, one short of the minimum. The list still holds the 40 earlier
  // inliers, so finding it empty shows that it is cleared before the size check.
  std::vector<double> two(given.begin(), given.begin() + 18);
  EXPECT_FALSE(RunGeneralizedP3PRansac(&two, options.ransac_structure_matching, true, &estimate,
                                       &inliers));
  EXPECT_TRUE(inliers.empty());
}

TEST(StructureBasedRelocalizationDeathTest, OneCamera) {
  const Scene s = MakeScene(30, 0, 1);
  std::vector<std::vector<int>> inliers;
  Pose G_T_I;
  bool refined, gravity_ok;
  // One camera with one transform passes the size comparison, so the camera count check is the one
  // that aborts. The two flags may stay uninitialised because the process dies before they are
  // read.
  EXPECT_DEATH(RunGeneralizedRansacAndEvaluateResults(
                   {{s.feature_ids, s.image_points, s.G_points}}, {s.C_T_I.Inverse()}, Pose(),
                   FlagOptions(), false, &inliers, &G_T_I, &refined, &gravity_ok),
               "GP3P called with less than 2 cameras\\.");
}

}  // namespace
}  // namespace localization
