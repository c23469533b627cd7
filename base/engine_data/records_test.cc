/*
 * Checks the edge cases of the plain data records: how the segment and plot rings wrap, how the
 * bounding box grows, how values are clamped to float, and what default-constructed records
 * contain. The records are used directly through their public fields, so the tests also fix the
 * layout of the flat arrays.
 */
#include <cmath>

#include "base/engine_data/graph_data.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/mapping_records.h"
#include "gtest/gtest.h"

namespace engine_data {
namespace {

TEST(GraphData, RingWrapsAndBoundingBoxKeepsEverything) {
  auto graph = std::make_unique<GraphData>();
  EXPECT_EQ(graph->count, 0);
  graph->AddSegment({-100, 5, 5}, {1, 1, 1}, 51, 130, 236);
  EXPECT_EQ(graph->has_color[0], 1);
  EXPECT_EQ(graph->colors(1, 0), 130);
  for (int i = 1; i <= 10000; ++i) {
    graph->AddSegment({1.0 * i, 2, 3}, {4, 5, 6});
  }
  // 10001 segments went into 10000 slots, so the count stops at the capacity and the next write
  // goes to slot 1.
  EXPECT_EQ(graph->count, 10000);
  EXPECT_EQ(graph->write_index, 1);
  // Slot 0 now holds the 10001st segment, uncoloured.
  EXPECT_EQ(graph->segments[0], 10000.0f);
  EXPECT_EQ(graph->has_color[0], 0);
  // A segment takes six floats, so index 6 is the first x of slot 1, written by i = 1.
  EXPECT_EQ(graph->segments[6], 1.0f);
  // The -100 comes from the first segment, which has been overwritten: the box covers everything
  // ever added, not just what the ring still holds.
  EXPECT_EQ(graph->min_corner, Eigen::Vector3d(-100, 1, 1));
  EXPECT_EQ(graph->max_corner, Eigen::Vector3d(10000, 5, 6));

  // A colour set on the last slot before wrapping lands on slot 9999.
  GraphData wrap;
  wrap.write_index = 9999;
  wrap.AddSegment({0, 0, 0}, {0, 0, 0}, 1, 2, 3);
  EXPECT_EQ(wrap.write_index, 0);
  EXPECT_EQ(wrap.has_color[9999], 1);
  EXPECT_EQ(wrap.colors(2, 9999), 3);
}

// A maximum that started at zero would stay there, since no coordinate here is positive.
TEST(GraphData, NegativeOnlySegmentsGiveANegativeMaximum) {
  GraphData graph;
  graph.AddSegment({-3, -2, -1}, {-6, -5, -4});
  EXPECT_EQ(graph.max_corner, Eigen::Vector3d(-3, -2, -1));
  EXPECT_EQ(graph.min_corner, Eigen::Vector3d(-6, -5, -4));
}

TEST(GraphPlotData, CapacityWrapAndClamp) {
  GraphPlotData plot;
  ASSERT_EQ(plot.capacity, 500);
  ASSERT_EQ(plot.points.size(), 1000u);
  for (int i = 0; i < 501; ++i) plot.AddValue({0.0, static_cast<double>(i)});
  EXPECT_EQ(plot.count, 500);
  EXPECT_EQ(plot.write_index, 1);
  // The 501st value reuses slot 0: its x is 0 / 500 and its y is 500. Slot 250 has x = 250 / 500 =
  // 0.5.
  EXPECT_EQ(plot.points[0], 0.0f);
  EXPECT_EQ(plot.points[1], 500.0f);
  EXPECT_EQ(plot.points[2 * 250], 0.5f);

  // 1e40 does not fit in a float and is stored as the largest finite one. This is slot 1, so y is
  // at index 3; the next value goes to index 5.
  plot.AddValue({0.0, 1e40});
  EXPECT_EQ(plot.points[3], 3.4028234663852886e38f);
  plot.AddValue({0.0, -1e40});
  EXPECT_EQ(plot.points[5], -3.4028234663852886e38f);

  // The flag is read during construction, so it can be reset at once without changing `zoomed`.
  FLAGS_plot_zoom = true;
  GraphPlotData zoomed;
  FLAGS_plot_zoom = false;
  EXPECT_EQ(zoomed.capacity, 30);
  EXPECT_EQ(zoomed.points.size(), 60u);
}

TEST(EstimatedPlanes, EmptyAndAbsorbedPlanes) {
  EstimatedPlanes planes;
  EXPECT_EQ(planes.status, -1);
  EXPECT_TRUE(std::isnan(planes.timestamp));
  EXPECT_TRUE(planes.planes.empty());

  // An absorbing plane with its absorbed plane listed after it.
  EstimatedPlane absorber;
  absorber.plane_id = 4;
  absorber.P_boundary_polygon.emplace_back(1.0, 2.0);
  EstimatedPlane absorbed;
  absorbed.plane_id = 9;
  absorbed.subsumed_by = absorber.plane_id;
  planes.planes = {absorber, absorbed};
  EXPECT_EQ(planes.planes[0].subsumed_by, -1);
  // The link holds the absorber's plane_id, 4, not its position in the list, 0. A plane that was
  // not absorbed has -1.
  EXPECT_EQ(planes.planes[1].subsumed_by, 4);
  EXPECT_TRUE(planes.planes[1].P_boundary_polygon.empty());
}

TEST(Records, EmptyValues) {
  EstimatedLandmarks landmarks;
  EXPECT_TRUE(std::isnan(landmarks.timestamp));
  EXPECT_EQ(landmarks.frame_index, 0);
  EXPECT_TRUE(landmarks.landmarks.empty());

  ViwlsData data;
  EXPECT_EQ(data.viwls_counter, 0u);
  EXPECT_EQ(data.newest_keyframe_position[2], 0.0);
  BundleAdjustmentData bundle;
  EXPECT_EQ(bundle.mapping_state, 0u);

  LoopClosureVisualizationData loop_closures;
  EXPECT_EQ(loop_closures.image.metadata(), nullptr);
  EXPECT_TRUE(loop_closures.loop_closures.empty());
  EXPECT_EQ(loop_closures.status, 0);

  SparseMappingState state;
  EXPECT_FALSE(state.map_id.IsValid());
  EXPECT_TRUE(state.map_keyframes.empty());
}

}  // namespace
}  // namespace engine_data
