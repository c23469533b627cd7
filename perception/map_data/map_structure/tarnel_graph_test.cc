// The multi-map graph and the chain queries.

#include <algorithm>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/map_data/map_structure/map_utils.h"
#include "perception/map_data/map_structure/tarnel_graph.h"
#include "perception/map_data/map_structure/testing/map_testing.h"

namespace map_structure {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

// The fourth quaternion component is fixed at 1, so zeros for the first three leave a pure
// translation; with other values the quaternion passed is not unit length.
Transformation T(double qx, double qy, double qz, double x, double y, double z) {
  return Transformation(Eigen::Vector4d(qx, qy, qz, 1.0), Eigen::Vector3d(x, y, z));
}

// Compares the matrices element by element; the 1e-12 margin absorbs rounding from composing and
// inverting.
bool Near(const Transformation& a, const Transformation& b) {
  return (a.T() - b.T()).cwiseAbs().maxCoeff() < 1e-12;
}

generic::UniqueId Id(uint64_t n) { return generic::UniqueId(0x8000 + n, 0x2000000000000000 + n); }

// Writes both directions, as a well-formed graph requires, so searches can start from either end.
void Link(TarnelGraph* graph, uint64_t a, uint64_t b, const Transformation& a_T_b) {
  (*graph)[Id(a)].neighbors[Id(b)] = a_T_b;
  (*graph)[Id(b)].neighbors[Id(a)] = a_T_b.Inverse();
}

TEST(TarnelGraphTest, RelativeTransformations) {
  TarnelGraph graph;
  const Transformation a_T_b = T(0.1, 0.2, 0.3, 1, 2, 3), b_T_c = T(-0.3, 0.1, 0.0, 0, -1, 4);
  Link(&graph, 1, 2, a_T_b);
  Link(&graph, 2, 3, b_T_c);
  // operator[] creates the node with no neighbours, which makes map 4 known but unreachable.
  graph[Id(4)];
  // Starts away from the identity, so the check after the next call shows that the output was
  // overwritten.
  Transformation out = T(0.5, 0, 0, 1, 1, 1);
  // Map 9 has no node; this passes because equal ids return before the graph is looked at.
  EXPECT_TRUE(GetRelativeTransformation(Id(9), Id(9), graph, &out));
  EXPECT_TRUE(out.IsIdentity());
  EXPECT_TRUE(GetRelativeTransformation(Id(1), Id(3), graph, &out));
  EXPECT_TRUE(Near(out, a_T_b * b_T_c));
  EXPECT_TRUE(GetRelativeTransformation(Id(3), Id(1), graph, &out));
  EXPECT_TRUE(Near(out, (a_T_b * b_T_c).Inverse()));
  // The output still holds the pose from 3 to 1, so the identity afterwards comes from the reset
  // at the start of the call.
  EXPECT_FALSE(GetRelativeTransformation(Id(1), Id(4), graph, &out));
  EXPECT_TRUE(out.IsIdentity());
}

TEST(TarnelGraphTest, TransformationsToBaseTakeTheFirstBreadthFirstPath) {
  TarnelGraph graph;
  const Transformation a_T_b = T(0.1, 0, 0, 1, 0, 0), a_T_c = T(0, 0.2, 0, 0, 2, 0);
  Link(&graph, 1, 2, a_T_b);
  Link(&graph, 1, 3, a_T_c);
  // Expanding 1 queues both 2 and 3 with their direct poses; a route through this edge is queued
  // later and dropped.
  Link(&graph, 2, 3, T(0, 0, 0.4, 0, 0, 9));  // inconsistent with the direct edge
  TransformationMap out;
  GetTransformationsToBaseMap(Id(1), graph, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out.at(Id(1)).IsIdentity());
  EXPECT_TRUE(Near(out.at(Id(2)), a_T_b));
  EXPECT_TRUE(Near(out.at(Id(3)), a_T_c));

  android_stand_in::ScopedLogCapture capture;
  // The output holds three entries here, so it must be cleared even on the early return.
  GetTransformationsToBaseMap(Id(7), graph, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(capture.Contains(
      6, "Given base Tarnel id " + Id(7).ToString() + " is not in the Tarnel graph"));
}

TEST(TarnelGraphTest, UpdateSubGraphMakesMutuallyInverseEdges) {
  // Fixed map 1 (its edges cleared before), related 2; 3 hangs off 2; 4 has no new pose.
  TarnelGraph graph;
  Link(&graph, 2, 3, T(0, 0, 0, 5, 5, 5));
  Link(&graph, 3, 4, T(0, 0, 0.2, 1, 0, 0));
  graph[Id(1)];
  TransformationMap ll_T;
  ll_T[Id(1)] = Transformation();
  ll_T[Id(2)] = T(0, 0, 0.3, 1, 2, 0);
  ll_T[Id(3)] = T(0.1, 0, 0, 0, 1, 1);
  UpdateSubGraphTransformations(Id(1), {Id(2)}, ll_T, &graph);
  EXPECT_TRUE(Near(graph.at(Id(1)).neighbors.at(Id(2)), ll_T[Id(2)]));
  EXPECT_TRUE(Near(graph.at(Id(2)).neighbors.at(Id(3)), ll_T[Id(2)].Inverse() * ll_T[Id(3)]));
  EXPECT_TRUE(Near(graph.at(Id(3)).neighbors.at(Id(4)), T(0, 0, 0.2, 1, 0, 0)));
  // Walks each stored edge and demands a reverse one; at() throws if it is missing.
  for (const auto& [id, node] : graph) {
    for (const auto& [neighbor, this_T_neighbor] : node.neighbors) {
      EXPECT_TRUE(Near(graph.at(neighbor).neighbors.at(id), this_T_neighbor.Inverse()));
    }
  }
}

TEST(TarnelGraphDeathTest, UpdateSubGraphChecks) {
  TarnelGraph graph;
  graph[Id(1)];
  graph[Id(2)];
  // The third node keeps the graph larger than the two-entry related list used first, so CHECK_GT
  // passes and the duplicate reaches the later check.
  graph[Id(3)];
  TransformationMap ll_T;
  ll_T[Id(1)] = Transformation();
  ll_T[Id(2)] = T(0, 0, 0.3, 1, 2, 0);
  EXPECT_DEATH(UpdateSubGraphTransformations(Id(1), {Id(2), Id(2)}, ll_T, &graph),
               "Check failed: tarnel_node.neighbors.find\\(id_of_map_to_hold_fixed\\) == "
               "tarnel_node.neighbors.end\\(\\) ");
  // EXPECT_DEATH runs its statement in a child process, so the edges the first call added are not
  // in this graph.
  TransformationMap moved = ll_T;
  moved[Id(1)] = T(0, 0, 0, 1, 0, 0);
  EXPECT_DEATH(UpdateSubGraphTransformations(Id(1), {Id(2)}, moved, &graph),
               "Check failed: ll_T_tarnel_fixed.IsIdentity\\(\\) ");
  // Map 5 has no pose, so the first lookup dies before the other checks.
  EXPECT_DEATH(UpdateSubGraphTransformations(Id(5), {Id(2)}, ll_T, &graph),
               "Key " + Id(5).ToString() + " not found in map.");
}

TEST(MapUtilsTest, ChainsStartEndAndSpan) {
  map_testing::SyntheticMapOptions options;
  options.num_keyframes = 4;
  map_testing::SyntheticMap built = map_testing::BuildSyntheticMap(options);
  const auto& k = built.keyframes;
  // A -> B -> C and D: C's link is cut but it keeps its samples.
  k[2]->imu_constraint.end_keyframe.Reset();
  k[3]->incoming_imu_constraint.Reset();
  // A chain ends by its end_keyframe link alone; leftover samples must not make k[2] look
  // connected.
  ASSERT_FALSE(k[2]->imu_constraint.imu_measurements.empty());

  auto ids = [](const std::vector<DPtr<Keyframe>>& keyframes) {
    std::vector<generic::UniqueId> out;
    for (const auto& keyframe : keyframes) out.push_back(keyframe.GetId());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](std::vector<generic::UniqueId> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // k[1] is neither first nor last, so it would show up in the result if the output were not
  // cleared.
  std::vector<DPtr<Keyframe>> keyframes = {k[1]};
  GetInitialKeyframes(*built.map, &keyframes);
  EXPECT_EQ(ids(keyframes), sorted({k[0].GetId(), k[3].GetId()}));
  GetLastKeyframes(*built.map, &keyframes);
  EXPECT_EQ(ids(keyframes), sorted({k[2].GetId(), k[3].GetId()}));
  std::vector<std::pair<generic::UniqueId, generic::UniqueId>> pairs;
  GetTrajectoryKeyframeIds(*built.map, &pairs);
  std::sort(pairs.begin(), pairs.end());
  // k[3] stands alone, so it is both the first and the last of its chain.
  std::vector<std::pair<generic::UniqueId, generic::UniqueId>> expected = {
      {k[0].GetId(), k[2].GetId()}, {k[3].GetId(), k[3].GetId()}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pairs, expected);

  const Map empty;
  GetTrajectoryKeyframeIds(empty, &pairs);
  EXPECT_TRUE(pairs.empty());
}

}  // namespace
}  // namespace map_structure
