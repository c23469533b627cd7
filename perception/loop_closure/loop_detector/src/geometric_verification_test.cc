/*
 * Tests the relative pose estimate from two matched views, and the gravity check, on synthetic
 * data with a known answer. TwoViews projects random points through the pose from MapTQuery into
 * both cameras and spoils the tail of the matches; Verify then runs VerifyRelativePose and gathers
 * its outputs in an Out. The numeric fields of Out start at recognisable fill values, so a test
 * can tell an untouched output from a written one. The fixture sets the seed flags before a test
 * builds its generators, which makes the results repeatable.
 */
#include "perception/loop_closure/loop_detector/include/loop_detector/geometric_verification.h"

#include <cmath>
#include <random>

#include "Eigen/Geometry"
#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "gtest/gtest.h"
#include "testing/log_lines.h"

namespace loop_detector {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
// Multiplying by this turns degrees into radians, dividing turns radians into degrees.
constexpr double kDeg = M_PI / 180.0;

loop_closure::LoopDetectorOptionsVerification Options() {
  return loop_closure::MakeLoopDetectorInitOptions("lens_invariant_ocvfreak",
                                                   loop_closure::OptionsPreset::kFromFlags)
      .verification_options;
}

struct Matches {
  Eigen::Matrix2Xd map, query;
  std::vector<bool> inlier;
};

// Two views 1 m apart of points 3-8 m from the map camera, `noise` normalised, the last
// `outlier_share` of the matches replaced by random points.
Matches TwoViews(const Pose& map_T_query, int n, double outlier_share, double noise, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> depth(3.0, 8.0), lateral(-0.6, 0.6);
  std::normal_distribution<double> pixel(0.0, noise);
  const Pose query_T_map = map_T_query.Inverse();
  Matches m;
  m.map.resize(2, n);
  m.query.resize(2, n);
  // Rounded because the product may fall just beside a whole number: 0.3 of 200 gives 60 outliers,
  // at indices 140 to 199.
  const int num_outliers = static_cast<int>(std::round(outlier_share * n));
  for (int i = 0; i < n; ++i) {
    const double z = depth(rng);
    // Scaling the lateral offsets by the depth keeps the map projection within 0.6 of the image
    // centre on both axes, whatever the depth.
    const Eigen::Vector3d X(lateral(rng) * z, lateral(rng) * z, z);
    const Eigen::Vector3d Y = query_T_map * X;
    m.map.col(i) = X.hnormalized() + Eigen::Vector2d(pixel(rng), pixel(rng));
    m.query.col(i) = Y.hnormalized() + Eigen::Vector2d(pixel(rng), pixel(rng));
    const bool outlier = i >= n - num_outliers;
    // Only the query side is replaced. A random point can still lie near the epipolar line by
    // chance, so `inlier` records how a match was made, not whether it fits the pose.
    if (outlier) m.query.col(i) = Eigen::Vector2d(lateral(rng), lateral(rng));
    m.inlier.push_back(!outlier);
  }
  return m;
}

// The translation is normalised to length 1 because two views alone give only its direction;
// estimates can then be compared with it by angle.
Pose MapTQuery() {
  const Eigen::Matrix3d R = Eigen::AngleAxisd(8.0 * kDeg, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())
                                .toRotationMatrix();
  return Pose((Eigen::Matrix<double, 3, 4>() << R, Eigen::Vector3d(0.8, 0.1, 0.59).normalized())
                  .finished());
}

struct Out {
  bool ok = false;
  double ratio = -1.0;
  // Four sevens have norm 14, so they cannot be mistaken for a unit quaternion.
  Eigen::Vector4d q = Eigen::Vector4d::Constant(7);
  Eigen::Vector3d p = Eigen::Vector3d::Constant(7);
  Eigen::Matrix<double, 5, 5> covariance = Eigen::Matrix<double, 5, 5>::Constant(7);
  std::vector<int> inliers;
};

Out Verify(generic::RandomGenerator* random, const Matches& m,
           const loop_closure::LoopDetectorOptionsVerification& options) {
  Out out;
  out.ok = VerifyRelativePose(random, m.map, m.query, options, &out.ratio, &out.q, &out.p,
                              &out.covariance, &out.inliers);
  return out;
}

class GeometricVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_random_generator_seed = 1234;
  }
};

