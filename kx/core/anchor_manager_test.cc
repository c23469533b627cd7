/*
 * Drives the anchor manager against a fake motion tracking context, which announces world nodes,
 * moves anchor nodes and fails on request. A test announces a node and then calls UpdateAnchors,
 * since that call is what makes the manager act on the node and on the tracking flag. Results are
 * read from the list of changed anchors, from the anchor objects the test still holds, and from
 * the fake's count of anchor nodes, which shows whether a node was given back.
 */
#include "kx/core/anchor_manager.h"

#include <cmath>
#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/kx_status.h"
#include "kx/core/pose_conversions.h"
#include "kx/perception/testing/fake_motion_tracking.h"

namespace kx {
namespace perception {
namespace {

using pose_manager::PoseNode;
using testing::FakeMotionTracking;
using AnchorRef = AnchorManagerInterface::AnchorRef;

// Sets the translation only, so the rotation stays the identity of a default pose.
KxPose_ At(float x, float y, float z) {
  KxPose_ pose;
  pose.translation[0] = x;
  pose.translation[1] = y;
  pose.translation[2] = z;
  return pose;
}

std::vector<int> States(const std::vector<AnchorRef>& anchors) {
  std::vector<int> out;
  for (const auto& a : anchors) out.push_back(a->tracking_state);
  return out;
}

// Fixture with a fresh fake and manager for each test. The manager starts out not tracking, so a
// test calls StartTracking before Add.
class AnchorManagerTest : public ::testing::Test {
 protected:
  // World node of `kind`, tracking.
  void StartTracking(int32_t kind) {
    fake_.AnnounceWorldNode(kind);
    manager_.UpdateAnchors(true);
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and a
  // null reference comes back.
  AnchorRef Add() {
    auto anchor = manager_.AddAnchor(At(1, 2, 3), 100);
    EXPECT_TRUE(anchor.ok()) << anchor.status();
    return anchor.ok() ? anchor.ValueOrDie() : AnchorRef();
  }

  FakeMotionTracking fake_;
  AnchorManager manager_{&fake_};
};

// The same refusal is expected on two paths: before a world node was ever announced, and after a
// loss, when a node is known but tracking is off.
TEST_F(AnchorManagerTest, AddingNeedsTracking) {
  auto before = manager_.AddAnchor(At(0, 0, 0), 1);
  EXPECT_EQ(ToKxStatus(before.status()), KX_ERROR_NOT_TRACKING);
  EXPECT_EQ(before.status().error_message(), "Cannot add anchor, while not tracking.");
  StartTracking(PoseNode::kPersistentFrame);
  Add();
  manager_.UpdateAnchors(false);
  auto after = manager_.AddAnchor(At(0, 0, 0), 1);
  EXPECT_EQ(ToKxStatus(after.status()), KX_ERROR_NOT_TRACKING);
  EXPECT_EQ(after.status().error_message(), "Cannot add anchor, while not tracking.");
}

// Covers the two steps at which adding can fail while tracking. When no node is made, the engine's
// own code comes through; when the node exists but cannot be related, the status becomes
// NOT_TRACKING and the node has to be given back.
TEST_F(AnchorManagerTest, EngineRefusals) {
  StartTracking(PoseNode::kPersistentFrame);
  fake_.FailAnchorNodeCreation(true);
  auto no_node = manager_.AddAnchor(At(0, 0, 0), 1);
  EXPECT_EQ(no_node.status().CanonicalCode(), util::error::UNAVAILABLE);
  EXPECT_EQ(no_node.status().error_message(), "Could not create AnchorNode.");

  // Creation must work again here, or the second attempt would stop before it reaches the pose
  // lookup.
  fake_.FailAnchorNodeCreation(false);
  fake_.FailAnchorPoses(true);
  auto unrelated = manager_.AddAnchor(At(0, 0, 0), 1);
  EXPECT_EQ(ToKxStatus(unrelated.status()), KX_ERROR_NOT_TRACKING);
  EXPECT_EQ(unrelated.status().error_message(), "Cannot relate anchor to world node.");
  // The node made for it does not stay behind in the graph.
  EXPECT_EQ(fake_.num_anchor_nodes(), 0);
  EXPECT_TRUE(manager_.GetAllAnchors().empty());
}

// The third case shows that an anchor begun under an odometry node is only paused if a persistent
// node has taken over before the loss. A stopped anchor gives up its node, while a paused one
// keeps it so that it can come back.
TEST_F(AnchorManagerTest, TrackingLossByWorldNodeKind) {
  struct Case {
    std::vector<int32_t> kinds;  // world nodes announced (and updated) before the loss
    int state_after_loss;
    int nodes_after_loss;
  } cases[] = {
      {{PoseNode::kVioFrame}, KX_TRACKING_STATE_STOPPED, 0},
      {{PoseNode::kPersistentFrame}, KX_TRACKING_STATE_PAUSED, 1},
      {{PoseNode::kVioFrame, PoseNode::kPersistentFrame}, KX_TRACKING_STATE_PAUSED, 1},
  };
  for (const Case& c : cases) {
    // Each case has its own fake and manager, so node counts and world nodes do not carry over.
    FakeMotionTracking fake;
    AnchorManager manager(&fake);
    fake.AnnounceWorldNode(c.kinds[0]);
    manager.UpdateAnchors(true);
    AnchorRef anchor = manager.AddAnchor(At(0, 0, 0), 1).ValueOrDie();
    // Starts at 1 because the first kind was announced before the anchor was added.
    for (size_t i = 1; i < c.kinds.size(); ++i) {
      fake.AnnounceWorldNode(c.kinds[i]);
      manager.UpdateAnchors(true);
    }
    const auto lost = manager.UpdateAnchors(false);
    ASSERT_EQ(lost.size(), 1u) << c.kinds.size();
    EXPECT_EQ(lost[0].get(), anchor.get());
    EXPECT_EQ(anchor->tracking_state, c.state_after_loss);
    EXPECT_EQ(fake.num_anchor_nodes(), c.nodes_after_loss);
    // Reported once.
    manager.UpdateAnchors(true);
    // Tracking came back without a new world node, so a paused anchor stayed paused and a stopped
    // one stayed stopped. The second loss therefore changes nothing.
    EXPECT_TRUE(manager.UpdateAnchors(false).empty());
  }
}

// Sets up one paused and one tracking anchor, then announces a node neither can be related to.
// Only the tracking one changes state, so only it is reported.
TEST_F(AnchorManagerTest, FailedRelatePausesTrackingAnchorsOnly) {
  StartTracking(PoseNode::kPersistentFrame);
  AnchorRef paused = Add();
  manager_.UpdateAnchors(false);
  EXPECT_EQ(paused->tracking_state, KX_TRACKING_STATE_PAUSED);
  EXPECT_TRUE(manager_.UpdateAnchors(true).empty());  // same node: nothing recomputed
  AnchorRef tracking = Add();

  fake_.AnnounceWorldNode(PoseNode::kPersistentFrame);
  fake_.FailAnchorPoses(true);
  const auto changed = manager_.UpdateAnchors(true);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].get(), tracking.get());
  EXPECT_EQ(States({paused, tracking}),
            (std::vector<int>{KX_TRACKING_STATE_PAUSED, KX_TRACKING_STATE_PAUSED}));

