/*
 * Checks the drawing record that UpdateFromMap fills from synthetic maps, together with the
 * segment ring it draws into. The map tests build a map, set optional inputs such as pose, mode
 * flags or a relocalisation on the record, call UpdateFromMap and read the results back through
 * the record's shared pointers. Expected values are worked out separately, by walking the keyframe
 * chain or from small hand-numbered matrices. Two tests also keep a copy of the record across a
 * second update, to show that the objects it shares are replaced and not edited.
 */
#include "perception/map_data/map_transport/map_gl_data.h"

#include <cmath>

#include <gtest/gtest.h>

#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace map_transport {
namespace {

using map_structure::map_testing::BuildSyntheticMap;
using map_structure::map_testing::SyntheticMapOptions;

TEST(GraphDataTest, RingKeepsTheNewestSegmentsAndColoursTheSlotWritten) {
  engine_data::GraphData graph;
  // The bound is inclusive, so 10001 segments go into 10000 slots. The last one overwrites slot 0,
  // which is why count stops at 10000, the write index is 1 and the first stored float is 10000
  // instead of 0.
  for (int i = 0; i <= 10000; ++i) graph.AddSegment(Eigen::Vector3d(i, 0, 0), Eigen::Vector3d(0, i, 0));
  EXPECT_EQ(graph.count, 10000);
  EXPECT_EQ(graph.write_index, 1);
  EXPECT_EQ(graph.segments[0], 10000.0f);
  // x comes from the start points and y from the end points, so both ends of a segment must widen
  // the bounds.
  EXPECT_EQ(graph.max_corner, Eigen::Vector3d(10000, 10000, 0));

  engine_data::GraphData wrap;
  // Filling slots 0 to 9998 first makes the coloured segment land in slot 9999, the last one. The
  // write index wraps to 0 in the same call, so a colour stored through the already advanced index
  // would miss the slot checked here.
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
  // Ties are settled by table order and not by keyframe index, so the expected winner is looked up
  // by walking the table. The pointer refers to the entry inside the map, and no keyframe is added
  // or removed while it is in use.
  const map_structure::DPtr<map_structure::Keyframe>* first_newest = nullptr;
  for (const auto& [id, keyframe] : built.map->keyframes()) {
    if (keyframe->timestamp == k[3]->timestamp) {
      first_newest = &keyframe;
      break;
    }
  }
  ASSERT_NE(first_newest, nullptr);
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
    // The count alone would not show which landmark was left out, so the invalid one's position
    // must be absent too. It is narrowed to float because the cloud stores floats.
    EXPECT_NE(Eigen::Vector3f(data.landmark_cloud->points[i]), invalid->G_point.cast<float>());
  }
  ASSERT_EQ(data.keyframe_cloud->num_points, 4u);
  EXPECT_EQ(data.keyframe_cloud->points[0][3], 0.0f);
  // Four keyframes in a chain give 4 - 1 = 3 segments when every constraint is drawn.
  EXPECT_EQ(data.keyframe_graph->count, 3);
  EXPECT_EQ(data.origin_graph->count, 1);

  const Eigen::Vector3d newest = (*first_newest)->G_T_I.translation();
  EXPECT_EQ(statistics.time_span, k[3]->timestamp);
  EXPECT_EQ(statistics.distance_from_origin, newest.norm());
  EXPECT_EQ(statistics.newest_keyframe_position[0], newest.x());
  EXPECT_EQ(*data.latest_keyframe_xy,
            (std::vector<float>{static_cast<float>(newest.x()), static_cast<float>(newest.y())}));
  // Recomputes the length by stepping from the newest keyframe back through the incoming
  // constraints, adding the distance of each hop, until a keyframe has no resident predecessor.
  double length = 0;
  for (auto keyframe = *first_newest; keyframe->incoming_imu_constraint.IsResident();
       keyframe = keyframe->incoming_imu_constraint) {
    length += (keyframe->G_T_I.translation() -
               keyframe->incoming_imu_constraint->G_T_I.translation()).norm();
  }
  // With a length of zero the comparison below could pass without testing anything.
  EXPECT_GT(length, 0.0);
  EXPECT_DOUBLE_EQ(statistics.trajectory_length, length);
  // Neither position nor pose_covariance was set on this record, so no ellipse is built.
  EXPECT_EQ(data.uncertainty_ellipse, nullptr);

