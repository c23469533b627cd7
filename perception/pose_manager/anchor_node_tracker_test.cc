/*
 * Checks how keyframes, anchors and odometry frames are linked to map frames as the mapping sends
 * corrections. Poses are derived from timestamps, so an expected map pose is the correction of
 * some source keyframe times the node's own odometry pose. The keyframe tests fill a tracker, pass
 * map keyframes to UpdateMapKeyframes and read back edge counts and relative poses. The others
 * cover the odometry frame's map edge, the current persistent frame across updates, and calls that
 * must abort.
 */
#include "perception/pose_manager/anchor_node_tracker.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/pose_manager/testing/pose_manager_test_util.h"

namespace pose_manager {
namespace {

using geometry_toolbox::TypedTransformation;
using testing_util::ExpectSamePose;
using testing_util::MakeStatus;
using testing_util::Pose;

// Keyframe times in the cases are all positive, so this cannot be taken for a source time.
constexpr double kNone = -1.0;

// Rounding to tenths gives each keyframe its own pose number, 2.4 becoming Pose(24); times closer
// than 0.1 s could share one.
TypedTransformation<double> VioPose(double t) { return Pose(static_cast<int>(std::lround(t * 10))); }
// The mapping's correction of the keyframe at t: different for every keyframe.
TypedTransformation<double> Correction(double t) {
  return Pose(40 + static_cast<int>(std::lround(t * 10)));
}

MapKeyframeVector MapKeyframes(const std::vector<double>& times) {
  MapKeyframeVector result;
  for (double t : times) {
    MapKeyframe m;
    m.timestamp_s = t;
    m.selected = 1;
    // The correction multiplies from the left, so it can be separated from this keyframe's
    // odometry pose and applied to a neighbour's.
    m.map_T_keyframe = Correction(t) * VioPose(t);
    result.push_back(m);
  }
  return result;
}

TEST(AnchorNodeTrackerTest, MapCorrectionsRewriteKeyframeEdges) {
  struct Keyframe {
    double t;
    int run;
    bool anchored;
  };
  struct Case {
    std::string name;
    std::vector<Keyframe> keyframes;
    std::vector<double> map_times;
    // Keyframes left, each with the keyframe whose correction it carries (kNone: no map edge).
    std::map<double, double> expected;
    int warnings;
  };
  // An anchored keyframe survives without a match of its own and borrows a neighbour's correction.
  // The anchor at 3 is equally far from 2 and 4 and is expected to take 4; the one at 2.4 is 0.4 s
  // from 2 and 1.6 s from 4 and takes 2. Keyframe 5, after the last match, stays without a map
  // edge. In the skipping case 0.5, 3.5, the second 4 and 7 each give a warning, hence 4.
  const std::vector<Case> cases = {
      {"unanchored keyframes between and before matches go",
       {{1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {5, 0, false}},
       {2, 4},
       {{2, 2}, {4, 4}, {5, kNone}},
       0},
      {"an anchor nearer the next match waits for it",
       {{1, 0, false}, {2, 0, false}, {3, 0, true}, {4, 0, false}, {5, 0, false}},
       {2, 4},
       {{2, 2}, {3, 4}, {4, 4}, {5, kNone}},
       0},
      {"an anchor nearer the previous match is relinked at once",
       {{1, 0, false}, {2, 0, false}, {2.4, 0, true}, {3, 0, false}, {4, 0, false}, {5, 0, false}},
       {2, 4},
       {{2, 2}, {2.4, 2}, {4, 4}, {5, kNone}},
       0},
      {"an anchor before the first match takes the first match",
       {{1, 0, true}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {5, 0, false}},
       {2, 4},
       {{1, 2}, {2, 2}, {4, 4}, {5, kNone}},
       0},
      {"an anchor of another run gets no edge",
       {{1, 0, true}, {2, 1, false}, {3, 1, false}, {4, 1, false}, {5, 1, false}},
       {2, 4},
       {{1, kNone}, {2, 2}, {4, 4}, {5, kNone}},
       0},
      {"map keyframes without a keyframe node are skipped",
       {{1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {5, 0, false}},
       {0.5, 2, 3.5, 4, 4, 7},
       {{2, 2}, {4, 4}, {5, kNone}},
       4},
      {"a skipped map keyframe discards nothing",
       {{1, 0, false}, {2, 0, false}, {3, 0, false}},
       {2.5},
       {{1, kNone}, {2, kNone}, {3, kNone}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    AnchorNodeTracker tracker;
    PoseNode map_node(PoseNode::kPersistentFrame);
    // No case uses run -1, so the first keyframe opens an odometry frame too, and each later
    // change of run opens another.
    int run = -1;
    // These pointers are taken before the update. Those of discarded keyframes must not be
    // dereferenced afterwards, so only times expected to remain are looked up.
    std::map<double, KeyframeNode*> by_time;
    for (const Keyframe& k : c.keyframes) {
      if (k.run != run) {
        tracker.AddVioNode();
        run = k.run;
      }
      tracker.AddKeyframe(*MakeStatus(k.t, VioPose(k.t)));
      KeyframeNode* node = tracker.keyframe_nodes().back().get();
      if (k.anchored) tracker.AddAnchorNode(node, Pose(7));
      by_time[k.t] = node;
    }
    const size_t before = tracker.num_keyframe_nodes();
    const size_t discarded = tracker.UpdateMapKeyframes(MapKeyframes(c.map_times), &map_node);
    EXPECT_EQ(discarded, before - c.expected.size());
    ASSERT_EQ(tracker.num_keyframe_nodes(), c.expected.size());
    size_t i = 0;
    for (const auto& [t, source] : c.expected) {
      SCOPED_TRACE(t);
      const KeyframeNode* node = tracker.keyframe_nodes()[i++].get();
      ASSERT_EQ(node, by_time[t]);
      TypedTransformation<double> map_T_keyframe;
      if (source == kNone) {
        EXPECT_EQ(node->pose_node.NumEdges(), 1);
        EXPECT_FALSE(node->pose_node.GetPoseRelativeTo(map_node, &map_T_keyframe));
        continue;
      }
      EXPECT_EQ(node->pose_node.NumEdges(), 2);
      ASSERT_TRUE(node->pose_node.GetPoseRelativeTo(map_node, &map_T_keyframe));
      // For the anchor at 2.4 this is Correction(2) * VioPose(2.4), that is Pose(60) * Pose(24).
      ExpectSamePose(map_T_keyframe, Correction(source) * VioPose(t), 1e-12);
    }
    int warnings = 0;
    for (const android_stand_in::LogEntry& e : capture.Entries()) {
      warnings += e.priority == 5 && e.text.find("No keyframe node at map keyframe time") !=
                                         std::string::npos;
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The mapping resends every keyframe with each refinement: a keyframe keeps one edge per map
// frame, carrying the newest pose.
TEST(AnchorNodeTrackerTest, LaterCorrectionsReplaceEarlierOnes) {
  AnchorNodeTracker tracker;
  PoseNode map_node(PoseNode::kPersistentFrame);
  for (double t : {1.0, 2.0, 3.0}) tracker.AddKeyframe(*MakeStatus(t, VioPose(t)));
  KeyframeNode* anchored = tracker.keyframe_nodes()[0].get();
  tracker.AddAnchorNode(anchored, Pose(7));
  tracker.UpdateMapKeyframes(MapKeyframes({2.0, 3.0}), &map_node);
  MapKeyframeVector refined = MapKeyframes({2.0, 3.0});
  for (MapKeyframe& m : refined) m.map_T_keyframe = Pose(60) * m.map_T_keyframe;
  tracker.UpdateMapKeyframes(refined, &map_node);
  for (const auto& keyframe : tracker.keyframe_nodes()) {
    EXPECT_EQ(keyframe->pose_node.NumEdges(), 2);
    TypedTransformation<double> map_T_keyframe;
    ASSERT_TRUE(keyframe->pose_node.GetPoseRelativeTo(map_node, &map_T_keyframe));
    // The anchored keyframe at 1.0 has no map keyframe and takes the correction of the first
    // match, 2.0, in both updates.
    const double source = keyframe.get() == anchored ? 2.0 : keyframe->timestamp_s;
    ExpectSamePose(map_T_keyframe, Pose(60) * Correction(source) * VioPose(keyframe->timestamp_s));
  }
}

TEST(AnchorNodeTrackerTest, OdometryFrameKeepsOneMapEdge) {
  AnchorNodeTracker tracker;
  tracker.AddKeyframe(*MakeStatus(1.0, Pose(1)));  // makes the odometry frame first
  ASSERT_EQ(tracker.num_vio_nodes(), 1u);
  PoseNode first(PoseNode::kPersistentFrame), second(PoseNode::kPersistentFrame);
  tracker.ConnectVioNodeToMap(Pose(2), &first);
  tracker.ConnectVioNodeToMap(Pose(3), &second);
  const PoseNode* vio = tracker.keyframe_nodes()[0]->vio_node;
  const PoseNode::EdgeVector edges = vio->edges();
  ASSERT_EQ(edges.size(), 1u);
  // The second link replaces the first although it names a different map frame. The keyframe's own
  // link to this odometry frame does not show up in these edges.
  EXPECT_EQ(edges[0].target, &second);
  ExpectSamePose(edges[0].target_T_node, Pose(3));
}

TEST(PersistentFrameTrackerTest, FollowsTheFirstFrameOfEachMap) {
  PersistentFrameTracker tracker;
  EXPECT_EQ(tracker.current_frame_node(), nullptr);
  engine_data::SparseMappingState state;
  state.map_id = generic::UniqueId(7, 7);
  state.map_revision = 1;
  engine_data::SparseMappingState::MapTransformation other;
  other.map_id = generic::UniqueId(8, 8);
  other.map_revision = 4;
  other.pose = Pose(1);
  state.map_transformations.push_back(other);
  tracker.Update(state);
  PoseNode* current = tracker.current_frame_node();
  EXPECT_EQ(current, tracker.GetOrCreateFrameNode(state.map_id, 1));
  state.map_revision = 2;
  state.map_transformations[0].pose = Pose(2);
  tracker.Update(state);
  // A new revision of the same map keeps the node made for revision 1 as the current frame.
  EXPECT_EQ(tracker.current_frame_node(), current);
  PoseNode* other_node = tracker.GetOrCreateFrameNode(other.map_id, 4);
  EXPECT_EQ(other_node->NumEdges(), 1);
  TypedTransformation<double> current_T_other;
  ASSERT_TRUE(other_node->GetPoseRelativeTo(*current, &current_T_other));
  ExpectSamePose(current_T_other, Pose(2));
  state.map_id = generic::UniqueId(9, 9);
  tracker.Update(state);
  // A new map id does switch the current frame, to that id's node at the revision in the state,
  // still 2.
  EXPECT_EQ(tracker.current_frame_node(), tracker.GetOrCreateFrameNode(state.map_id, 2));
  EXPECT_EQ(other_node->NumEdges(), 2);  // linked to both current frames
}

TEST(AnchorNodeTrackerDeathTest, BrokenCallerContractsAreFatal) {
  AnchorNodeTracker tracker;
  PoseNode map_node(PoseNode::kPersistentFrame);
  // This has to run before the first AddKeyframe, which would create an odometry frame.
  // EXPECT_DEATH runs its statement in a child process, so the tracker here stays unchanged.
  EXPECT_DEATH(tracker.ConnectVioNodeToMap(Pose(1), &map_node), "No VIO node present to attach to");
  EXPECT_DEATH(tracker.UpdateMapKeyframes(MapKeyframeVector(), &map_node),
               "Check failed: !map_keyframes.empty\\(\\) Map keyframes are empty");
  tracker.AddKeyframe(*MakeStatus(1.0, Pose(1)));
  KeyframeNode* keyframe = tracker.keyframe_nodes()[0].get();
  AnchorNode* anchor = tracker.AddAnchorNode(keyframe, Pose(2));
  tracker.RemoveAnchorNode(anchor);
  EXPECT_EQ(keyframe->num_anchors, 0);
  // The anchor was removed above, so its pointer no longer matches a registered one, and a second
  // removal is fatal.
  EXPECT_DEATH(tracker.RemoveAnchorNode(anchor),
               "Check failed: it != all_anchors_.end\\(\\) Passed AnchorNode pointer not found");
  EXPECT_DEATH(tracker.RemoveAnchorNode(nullptr), "Passed AnchorNode pointer is invalid");
}

}  // namespace
}  // namespace pose_manager
