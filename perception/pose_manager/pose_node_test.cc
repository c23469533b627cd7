/*
 * Checks the pose graph's nodes against poses composed by hand. A table of small graphs drives the
 * path search and pins down its depth limit, its behaviour on cycles and its untouched output on
 * failure. Further tests cover how edges are replaced or appended, how anchors count themselves on
 * their keyframe, and which misuse ends the process. Edges hold bare pointers to their targets, so
 * each test keeps every node alive while it searches.
 */
#include "perception/pose_manager/pose_node.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/pose_manager/testing/pose_manager_test_util.h"

namespace pose_manager {
namespace {

using geometry_toolbox::TypedTransformation;
using testing_util::ExpectSamePose;
using testing_util::Pose;

// Builds a small graph and names the node searched from and the base.
struct Graph {
  // Held by unique_ptr so that a node keeps its address when the vector grows; edges and the
  // pointers Add() returns rely on that.
  std::vector<std::unique_ptr<PoseNode>> nodes;
  PoseNode* Add() {
    nodes.push_back(std::make_unique<PoseNode>(PoseNode::kDevicePose));
    return nodes.back().get();
  }
  // A chain from nodes[0] over `length` edges, edge i carrying Pose(i).
  void Chain(int length) {
    // A chain of n edges has n + 1 nodes, so Chain(6) makes nodes[0] to nodes[6].
    PoseNode* from = Add();
    for (int i = 0; i < length; ++i) {
      PoseNode* to = Add();
      from->AddEdge(Pose(i), to);
      from = to;
    }
  }
};

// Each further edge multiplies from the left, because an edge carries target_T_node: length 2
// gives Pose(1) * Pose(0), the pose of nodes[0] in nodes[2].
TypedTransformation<double> ChainPose(int length) {
  TypedTransformation<double> pose;
  for (int i = 0; i < length; ++i) pose = Pose(i) * pose;
  return pose;
}

TEST(PoseNodeTest, SearchFindsTheComposedPoseWithinFiveExpansions) {
  struct Case {
    std::string name;
    std::function<void(Graph*, PoseNode** from, PoseNode** base)> build;
    bool found;
    TypedTransformation<double> expected;
  };
  const TypedTransformation<double> vio_T_keyframe = Pose(10), keyframe_T_device = Pose(11);
  const std::vector<Case> cases = {
      {"base is the node, no edges",
       [](Graph* g, PoseNode** from, PoseNode** base) { *from = *base = g->Add(); }, true,
       TypedTransformation<double>()},
      {"base is the node, with edges",
       [](Graph* g, PoseNode** from, PoseNode** base) {
         g->Chain(2);
         *from = *base = g->nodes[0].get();
       },
       true, TypedTransformation<double>()},
      {"no path",
       [](Graph* g, PoseNode** from, PoseNode** base) {
         g->Chain(3);
         *from = g->nodes[1].get();
         *base = g->nodes[0].get();  // edges point away from it
       },
       false, TypedTransformation<double>()},
      {"device, keyframe, odometry frame",
       [&](Graph* g, PoseNode** from, PoseNode** base) {
         PoseNode* device = g->Add();
         PoseNode* keyframe = g->Add();
         PoseNode* vio = g->Add();
         device->AddEdge(keyframe_T_device, keyframe);
         keyframe->AddEdge(vio_T_keyframe, vio);
         *from = device;
         *base = vio;
       },
       true, vio_T_keyframe * keyframe_T_device},
      {"base at the fifth expansion",
       [](Graph* g, PoseNode** from, PoseNode** base) {
         // Six edges are the longest chain the search is expected to cross; the next case adds one
         // more and expects failure.
         g->Chain(6);
         *from = g->nodes[0].get();
         *base = g->nodes.back().get();
       },
       true, ChainPose(6)},
      {"base only at a sixth expansion",
       [](Graph* g, PoseNode** from, PoseNode** base) {
         g->Chain(7);
         *from = g->nodes[0].get();
         *base = g->nodes.back().get();
       },
       false, TypedTransformation<double>()},
      {"two-node cycle, unreachable base",
       [](Graph* g, PoseNode** from, PoseNode** base) {
         // The two nodes lead only to each other, so the search has to stop by itself rather than
         // circle for ever.
         PoseNode* a = g->Add();
         PoseNode* b = g->Add();
         a->AddEdge(Pose(1), b);
         b->AddEdge(Pose(2), a);
         *from = a;
         *base = g->Add();
       },
       false, TypedTransformation<double>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    PoseNode* from = nullptr;
    PoseNode* base = nullptr;
    c.build(&graph, &from, &base);
    // A pose that no case expects, so a write to the output on a failed search would show.
    const TypedTransformation<double> untouched = Pose(99);
    TypedTransformation<double> result = untouched;
    EXPECT_EQ(from->GetPoseRelativeTo(*base, &result), c.found);
    ExpectSamePose(result, c.found ? c.expected : untouched);
  }
}

TEST(PoseNodeTest, EdgeUpdatesTouchOnlyTheirEdge) {
  PoseNode node(PoseNode::kDevicePose), a(PoseNode::kVioFrame), b(PoseNode::kPersistentFrame);
  node.AddEdge(Pose(1), &a);
  // A second edge to the same target is allowed by AddEdge. AddOrUpdateEdge then changes only the
  // first of the two, so Pose(1) becomes Pose(3) and Pose(2) stays.
  node.AddEdge(Pose(2), &a);
  node.AddOrUpdateEdge(Pose(3), &a);
  PoseNode::EdgeVector edges = node.edges();
  ASSERT_EQ(edges.size(), 2u);
  ExpectSamePose(edges[0].target_T_node, Pose(3));
  ExpectSamePose(edges[1].target_T_node, Pose(2));

  node.AddOrUpdateEdge(Pose(4), &b);  // no edge to b yet: appended
  node.SetLastEdge(Pose(5), &a);      // the edge to b now leads to a
  // The local vector is a copy taken earlier, so it has to be read again after the changes.
  edges = node.edges();
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[2].target, &a);
  ExpectSamePose(edges[2].target_T_node, Pose(5));

  PoseNode empty(PoseNode::kDevicePose);
  // With no last edge to replace, SetLastEdge appends one.
  empty.SetLastEdge(Pose(6), &b);
  EXPECT_EQ(empty.NumEdges(), 1);
}

TEST(PoseNodeTest, AnchorsCountOnTheirKeyframeAndFollowIt) {
  PoseNode vio(PoseNode::kVioFrame);
  KeyframeNode keyframe(1.0, &vio);
  keyframe.pose_node.AddEdge(Pose(1), &vio);
  {
    // The anchors live in an inner scope so that both are gone, and have taken themselves off the
    // count, before the keyframe is checked again.
    AnchorNode first(&keyframe, Pose(2));
    AnchorNode second(&keyframe, Pose(3));
    EXPECT_EQ(keyframe.num_anchors, 2);
    TypedTransformation<double> vio_T_anchor;
    ASSERT_TRUE(second.GetPoseRelativeTo(vio, &vio_T_anchor));
    ExpectSamePose(vio_T_anchor, Pose(1) * Pose(3));
  }
  EXPECT_EQ(keyframe.num_anchors, 0);
}

TEST(PoseNodeDeathTest, NullOutputsAndKeyframesAreFatal) {
  PoseNode node(PoseNode::kDevicePose);
  // The node is its own base, a search that needs no edge, and the null output must still be
  // fatal.
  EXPECT_DEATH(node.GetPoseRelativeTo(node, nullptr), "Check failed: base_T_node ");
  EXPECT_DEATH(AnchorNode(nullptr, Pose(1)), "'keyframe_pose_node' Must be non NULL");
  KeyframeNode keyframe(1.0, &node);
  AnchorNode anchor(&keyframe, Pose(1));
  EXPECT_DEATH(anchor.GetPoseRelativeTo(node, nullptr), "Check failed: base_node_T_anchor_node ");
}

}  // namespace
}  // namespace pose_manager