  // Colours: listed keyframes get theirs, others the default.
  MapGlData::KeyframeColors colors = {{k[0].GetId(), {1, 2, 3}}};
  // Colouring is on and the draw-all switch is off, yet all three segments are still expected: one
  // in the listed colour and two in the default.
  data.UpdateFromMap(*built.map, true, false, colors);
  int listed = 0, defaulted = 0;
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
  // Equal flags, both set or both clear, give 4; only the first gives 3 and only the second gives
  // 2.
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
  // 722 floats are 361 points stored as x, y pairs. With an identity covariance one sigma is 1 in
  // every direction, so the 3-sigma ellipse is a circle of radius 3 around (1, -2); the height 5
  // has no part in it.
  ASSERT_EQ(ellipse.size(), 722u);
  for (size_t i = 0; i < ellipse.size(); i += 2) {
    EXPECT_NEAR(std::hypot(ellipse[i] - 1.0, ellipse[i + 1] + 2.0), 3.0, 1e-5);
  }
  // The last point, floats 720 and 721, repeats the first, so the outline is closed.
  EXPECT_NEAR(ellipse[0], ellipse[720], 1e-5);
  EXPECT_NEAR(ellipse[1], ellipse[721], 1e-5);

  // The copy shares its pointees with data, so the counts are saved as plain numbers before the
  // map changes. Holding the old graph also keeps its address in use, which makes the pointer
  // comparison after the update meaningful.
  const MapGlData published = data;
  const auto graph = published.keyframe_graph;
  const int64_t segments = graph->count;
  const uint64_t landmarks = published.statistics->number_of_good_landmarks;
  // Removing a keyframe makes the second result differ from the first, so an update that wrote
  // into the shared graph would show up as a changed count.
  built.map->RemoveKeyframe(built.keyframes[1].GetId(), false);
  data.UpdateFromMap(*built.map, false, true);
  EXPECT_NE(data.keyframe_graph, graph);
  EXPECT_EQ(graph->count, segments);
  EXPECT_EQ(published.statistics->number_of_good_landmarks, landmarks);
  EXPECT_LT(data.keyframe_graph->count, segments);
}

// A relocalisation of two cameras: camera 0 without back-projections (as the relocalisation
// leaves them), camera 1 with them.
std::shared_ptr<StructureBasedRelocalizationData> Relocalization() {
  auto data = std::make_shared<StructureBasedRelocalizationData>();
  data->camera_data.resize(2);
  StructureBasedRelocalizationData::CameraData& first = data->camera_data[0];
  first.G_p_C_prior = Eigen::Vector3d(1, 2, 3);
  first.G_p_landmarks.resize(3, 3);
  // The comma initialiser fills a matrix row by row, so landmark 0 is the column (10, 20, 30) and
  // its pixel below is (100, 200).
  first.G_p_landmarks << 10, 11, 12, 20, 21, 22, 30, 31, 32;
  first.distorted_measurements.resize(2, 3);
  first.distorted_measurements << 100, 101, 102, 200, 201, 202;
  // The verdict 7 is expected to be drawn as an inlier, so the drawing code must not compare with
  // 1. CollectRansacInliers is stricter and takes only 1.
  first.inlier = {1, 0, 7};
  StructureBasedRelocalizationData::CameraData& second = data->camera_data[1];
  second.G_p_C_prior = Eigen::Vector3d(-1, -2, -3);
  second.G_p_landmarks.resize(3, 2);
  second.G_p_landmarks << 40, 41, 50, 51, 60, 61;
  second.distorted_measurements.resize(2, 2);
  second.distorted_measurements << 300, 301, 400, 401;
  second.landmark_back_projections.resize(2, 2);
  second.landmark_back_projections << 310, 311, 410, 411;
  second.inlier = {0, 1};
  return data;
}