  // Related again: both come back.
  fake_.FailAnchorPoses(false);
  // Clearing the failure is not enough: poses are recomputed only when a new world node is
  // announced.
  fake_.AnnounceWorldNode(PoseNode::kPersistentFrame);
  EXPECT_EQ(manager_.UpdateAnchors(true).size(), 2u);
  EXPECT_EQ(States({paused, tracking}),
            (std::vector<int>{KX_TRACKING_STATE_TRACKING, KX_TRACKING_STATE_TRACKING}));
}

TEST_F(AnchorManagerTest, RepeatedRemoveWarns) {
  StartTracking(PoseNode::kPersistentFrame);
  AnchorRef anchor = Add();
  android_stand_in::ScopedLogCapture capture;
  manager_.RemoveAnchor(anchor.get());
  EXPECT_EQ(fake_.num_anchor_nodes(), 0);
  EXPECT_FALSE(capture.Contains(5, "already removed/detached"));
  // The raw pointer is still valid because the test holds its own reference to the anchor.
  manager_.RemoveAnchor(anchor.get());
  EXPECT_TRUE(capture.Contains(
      5, "Remove/detach called on an anchor that was already removed/detached."));
  EXPECT_EQ(anchor->tracking_state, KX_TRACKING_STATE_STOPPED);
  EXPECT_TRUE(manager_.GetAllAnchors().empty());
  // The test's reference is the last one, so the manager has let go of its own.
  EXPECT_EQ(anchor->reference_count(), 1);
}

TEST_F(AnchorManagerTest, UnchangedWorldNodeReportsNothing) {
  StartTracking(PoseNode::kPersistentFrame);
  Add();
  EXPECT_TRUE(manager_.UpdateAnchors(true).empty());
  EXPECT_TRUE(manager_.UpdateAnchors(true).empty());
}

// Traced for the expected values: the anchor at session (1, 0, 0) is also at graph (1, 0, 0). The
// turn takes it to graph (0, 1, 0), which is session (0, 0, -1). The graph's z axis is the
// session's y axis, so the rotation shows up as 90 degrees about y, with y and w both 0.7071.
TEST_F(AnchorManagerTest, AnchorFollowsItsNodeIntoTheSessionFrame) {
  StartTracking(PoseNode::kPersistentFrame);
  AnchorRef anchor = manager_.AddAnchor(At(1, 0, 0), 5).ValueOrDie();
  // Every node turned +90 degrees about the graph's z (x to y).
  KxPose_ turn;
  turn.quaternion[2] = std::sqrt(0.5f);
  turn.quaternion[3] = std::sqrt(0.5f);
  fake_.MoveAnchorNodes(core::TransformationFromPose(turn));
  // Moving the nodes does not touch the anchor by itself; the new world node triggers the
  // recomputation.
  fake_.AnnounceWorldNode(PoseNode::kPersistentFrame);
  ASSERT_EQ(manager_.UpdateAnchors(true).size(), 1u);
  const float expected[7] = {0, 0, -1, 0, 0.7071068f, 0, 0.7071068f};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(anchor->pose.translation[i], expected[i], 1e-5) << i;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(anchor->pose.quaternion[i], expected[3 + i], 1e-5) << i;
}

}  // namespace
}  // namespace perception
}  // namespace kx