// Rounding can push the dot product of two parallel unit vectors slightly above 1, where acos
// returns NaN; the min prevents that.
double AngleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::min(1.0, a.normalized().dot(b.normalized()))) / kDeg;
}

// Both poses get the true translation, so only the rotation can differ and p_error is of no
// interest.
double RotationErrorDegrees(const Pose& truth, const Eigen::Vector4d& q) {
  double p_error, theta_error;
  geometry_toolbox::ErrorBetweenTwoTransformation(truth, Pose(q, truth.translation()), &p_error,
                                                  &theta_error);
  return theta_error / kDeg;
}

// Two views 1 m apart, points 3-8 m away, 0.5 px noise (f = 500), 30 % outliers. The pose comes
// unrefined from the best minimal sample, so single scenes vary: one scene is checked exactly,
// and the share of 30 scenes within tolerance is held by a floor (16 of 30 first measured).
TEST_F(GeometricVerificationTest, RecoversRelativePoseDespiteOutliers) {
  auto options = Options();
  options.compute_relative_pose_covariance = false;
  const Pose truth = MapTQuery();
  {
    generic::RandomGenerator random;
    const Out out = Verify(&random, TwoViews(truth, 200, 0.3, 0.001, 3), options);
    ASSERT_TRUE(out.ok);
    // 140 of the 200 matches are true, and the tolerance leaves room for 10 more or fewer.
    EXPECT_NEAR(out.ratio, 0.7, 0.05);
    EXPECT_LT(RotationErrorDegrees(truth, out.q), 1.0);
    EXPECT_NEAR(out.p.norm(), 1.0, 1e-9);
    EXPECT_LT(AngleDegrees(out.p, truth.translation()), 5.0);
    // With the covariance switched off the output is set to identity, not left at its fill value
    // of 7.
    EXPECT_EQ(out.covariance, (Eigen::Matrix<double, 5, 5>::Identity()));
  }
  int within = 0;
  for (uint32_t seed = 0; seed < 30; ++seed) {
    // A new generator for each scene restarts from the same seed, so a scene's result does not
    // depend on the scenes before it.
    generic::RandomGenerator random;
    const Out out = Verify(&random, TwoViews(truth, 200, 0.3, 0.001, seed), options);
    // A failed verification counts as out of tolerance, and its untouched pose is not evaluated.
    within += out.ok && RotationErrorDegrees(truth, out.q) < 1.0 &&
              AngleDegrees(out.p, truth.translation()) < 5.0;
  }
  EXPECT_GE(within, 14);
}

TEST_F(GeometricVerificationTest, TooFewMatches) {
  generic::RandomGenerator random;
  auto options = Options();
  // Set here so that 7 matches are one too few whatever the flags say. The call then writes a
  // ratio of 0 over the initial -1 but leaves the quaternion alone.
  options.ransac_image_to_image_matching.min_num_points = 8;
  const Out out = Verify(&random, TwoViews(MapTQuery(), 7, 0.0, 0.0, 1), options);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.ratio, 0.0);
  EXPECT_EQ(out.q, Eigen::Vector4d::Constant(7));
}

