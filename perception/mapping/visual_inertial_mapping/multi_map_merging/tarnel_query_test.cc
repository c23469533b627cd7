/*
 * Checks how localization results become an alignment between two maps and then keypoint
 * constraints. Results with a known transform and a chosen number of agreeing entries go through
 * the filter, and the tests look at its verdict, inliers, ratio, estimate and log. Gravity
 * alignment is tested on a single tilted pose, and constraint creation on a small synthetic map
 * with hand-written matches.
 */
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/map_data/map_structure/testing/map_testing.h"

namespace multi_map_merging {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

Transformation Pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  Eigen::Matrix<double, 3, 4> T;
  T << R, p;
  return Transformation(T);
}

Eigen::Matrix3d Yaw(double yaw) {
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// `num_agreeing` results whose sample is db_T_query (up to small noise), the rest scattered far.
QueryResults Results(int num_results, int num_agreeing, const Transformation& db_T_query) {
  QueryResults results;
  for (int k = 0; k < num_results; ++k) {
    QueryResult result;
    result.G_T_I = Pose(Yaw(0.1 * k), Eigen::Vector3d(k, 0.5 * k, 0.1));
    // Agreeing samples differ by at most 0.02 in yaw and 0.15 in x; k = 7 gives 0.01 and 0.15.
    // Scattered ones with neighbouring k lie about 47 units apart, so they do not support each
    // other either.
    const Transformation sample =
        k < num_agreeing ? db_T_query * Pose(Yaw(0.01 * (k % 3)), Eigen::Vector3d(0.05 * (k % 4), 0, 0))
                         : Pose(Yaw(0.7 * k), Eigen::Vector3d(40.0 * k, -25.0 * k, 3.0 * k));
    // Composed so that tarnel_db_T_I times the inverse of G_T_I gives the sample back.
    result.tarnel_db_T_I = sample * result.G_T_I;
    results.push_back(result);
  }
  return results;
}

TEST(PreAlignmentTest, AcceptsAConsistentMajorityAndRejectsTheRest) {
  const Transformation db_T_query = Pose(Yaw(0.6), Eigen::Vector3d(3, -2, 0.5));
  Transformation estimate;
  std::vector<int> inliers;
  QueryStatistics statistics;
  {
    android_stand_in::ScopedLogCapture capture;
    // All eight results agree, but nine are asked for, so the count alone causes the refusal.
    EXPECT_FALSE(FilterTarnelQueryResultsAndComputePreAlignment(
        Results(8, 8, db_T_query), 9, &estimate, &inliers, &statistics, 2.0, 0.174));
    EXPECT_TRUE(capture.Contains(5, "Discarding merge since only 8 valid constraints from "
                                    "localization."));
  }
  ASSERT_TRUE(FilterTarnelQueryResultsAndComputePreAlignment(
      Results(12, 10, db_T_query), 5, &estimate, &inliers, &statistics, 2.0, 0.174));
  EXPECT_EQ(inliers.size(), 10u);
  EXPECT_NEAR(statistics.inlier_ratio, 10.0 / 12.0, 1e-12);
  // Entries stay in input order: index 9 is the last agreeing result and index 10 the first
  // scattered one.
  EXPECT_TRUE(statistics.entries[9].is_inlier);
  EXPECT_FALSE(statistics.entries[10].is_inlier);
  // The agreeing samples are shifted by 0.065 in x on average, so the estimate is close to the
  // truth but not equal to it.
  EXPECT_LT((estimate.translation() - db_T_query.translation()).norm(), 0.1);

  android_stand_in::ScopedLogCapture capture;
  // Three agreeing results meet the minimum of three, so this refusal has to come from the ratio,
  // 3 / 12 = 0.25.
  EXPECT_FALSE(FilterTarnelQueryResultsAndComputePreAlignment(
      Results(12, 3, db_T_query), 3, &estimate, &inliers, &statistics, 2.0, 0.174));
  EXPECT_LE(statistics.inlier_ratio, 0.75);
  EXPECT_TRUE(capture.Contains(5, "transformation inliers and ratio is : "));
}

TEST(PreAlignmentTest, GravityAlignmentKeepsYawAndTranslationOnly) {
  // The tilt about X is applied inside the yaw, which leaves the X axis level at heading 0.8. The
  // yaw to recover is therefore exactly 0.8.
  const Eigen::Matrix3d R =
      Yaw(0.8) * Eigen::AngleAxisd(5.0 * M_PI / 180, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Transformation aligned = GravityAligned(Pose(R, Eigen::Vector3d(1, 2, 3)));
  const Eigen::Matrix3d R_aligned = aligned.T().topLeftCorner<3, 3>();
  EXPECT_TRUE(R_aligned.isApprox(Yaw(0.8), 1e-12));
  EXPECT_EQ(aligned.translation(), Eigen::Vector3d(1, 2, 3));
}

TEST(KeypointConstraintsTest, InlierMatchesPointAtTheDatabaseLandmarks) {
  auto built = map_structure::map_testing::BuildSyntheticMap({});
  const auto& db_keyframe = built.keyframes[1];
  const auto& table = db_keyframe->GetVisualConstraints(0);
  QueryResults results(2);
  results[1].keyframe_id = engine_data::KeyframeId(generic::UniqueId(0x8777, 7));
  results[1].camera_index = 1;
  // The 4 is the query keypoint and the final 2 the row in the database keyframe's table, whose
  // landmark is expected at the end.
  results[1].inliers.push_back({4, engine_data::KeyframeId(db_keyframe.GetId()), 0, 2});
  // Result 0 has a match too but is missing from the inlier list {1}, so it must add nothing.
  results[0].inliers.push_back({5, engine_data::KeyframeId(db_keyframe.GetId()), 0, 3});
  // Starts with one element to show that new constraints are appended: one old plus one new makes
  // two.
  std::vector<KeypointConstraint> constraints(1);
  const generic::UniqueId query_id(0x8555, 5);
  GetKeypointConstraints(*built.map, query_id, results, {1}, &constraints);
  ASSERT_EQ(constraints.size(), 2u);
  const KeypointConstraint& c = constraints[1];
  EXPECT_EQ(c.source_tarnel_id, query_id);
  EXPECT_EQ(c.keyframe_id, results[1].keyframe_id);
  EXPECT_EQ(c.camera_index, 1);
  EXPECT_EQ(c.keypoint_index, 4);
  EXPECT_EQ(c.target_tarnel_id, built.map->GetId());
  EXPECT_EQ(c.target_landmark_id, table.GetPointLandmark(2).GetId());
}

}  // namespace
}  // namespace multi_map_merging