TEST(MapGlDataTest, RelocalizationRaysAndKeypointsByVerdict) {
  auto built = BuildSyntheticMap({});
  MapGlData data;
  data.relocalization_data = Relocalization();
  data.UpdateFromMap(*built.map, false, true);

  const engine_data::GraphData& rays = *data.structure_graph;
  // Three matches plus two give five rays, in camera order and then in match order.
  ASSERT_EQ(rays.count, 5);
  struct Ray {
    Eigen::Vector3f from, to;
    Eigen::Matrix<uint8_t, 3, 1> color;
  };
  const Eigen::Matrix<uint8_t, 3, 1> in(51, 130, 236), out(236, 130, 51);
  const std::vector<Ray> expected = {{{1, 2, 3}, {10, 20, 30}, in},
                                     {{1, 2, 3}, {11, 21, 31}, out},
                                     {{1, 2, 3}, {12, 22, 32}, in},
                                     {{-1, -2, -3}, {40, 50, 60}, out},
                                     {{-1, -2, -3}, {41, 51, 61}, in}};
  for (int s = 0; s < 5; ++s) {
    SCOPED_TRACE(s);
    // A segment takes six floats, the start point and then the end point, so ray 2 starts at float
    // 12 and its end at float 15.
    EXPECT_EQ(Eigen::Vector3f(&rays.segments[6 * s]), expected[s].from);
    EXPECT_EQ(Eigen::Vector3f(&rays.segments[6 * s + 3]), expected[s].to);
    EXPECT_EQ(rays.has_color[s], 1);
    EXPECT_EQ(rays.colors.col(s), expected[s].color);
  }
  EXPECT_EQ(*data.inlier_measurements, (std::vector<float>{100, 200, 102, 202, 301, 401}));
  EXPECT_EQ(*data.outlier_measurements, (std::vector<float>{101, 201, 300, 400}));
  // Only the second camera has back-projections, so these lists are shorter than the measurement
  // lists and do not line up with them by index: (311, 411) belongs to the third inlier
  // measurement, (301, 401).
  EXPECT_EQ(*data.inlier_back_projections, (std::vector<float>{311, 411}));
  EXPECT_EQ(*data.outlier_back_projections, (std::vector<float>{310, 410}));

  // The next update starts new lists: a published copy keeps its own.
  const MapGlData published = data;
  data.UpdateFromMap(*built.map, false, true);
  EXPECT_EQ(published.inlier_measurements->size(), 6u);
  EXPECT_EQ(published.structure_graph->count, 5);
  // Still 6 floats and not 12, because the lists are rebuilt and not appended to.
  EXPECT_EQ(data.inlier_measurements->size(), 6u);
  EXPECT_NE(data.inlier_measurements, published.inlier_measurements);

  // Without a relocalisation nothing is drawn.
  MapGlData plain;
  plain.UpdateFromMap(*built.map, false, true);
  EXPECT_EQ(plain.structure_graph->count, 0);
  EXPECT_EQ(plain.inlier_measurements, nullptr);
}

TEST(MapGlDataDeathTest, RelocalizationVerdictsMustCoverTheMatches) {
  auto built = BuildSyntheticMap({});
  auto relocalization = Relocalization();
  // Camera 1 now has three verdicts for two landmark columns. EXPECT_DEATH matches the message as
  // a regular expression, hence the escaped parentheses below.
  relocalization->camera_data[1].inlier.push_back(1);
  MapGlData data;
  data.relocalization_data = relocalization;
  EXPECT_DEATH(data.UpdateFromMap(*built.map, false, true),
               R"(structure_data.G_p_landmarks.cols\(\) == )"
               R"(static_cast<int>\(structure_data.inlier.size\(\)\))");
}

}  // namespace
}  // namespace map_transport
