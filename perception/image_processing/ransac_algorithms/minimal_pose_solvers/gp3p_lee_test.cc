/*
 * Checks GP3PLee and ComputeDepthsE3Q3 against synthetic rigs whose true pose or depths are known.
 * Random scenes and hand-built rig points are both turned into a Sample, which Solve hands to the
 * solver. Each solve gets a fresh list, since the solver appends and the tests look at the whole
 * list. A refused degenerate sample and a failed absolute orientation both return false, so those
 * tests also capture the log to tell the two apart.
 */
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/gp3p_lee.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/absolute_pose_scene.h"

namespace minimal_pose_solvers {
namespace {

constexpr int kWarning = 5;  // Android's WARN priority

// Index i ties together one ray, the centre it starts from and the map point it hits; changing one
// array alone makes the sample inconsistent, which the degenerate cases do on purpose.
struct Sample {
  Eigen::Vector3d f[3], c[3], X[3];
};

Sample FromScene(const ransac_testing::RigScene& scene) {
  Sample s;
  for (int i = 0; i < 3; ++i) {
    s.f[i] = scene.bearings.col(i);
    s.c[i] = scene.camera_centres.col(i);
    s.X[i] = scene.G_points.col(i);
  }
  return s;
}

bool Solve(const Sample& s, std::vector<PoseMatrix>* out) {
  return GP3PLee(s.f[0], s.f[1], s.f[2], s.c[0], s.c[1], s.c[2], s.X[0], s.X[1], s.X[2], out);
}

// A sample seen by a rig at the map origin: rays from `centres` through the rig-frame points Y,
// map points R Y + t.
Sample FromRigPoints(const Eigen::Vector3d (&Y)[3], const Eigen::Vector3d (&centres)[3]) {
  // An arbitrary rotation and translation, so that map and rig coordinates differ and the two
  // frames cannot be confused unnoticed.
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).matrix();
  const Eigen::Vector3d t(1.0, -2.0, 0.5);
  Sample s;
  for (int i = 0; i < 3; ++i) {
    s.c[i] = centres[i];
    // The true depth along this ray is the distance from the centre to Y[i], so Y[i] must differ
    // from its centre or the bearing becomes a zero vector.
    s.f[i] = (Y[i] - centres[i]).normalized();
    s.X[i] = R * Y[i] + t;
  }
  return s;
}

TEST(GP3PLeeTest, RecoversTheRigPoseOnNoiseFreeScenes) {
  std::mt19937 rng(11);
  const int kDraws = 2000;
  int found = 0;
  for (int draw = 0; draw < kDraws; ++draw) {
    const ransac_testing::RigScene scene = ransac_testing::RandomRigScene(&rng, 3);
    std::vector<PoseMatrix> poses;
    const bool ok = Solve(FromScene(scene), &poses);
    // A failed draw is only skipped here, but it still counts as a miss because the final bound is
    // taken over all draws: at least 1980 of 2000 must succeed.
    if (!ok) continue;
    ASSERT_LE(poses.size(), 8u);
    for (const PoseMatrix& T : poses) {
      // Three rays can fit several poses, so it is enough that one of them is the true one. The
      // break keeps a draw with two matching poses from being counted twice.
      if (ransac_testing::PoseDifference(T, scene.G_T_B()) < 1e-6) {
        ++found;
        break;
      }
    }
  }
  EXPECT_GE(found, 0.99 * kDraws);
}

TEST(GP3PLeeTest, DegenerateSamplesFailQuietly) {
  std::mt19937 rng(3);
  const Sample base = FromScene(ransac_testing::RandomRigScene(&rng, 3));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    Sample sample;
  };
  std::vector<Case> cases;
  {
    Case c{"collinear map points", base};
    // The small offset leaves the third point slightly away from the exact extrapolation, so a
    // solver that only looks for an exactly zero cross product would not catch this case.
    c.sample.X[2] = c.sample.X[0] + 2.5 * (c.sample.X[1] - c.sample.X[0]) +
                    Eigen::Vector3d(1e-7, 0.0, 0.0);
    cases.push_back(c);
  }
  {
    Case c{"two equal map points", base};
    c.sample.X[1] = c.sample.X[0];
    cases.push_back(c);
  }
  {
    Case c{"three parallel bearings", base};
    c.sample.f[1] = c.sample.f[2] = c.sample.f[0];
    cases.push_back(c);
  }
  {
    Case c{"two near rays from one centre", base};
    c.sample.c[1] = c.sample.c[0];
    // The axis is perpendicular to the bearing, so the rotation turns the ray by its full angle,
    // about 0.00396 rad, just under atan(0.004). An axis with a part along the bearing would turn
    // it by less.
    const Eigen::Vector3d axis = c.sample.f[0].unitOrthogonal();
    c.sample.f[1] = Eigen::AngleAxisd(0.99 * std::atan(0.004), axis) * c.sample.f[0];
    cases.push_back(c);
  }
  {
    Case c{"NaN bearing", base};
    // Comparisons with NaN are false, so a check of the form "value < limit" lets it through;
    // these cases make sure that it is refused all the same.
    c.sample.f[2].x() = nan;
    cases.push_back(c);
  }
  {
    Case c{"NaN map point", base};
    c.sample.X[1].z() = nan;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that a log entry is reported under the case that caused it.
    android_stand_in::ScopedLogCapture capture;
    std::vector<PoseMatrix> poses;
    EXPECT_FALSE(Solve(c.sample, &poses));
    EXPECT_TRUE(poses.empty());
    EXPECT_TRUE(capture.Entries().empty());
  }
}