TEST_F(GeometricVerificationTest, CovarianceSubsetIsReproducible) {
  auto options = Options();
  options.compute_relative_pose_covariance = true;
  options.max_num_points_covariance_calc = 60;
  const Matches m = TwoViews(MapTQuery(), 100, 0.2, 0.0005, 5);
  std::vector<int> first;
  for (int run = 0; run < 2; ++run) {
    generic::RandomGenerator random;
    const Out out = Verify(&random, m, options);
    ASSERT_TRUE(out.ok);
    // The ratio counts all 80 true matches out of 100, although the inlier list is cut to 60;
    // taken from the shortened list it would be 0.6.
    EXPECT_DOUBLE_EQ(out.ratio, 0.8);
    ASSERT_EQ(out.inliers.size(), 60u);
    for (int i : out.inliers) EXPECT_TRUE(m.inlier[i]);
    EXPECT_TRUE(out.covariance.allFinite());
    // Identity is what a call without covariance calculation returns, so this shows that one was
    // computed.
    EXPECT_NE(out.covariance, (Eigen::Matrix<double, 5, 5>::Identity()));
    if (run == 0) first = out.inliers;
    else EXPECT_EQ(out.inliers, first);
  }
}

TEST_F(GeometricVerificationTest, GeneratorAdvancesOncePerCall) {
  const Matches m = TwoViews(MapTQuery(), 100, 0.3, 0.001, 9);
  auto options = Options();
  options.compute_relative_pose_covariance = false;
  generic::RandomGenerator a, b;
  const Out out_a = Verify(&a, m, options);
  std::minstd_rand reference(static_cast<uint32_t>(FLAGS_random_generator_seed));
  // Takes the first number of the reference sequence: 1234 * 48271 = 59566414, which is below the
  // modulus and so stays as it is.
  EXPECT_EQ(reference(), 1234u * 48271u % 2147483647u);
  EXPECT_EQ((*a.engine())(), reference());  // exactly one draw was taken
  (*b.engine())();
  const Out out_b = Verify(&b, m, options);  // same state as a had: same result
  // b and c each discard one number first, so both calls start from the same engine state. The
  // call on a started at the seed itself, which is why only its success is checked.
  generic::RandomGenerator c;
  (*c.engine())();
  const Out out_c = Verify(&c, m, options);
  EXPECT_EQ(out_b.inliers, out_c.inliers);
  EXPECT_EQ(out_b.q, out_c.q);
  EXPECT_EQ(out_b.p, out_c.p);
  EXPECT_TRUE(out_a.ok);
}

TEST(GravityConsistencyTest, Table) {
  // The real part comes last in these quaternions.
  const Eigen::Vector4d identity(0, 0, 0, 1);
  struct Case {
    const char* name;
    Eigen::Vector3d map_gravity, query_gravity;
    bool expected;
  };
  // The first case differs in length only, so direction alone decides. The 4.9 degree case lies
  // just inside the limit of 5 passed below.
  const std::vector<Case> cases = {
      {"same direction", {0, 0, 1}, {0, 0, 2}, true},
      {"90 degrees apart", {0, 0, 1}, {0, 1, 0}, false},
      {"4.9 degrees apart", {0, 0, 1}, {0, std::sin(4.9 * kDeg), std::cos(4.9 * kDeg)}, true},
      {"zero query gravity", {0, 0, 1}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckGravityConsistency(c.map_gravity, c.query_gravity, identity, 5.0), c.expected);
  }
  // The query gravity is turned into the map camera by the rotation.
  const Pose rotated((Eigen::Matrix<double, 3, 4>() << Eigen::AngleAxisd(
                          M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix(),
                      Eigen::Vector3d::Zero()).finished());
  // Works out to (0, 1, 0), the same vector that fails as "90 degrees apart" under the identity
  // rotation; here the rotation brings it back to (0, 0, 1).
  const Eigen::Vector3d g_query = rotated.R().transpose() * Eigen::Vector3d(0, 0, 1);
  EXPECT_TRUE(CheckGravityConsistency({0, 0, 1}, g_query, rotated.quaternion(), 5.0));

  android_stand_in::ScopedLogCapture capture;
  // A zero map gravity passes and logs a message, whereas the zero query gravity in the table
  // fails. The capture has to exist before this call to see the message.
  EXPECT_TRUE(CheckGravityConsistency({0, 0, 0}, {0, 0, 1}, identity, 5.0));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, 5, "Missing gravity information for gravity check. map:0 query: 1"));
}

}  // namespace
}  // namespace loop_detector
