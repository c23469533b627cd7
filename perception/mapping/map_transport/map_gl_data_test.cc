/*
 * Checks the drawing data built from a map: the ring of line segments, the point clouds, the
 * statistics and the uncertainty ellipse. The map tests build a synthetic map, change a few
 * keyframes or landmarks, call UpdateFromMap and compare the result with values worked out from
 * the same map. Later updates in a test reuse the same data object, so they also check that
 * earlier results are replaced. The last part checks that a copy taken before an update keeps its
 * contents.
 */
#include "perception/mapping/map_transport/map_gl_data.h"

#include <cmath>

#include <gtest/gtest.h>

#include "perception/mapping/map_structure/testing/map_testing.h"

namespace map_transport {
namespace {

using map_structure::map_testing::BuildSyntheticMap;
using map_structure::map_testing::SyntheticMapOptions;

TEST(GraphDataTest, RingKeepsTheNewestSegmentsAndColoursTheSlotWritten) {
  engine_data::GraphData graph;
  // This adds 10001 segments to a ring of 10000: the last one overwrites slot 0, so the write
  // index ends at 1 while the count stays at 10000.
  for (int i = 0; i <= 10000; ++i) graph.AddSegment(Eigen::Vector3d(i, 0, 0), Eigen::Vector3d(0, i, 0));
  EXPECT_EQ(graph.count, 10000);
  EXPECT_EQ(graph.write_index, 1);
  EXPECT_EQ(graph.segments[0], 10000.0f);
  EXPECT_EQ(graph.max_corner, Eigen::Vector3d(10000, 10000, 0));

  engine_data::GraphData wrap;
  // Fills slots 0 to 9998, so the coloured segment below takes slot 9999 and the write index wraps
  // to 0. The colour has to be stored at 9999, not at the index already advanced.
  for (int i = 0; i < 9999; ++i) wrap.AddSegment(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  wrap.AddSegment(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones(), 1, 2, 3);
  EXPECT_EQ(wrap.write_index, 0);
  EXPECT_EQ(wrap.has_color[9999], 1);
  EXPECT_EQ(wrap.colors(2, 9999), 3);
}

TEST(MapGlDataTest, UpdateFromMapFillsStatisticsAndClouds) {
  SyntheticMapOptions options;
  options.num_keyframes = 4;
  auto built = BuildSyntheticMap(options);
  auto& k = built.keyframes;
  // The two newest share a time: the first met in the keyframe table wins.
  k[2]->timestamp = k[3]->timestamp;
  // Found by walking the table, because which of the two tied keyframes comes first depends on the
  // table's order, not on the order in k.
  const map_structure::DPtr<map_structure::Keyframe>* first_newest = nullptr;
  for (const auto& [id, keyframe] : built.map->keyframes()) {
    if (keyframe->timestamp == k[3]->timestamp) {
      first_newest = &keyframe;
      break;
    }
  }
  ASSERT_NE(first_newest, nullptr);
  // One invalid landmark is enough to show that both the count and the cloud leave it out.
  auto invalid = *built.map->point_landmarks().begin();
  invalid->is_valid = false;

  MapGlData data;
  data.UpdateFromMap(*built.map, false, true);
  const auto& statistics = *data.statistics;
  EXPECT_EQ(statistics.number_of_keyframes, 4u);
  EXPECT_EQ(statistics.number_of_good_landmarks, built.map->GetNumPointLandmarks() - 1);
  EXPECT_EQ(data.landmark_cloud->num_points, built.map->GetNumPointLandmarks() - 1);
  for (uint32_t i = 0; i < data.landmark_cloud->num_points; ++i) {
    EXPECT_EQ(data.landmark_cloud->points[i][3], 1.0f);
    // The count alone would not tell which landmark was dropped, so each point is compared with
    // the invalid one's position.
    EXPECT_NE(Eigen::Vector3f(data.landmark_cloud->points[i]), invalid->G_point.cast<float>());
  }
  ASSERT_EQ(data.keyframe_cloud->num_points, 4u);
  EXPECT_EQ(data.keyframe_cloud->points[0][3], 0.0f);
  // Four keyframes in a chain have three constraints between them.
  EXPECT_EQ(data.keyframe_graph->count, 3);
  EXPECT_EQ(data.origin_graph->count, 1);

  const Eigen::Vector3d newest = (*first_newest)->G_T_I.translation();
  EXPECT_EQ(statistics.time_span, k[3]->timestamp);
  EXPECT_EQ(statistics.distance_from_origin, newest.norm());
  EXPECT_EQ(statistics.newest_keyframe_position[0], newest.x());
  EXPECT_EQ(*data.latest_keyframe_xy,
            (std::vector<float>{static_cast<float>(newest.x()), static_cast<float>(newest.y())}));
  // Walks back from the newest keyframe, adding the distance to each predecessor, until a keyframe
  // has no resident incoming constraint. The tie above decides where the walk starts.
  double length = 0;
  for (auto keyframe = *first_newest; keyframe->incoming_imu_constraint.IsResident();
       keyframe = keyframe->incoming_imu_constraint) {
    length += (keyframe->G_T_I.translation() -
               keyframe->incoming_imu_constraint->G_T_I.translation()).norm();
  }
  // Keeps the comparison below from passing with zero on both sides.
  EXPECT_GT(length, 0.0);
  EXPECT_DOUBLE_EQ(statistics.trajectory_length, length);
  // Neither a position nor a covariance has been set on this object.
  EXPECT_EQ(data.uncertainty_ellipse, nullptr);

  // Colours: listed keyframes get theirs, others the default.
  MapGlData::KeyframeColors colors = {{k[0].GetId(), {1, 2, 3}}};
  data.UpdateFromMap(*built.map, true, false, colors);
  int listed = 0, defaulted = 0;
  // Each comparison adds 0 or 1, so the three segments have to split into one listed and two
  // default colours.
  for (int s = 0; s < data.keyframe_graph->count; ++s) {
    const auto c = data.keyframe_graph->colors.col(s);
    listed += c == Eigen::Matrix<uint8_t, 3, 1>(1, 2, 3);
    defaulted += c == Eigen::Matrix<uint8_t, 3, 1>(200, 180, 100);
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(defaulted, 2);

  // Without colours or the draw-all switch only flagged keyframes draw their constraint.
  k[1]->draw_imu_constraint = true;
  data.UpdateFromMap(*built.map, false, false);
  EXPECT_EQ(data.keyframe_graph->count, 1);
}

TEST(MapGlDataTest, ModeEllipseAndPublishedCopies) {
  auto built = BuildSyntheticMap({});
  struct Mode {
    bool first, second;
    uint32_t mode;
  };
  // Both flags set and neither set give the same state, 4; only a single flag selects 3 or 2.
  for (const Mode& m : {Mode{true, true, 4}, Mode{true, false, 3}, Mode{false, true, 2},
                        Mode{false, false, 4}}) {
    MapGlData data;
    data.first_mode_flag = m.first;
    data.second_mode_flag = m.second;
    data.UpdateFromMap(*built.map, false, true);
    EXPECT_EQ(data.statistics->mapping_state, m.mode) << m.first << m.second;
  }

  MapGlData data;
  data.position = std::make_shared<Eigen::Vector3d>(1.0, -2.0, 5.0);
  data.pose_covariance = std::make_shared<MapGlData::Matrix6d>(MapGlData::Matrix6d::Identity());
  data.UpdateFromMap(*built.map, false, true);
  const std::vector<float>& ellipse = *data.uncertainty_ellipse;
  // 722 floats are 361 x, y pairs. The last pair, at 720 and 721, repeats the first and closes the
  // outline.
  ASSERT_EQ(ellipse.size(), 722u);
  for (size_t i = 0; i < ellipse.size(); i += 2) {
    // An identity covariance turns the ellipse into a circle of radius 3 around x 1, y -2; the
    // height of 5 plays no part.
    EXPECT_NEAR(std::hypot(ellipse[i] - 1.0, ellipse[i + 1] + 2.0), 3.0, 1e-5);
  }
  EXPECT_NEAR(ellipse[0], ellipse[720], 1e-5);
  EXPECT_NEAR(ellipse[1], ellipse[721], 1e-5);

  const MapGlData published = data;
  const auto graph = published.keyframe_graph;
  // Taken before the keyframe is removed, as the checks below need the old numbers to show that
  // the update built a new graph and left the published one as it was.
  const int64_t segments = graph->count;
  const uint64_t landmarks = published.statistics->number_of_good_landmarks;
  built.map->RemoveKeyframe(built.keyframes[1].GetId(), false);
  data.UpdateFromMap(*built.map, false, true);
  EXPECT_NE(data.keyframe_graph, graph);
  EXPECT_EQ(graph->count, segments);
  EXPECT_EQ(published.statistics->number_of_good_landmarks, landmarks);
  EXPECT_LT(data.keyframe_graph->count, segments);
}

}  // namespace
}  // namespace map_transport