// The first two rays are about 0.002 rad apart, at depths 30 and 60. From one shared centre the
// sample must be refused; with the centres 0.2 apart the same two directions must give a pose.
TEST(GP3PLeeTest, NearlyEqualRaysFromDifferentCentresAreUsable) {
  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, 0.1, 1.0).normalized();
  const Eigen::Vector3d f2 =
      Eigen::AngleAxisd(0.5 * std::atan(0.004), axis.unitOrthogonal()) * axis;
  for (const Eigen::Vector3d& c2 : {Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(0.2, 0.0, 0.0)}) {
    const Eigen::Vector3d centres[3] = {Eigen::Vector3d::Zero(), c2, Eigen::Vector3d(0, 0.3, 0)};
    const Eigen::Vector3d Y[3] = {30.0 * axis, c2 + 60.0 * f2, Eigen::Vector3d(-4.0, 3.0, 20.0)};
    const Sample s = FromRigPoints(Y, centres);
    std::vector<PoseMatrix> poses;
    EXPECT_EQ(Solve(s, &poses), c2.x() != 0.0) << c2.transpose();
  }
}

// Depth equations of chosen lines and depths; the admissible triples come back, the others not.
TEST(GP3PLeeTest, DepthsOutsideTheirRangesAreNotReturned) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  auto random_unit = [&] {
    return Eigen::Vector3d(normal(rng), normal(rng), normal(rng)).normalized();
  };
  Eigen::Vector3d f[3], p[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = random_unit();
    // Each p is perpendicular to its ray, at 0.3, 0.6 and 0.9 from the origin, so it is the point
    // of the line nearest the origin and depths are counted from there.
    p[i] = f[i].unitOrthogonal() * 0.3 * (i + 1);
  }
  struct Case {
    Eigen::Vector3d depths;
    bool admissible;
  };
  // The first triple is inside the ranges; each of the others breaks one limit: l1 above 350, l2
  // negative, l3 negative.
  const Case cases[] = {{{20.0, 30.0, 40.0}, true},
                        {{400.0, 30.0, 40.0}, false},
                        {{20.0, -5.0, 40.0}, false},
                        {{20.0, 30.0, -5.0}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depths.transpose());
    Eigen::Matrix<double, 3, 6> K;
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int row = 0; row < 3; ++row) {
      const int i = pairs[row][0], j = pairs[row][1];
      const Eigen::Vector3d dp = p[i] - p[j];
      const Eigen::Vector3d Yi = p[i] + c.depths(i) * f[i], Yj = p[j] + c.depths(j) * f[j];
      // Expanding |dp + li fi - lj fj|^2 - D^2 gives these six terms, with D^2 taken from the
      // chosen points. The chosen depths therefore solve all three rows even when inadmissible,
      // and only the range limits can keep them out.
      K.row(row) << 1.0, -2.0 * f[i].dot(f[j]), 2.0 * dp.dot(f[i]), 1.0, -2.0 * dp.dot(f[j]),
          dp.squaredNorm() - (Yi - Yj).squaredNorm();
    }
    std::vector<Eigen::Vector3d> lambdas;
    // The return value is not checked, because the same equations may have another, admissible
    // solution when the chosen triple is not admissible.
    ComputeDepthsE3Q3(K, &lambdas);
    bool returned = false;
    for (const Eigen::Vector3d& l : lambdas) {
      EXPECT_GE(l(0), 0.0);
      EXPECT_LE(l(0), 350.0);
      EXPECT_GE(l(1), 0.0);
      EXPECT_GE(l(2), 0.0);
      returned |= (l - c.depths).norm() < 1e-6;
    }
    EXPECT_EQ(returned, c.admissible);
  }
}

// The first two rig points differ by (0, 0, 10) only, while the three centres are distinct and the
// points are not collinear. The sample thus passes the degeneracy checks and fails later, in the
// absolute orientation.
TEST(GP3PLeeTest, VerticalFirstPairFailsTheAbsoluteOrientationWithTwoWarnings) {
  const Eigen::Vector3d centres[3] = {Eigen::Vector3d::Zero(), Eigen::Vector3d(0.3, 0, 0),
                                      Eigen::Vector3d(0, 0.3, 0)};
  const Eigen::Vector3d Y[3] = {Eigen::Vector3d(1.0, 2.0, 10.0), Eigen::Vector3d(1.0, 2.0, 20.0),
                                Eigen::Vector3d(-3.0, 1.0, 15.0)};
  const Sample s = FromRigPoints(Y, centres);
  android_stand_in::ScopedLogCapture capture;
  std::vector<PoseMatrix> poses;
  EXPECT_FALSE(Solve(s, &poses));
  const std::vector<android_stand_in::LogEntry>& entries = capture.Entries();
  // The log line carries its source location first and a line break last.
  auto message = [](const android_stand_in::LogEntry& e) {
    // Without a space, find returns npos and npos + 1 wraps to 0, so the whole text is kept.
    std::string text = e.text.substr(e.text.find(' ') + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, kWarning);
  // Searching backwards from position 0 makes this a prefix test; the number printed after it is
  // left open.
  EXPECT_EQ(message(entries[0]).rfind("sin_y = ", 0), 0u) << entries[0].text;
  EXPECT_EQ(entries[1].priority, kWarning);
  EXPECT_EQ(message(entries[1]),
            "gP3P solver failed in computing the absolute orientation on samples that where "
            "accepted as non-degenerate.");
  // Only poses completed before the failure are kept, and each is a pose.
  for (const PoseMatrix& T : poses) EXPECT_TRUE(T.allFinite());
}

}  // namespace
}  // namespace minimal_pose_solvers
