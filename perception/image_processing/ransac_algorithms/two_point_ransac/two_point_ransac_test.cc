/*
 * Exercises the direction test and the minimal solver that recovers a translation from two flow
 * vectors once the rotation is known. Flow builds single records by hand for the direction cases,
 * while MakeScene draws a random two-view scene from a seed and derives its rotation-corrected
 * flow, which the solver tests index together with the second-frame points. Degenerate samples
 * must be refused without touching the outputs, and the death tests match the text of the failed
 * CHECKs.
 */
#include "perception/image_processing/ransac_algorithms/two_point_ransac/two_point_ransac.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace two_point_ransac {
namespace {

// As the expectations in ParameterSets show, the first number is compared with the squared flow
// length, the flag is the answer for flows below it, and the last number is a lower bound on the
// cosine between flow and e.
constexpr DirectionCheckParameters kSignChoice = {1e-18, false, 0.0};
// 0.9698 is the cosine of about 14.1 degrees, so a flow 5 degrees off (0.9962) passes and one 20
// degrees off (0.9397) does not.
constexpr DirectionCheckParameters kScoring = {1e-18, false, 0.9698};
constexpr DirectionCheckParameters kFinal = {1e-5, true, 0.0};

// A flow starting at `start` under t = (0, 0, -1), where e(p) = p: `length` along e turned by
// `degrees`.
RotationCorrectedFlowInfo Flow(const Eigen::Vector2d& start, double length, double degrees) {
  RotationCorrectedFlowInfo info;
  info.rotated_point = start;
  info.flow = Eigen::Rotation2Dd(degrees * M_PI / 180.0) * start.normalized() * length;
  // The squared norm is stored beside the flow, so a test that changes one by hand must keep the
  // other in step.
  info.flow_squared_norm = info.flow.squaredNorm();
  return info;
}

TEST(DirectionCheck, ParameterSets) {
  const Eigen::Vector3d t(0, 0, -1);
  const Eigen::Vector2d start(0.2, 0.1);
  struct Case {
    const char* name;
    RotationCorrectedFlowInfo flow;
    bool sign_choice, scoring, final_inliers;
  };
  // The small flow of length 0.002 has squared norm 4e-6, under the 1e-5 of kFinal, so its
  // direction is ignored and it passes. At length 0.05 the squared norm is 2.5e-3 and the
  // direction decides.
  const Case cases[] = {
      {"zero flow", Flow(start, 0.0, 0), false, false, true},
      {"along e", Flow(start, 0.05, 0), true, true, true},
      {"5 degrees off", Flow(start, 0.05, 5), true, true, true},
      {"20 degrees off", Flow(start, 0.05, 20), true, false, true},
      {"against e", Flow(start, 0.05, 180), false, false, false},
      {"small flow against e", Flow(start, 0.002, 180), false, false, true},
  };
  for (const Case& c : cases) {
    const Eigen::Vector2d end = c.flow.rotated_point + c.flow.flow;
    EXPECT_EQ(IsDirectionConsistent(c.flow, end, t, kSignChoice), c.sign_choice) << c.name;
    EXPECT_EQ(IsDirectionConsistent(c.flow, end, t, kScoring), c.scoring) << c.name;
    EXPECT_EQ(IsDirectionConsistent(c.flow, end, t, kFinal), c.final_inliers) << c.name;
  }
}

TEST(DirectionCheck, InconsistentRecordKeepsItsOtherFields) {
  const Eigen::Vector3d t(0, 0, -1);
  const RotationCorrectedFlowInfo against = Flow(Eigen::Vector2d(0.2, 0.1), 0.05, 180);
  DirectionCheckInfo info;
  // 3.0 and 4.0 are markers: for an inconsistent flow the call may set the flag but must leave
  // these two fields as the caller had them.
  info.projection_squared = 3.0;
  info.scaled_norm = 4.0;
  ComputeDirectionCheckInfo(against, against.rotated_point + against.flow, t, &info);
  EXPECT_TRUE(info.inconsistent);
  EXPECT_EQ(info.projection_squared, 3.0);
  EXPECT_EQ(info.scaled_norm, 4.0);
}

struct TwoPointScene {
  ransac_testing::TwoViewScene scene;
  std::vector<RotationCorrectedFlowInfo> flow;
};

TwoPointScene MakeScene(int seed) {
  // The generator is seeded from the argument alone, so the seed printed by a failing case is
  // enough to repeat it.
  std::mt19937 rng(seed);
  TwoPointScene s{ransac_testing::RandomTwoViewScene(&rng, 10), {}};
  ComputeRotationCorrectedFlowInfos(s.scene.x1, s.scene.x2, std::vector<unsigned char>(10, 1),
                                    s.scene.R, &s.flow);
  return s;
}

TEST(SolveTwoPoint, ExactTranslationUnderTheKnownRotation) {
  for (int seed = 0; seed < 20; ++seed) {
    const TwoPointScene s = MakeScene(seed);
    Eigen::Matrix3d E;
    Eigen::Matrix<double, 3, 4> P;
    ASSERT_TRUE(SolveTwoPoint(1e-18, s.flow[0], s.scene.x2.col(0), s.flow[1], s.scene.x2.col(1),
                              s.scene.R, &E, &P))
        << seed;
    // Two flow directions cannot tell the length of t, so the scene's translation is normalized
    // before the comparison.
    EXPECT_LT((P.col(3) - s.scene.t.normalized()).norm(), 1e-9) << seed;
    EXPECT_EQ(P.leftCols<3>(), s.scene.R);
    const Eigen::Vector3d t = P.col(3);
    // Column by column this is E = [t]x R, built with the t stored in P.
    for (int c = 0; c < 3; ++c) EXPECT_LT((E.col(c) - t.cross(s.scene.R.col(c))).norm(), 1e-15);
  }
}

TEST(SolveTwoPoint, DegenerateSamples) {
  const TwoPointScene s = MakeScene(3);
  const Eigen::Matrix3d R = s.scene.R;
  // Filled with a marker value so that the last two expectations can show that none of the failing
  // calls wrote to E or P.
  Eigen::Matrix3d E = Eigen::Matrix3d::Constant(7.0);
  Eigen::Matrix<double, 3, 4> P = Eigen::Matrix<double, 3, 4>::Constant(7.0);

  // Zero flow at either point.
  RotationCorrectedFlowInfo still = s.flow[0];
  still.flow.setZero();
  still.flow_squared_norm = 0.0;
  EXPECT_FALSE(SolveTwoPoint(1e-18, still, still.rotated_point, s.flow[1], s.scene.x2.col(1), R,
                             &E, &P));
  EXPECT_FALSE(SolveTwoPoint(1e-18, s.flow[0], s.scene.x2.col(0), still, still.rotated_point, R,
                             &E, &P));
  // Parallel flow lines (as homogeneous vectors, the same image line): the second flow is the
  // first moved along itself, so the lines do not fix a focus of expansion.
  RotationCorrectedFlowInfo shifted = s.flow[0];
  shifted.rotated_point += 0.5 * s.flow[0].flow;
  EXPECT_FALSE(SolveTwoPoint(1e-18, s.flow[0], s.scene.x2.col(0), shifted,
                             shifted.rotated_point + shifted.flow, R, &E, &P));
  // One flow reversed: the lines still meet at the focus of expansion, but no sign of t agrees
  // with both flows.
  RotationCorrectedFlowInfo reversed = s.flow[1];
  // Starting at the second-frame point with the flow negated walks the same segment from its other
  // end, so the line stays and only the direction flips.
  reversed.rotated_point = s.scene.x2.col(1);
  reversed.flow = -s.flow[1].flow;
  EXPECT_FALSE(SolveTwoPoint(1e-18, s.flow[0], s.scene.x2.col(0), reversed,
                             reversed.rotated_point + reversed.flow, R, &E, &P));
  EXPECT_EQ(E, Eigen::Matrix3d::Constant(7.0));
  EXPECT_EQ(P, (Eigen::Matrix<double, 3, 4>::Constant(7.0)));
}

TEST(TwoPointDeathTest, Checks) {
  const TwoPointScene s = MakeScene(1);
  Eigen::Matrix3d E;
  Eigen::Matrix<double, 3, 4> P;
  EXPECT_DEATH(SolveTwoPoint(1e-18, s.flow[0], s.scene.x2.col(0), s.flow[1], s.scene.x2.col(1),
                             s.scene.R, nullptr, &P),
               "'estimated_E' Must be non NULL");
  EXPECT_DEATH(SolveTwoPoint(1e-18, s.flow[0], s.scene.x2.col(0), s.flow[1], s.scene.x2.col(1),
                             s.scene.R, &E, nullptr),
               "'estimated_P' Must be non NULL");
  std::vector<RotationCorrectedFlowInfo> flow;
  // Three flags against ten points break the size agreement. The parentheses are escaped because
  // the pattern is a regular expression.
  EXPECT_DEATH(ComputeRotationCorrectedFlowInfos(s.scene.x1, s.scene.x2,
                                                 std::vector<unsigned char>(3, 1), s.scene.R,
                                                 &flow),
               "static_cast<size_t>\\(points_1.cols\\(\\)\\) == is_valid_measurement.size\\(\\)");
  std::vector<DirectionCheckInfo> info;
  // The vector already has unit length, so it is the false flag, not the value, that trips the
  // check.
  EXPECT_DEATH(ComputeDirectionCheckInfos(s.flow, s.scene.x2, std::vector<unsigned char>(10, 1),
                                          Eigen::Vector3d(0, 0, 1), false, &info),
               "is_unit_norm_T == true");
}

}  // namespace
}  // namespace two_point_ransac
