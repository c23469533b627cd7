/*
 * Tests the life of a point: creation, following its first anchor, changing to another anchor,
 * stopping and destruction. The tests move or stop anchors by writing to their fields directly,
 * then run an update and look at the point and at what was reported. Each update also sets the
 * baseline for the next one, so some tests run one just to use up the report that a new point
 * gets. The type filter is tested at the end.
 */
#include "kx/core/point_manager.h"

#include <vector>

#include "gtest/gtest.h"
#include "kx/core/pose_conversions.h"

namespace kx {
namespace core {
namespace {

using TrackableRef = RefPtr<KxTrackable_>;

// The quaternion keeps its default, the identity, so poses made here differ by translation alone.
KxPose_ At(float x, float y, float z) {
  KxPose_ pose;
  pose.translation[0] = x;
  pose.translation[1] = y;
  pose.translation[2] = z;
  return pose;
}

// A quarter turn about y at (x, y, z).
KxPose_ TurnedAt(float x, float y, float z) {
  KxPose_ pose = At(x, y, z);
  pose.quaternion[1] = pose.quaternion[3] = 0.70710677f;
  return pose;
}

RefPtr<KxAnchor_> Anchor(const KxPose_& pose,
                         KxTrackingState state = KX_TRACKING_STATE_TRACKING) {
  RefPtr<KxAnchor_> anchor = MakeRefCounted<KxAnchor_>();
  anchor->pose = pose;
  anchor->tracking_state = state;
  return anchor;
}

void ExpectPose(const KxPose_& actual, const KxPose_& expected) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual.translation[i], expected.translation[i], 1e-5f);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual.quaternion[i], expected.quaternion[i], 1e-5f);
}

// Starts from an empty vector because GetUpdatedPoints appends. Calling this has an effect even
// when the result is ignored: it refreshes poses and clears the new marks.
std::vector<TrackableRef> Updated(PointManager* manager) {
  std::vector<TrackableRef> out;
  manager->GetUpdatedPoints(&out);
  return out;
}

std::vector<TrackableRef> All(PointManager* manager) {
  std::vector<TrackableRef> out;
  manager->GetAllPoints(&out);
  return out;
}

TEST(PointManager, UnanchoredPointIsReportedStoppedOnceThenDropped) {
  PointManager manager;
  auto point = manager.CreatePoint(At(1, 2, 3));
  EXPECT_EQ(point->tracking_state, KX_TRACKING_STATE_TRACKING);
  ASSERT_EQ(All(&manager).size(), 1u);

  auto first = Updated(&manager);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].get(), point.get());
  // The caller's own reference keeps the point readable after the manager has dropped it.
  EXPECT_EQ(point->tracking_state, KX_TRACKING_STATE_STOPPED);
  EXPECT_TRUE(Updated(&manager).empty());
  EXPECT_TRUE(All(&manager).empty());
}

TEST(PointManager, AnchoredPointFollowsItsFirstAnchorAndIsReportedOnlyOnChange) {
  PointManager manager;
  // The turn makes the offset depend on rotation: the point lies at (0, 0, -2) from the anchor in
  // world axes, but at (2, 0, 0) in the anchor's own axes.
  auto anchor = Anchor(TurnedAt(1, 0, 0));
  auto point = manager.CreatePoint(At(1, 0, -2));
  manager.AttachAnchor(point, anchor);
  EXPECT_EQ(anchor->trackable.get(), point.get());

  EXPECT_EQ(Updated(&manager).size(), 1u);  // new
  // The pose is recomputed from the same anchor pose and offset, so it matches the previous one
  // exactly.
  EXPECT_TRUE(Updated(&manager).empty());   // unchanged
  ExpectPose(point->pose, At(1, 0, -2));

  // The anchor moves by 1 along x: the point rides along, keeping its offset.
  anchor->pose = TurnedAt(2, 0, 0);
  auto moved = Updated(&manager);
  ASSERT_EQ(moved.size(), 1u);
  ExpectPose(point->pose, At(2, 0, -2));

  anchor->tracking_state = KX_TRACKING_STATE_PAUSED;
  EXPECT_EQ(Updated(&manager).size(), 1u);
  EXPECT_EQ(point->tracking_state, KX_TRACKING_STATE_PAUSED);
  EXPECT_TRUE(Updated(&manager).empty());
}

TEST(PointManager, DetachingTheFirstAnchorRebasesWithoutMoving) {
  PointManager manager;
  auto first = Anchor(At(0, 0, 0));
  auto second = Anchor(At(0, 1, 0));
  auto point = manager.CreatePoint(At(0, 0, -1));
  manager.AttachAnchor(point, first);
  manager.AttachAnchor(point, second);
  Updated(&manager);

  // Detaching the second leaves the point on the first.
  auto third = Anchor(At(5, 5, 5));
  manager.AttachAnchor(point, third);
  // The third anchor was not at the front, so the offset to the first stays (0, 0, -1). Moving the
  // first to z = 1 therefore puts the point at the origin.
  manager.DetachAnchor(point, third);
  EXPECT_FALSE(third->trackable);
  first->pose = At(0, 0, 1);
  Updated(&manager);
  ExpectPose(point->pose, At(0, 0, 0));

  // The second anchor at (0, 1, 0) now leads, and the offset becomes (0, -1, 0). Moving that
  // anchor to y = 2 then gives y = 1.
  manager.DetachAnchor(point, first);
  EXPECT_FALSE(first->trackable);
  ASSERT_EQ(point->anchors.size(), 1u);
  EXPECT_TRUE(Updated(&manager).empty());  // the rebase moved nothing
  ExpectPose(point->pose, At(0, 0, 0));
  second->pose = At(0, 2, 0);
  Updated(&manager);
  ExpectPose(point->pose, At(0, 1, 0));
}

TEST(PointManager, StoppedAnchorIsDetachedAndItsLonePointStopped) {
  PointManager manager;
  auto keeps = Anchor(At(0, 0, 0));
  auto stops = Anchor(At(1, 0, 0));
  auto lone = Anchor(At(2, 0, 0));
  auto shared_point = manager.CreatePoint(At(0, 0, 0));
  auto lone_point = manager.CreatePoint(At(2, 0, 0));
  // Attached first, so the anchor that stops is the one the shared point follows, and `keeps` has
  // to take over.
  manager.AttachAnchor(shared_point, stops);
  manager.AttachAnchor(shared_point, keeps);
  manager.AttachAnchor(lone_point, lone);
  Updated(&manager);

  stops->tracking_state = KX_TRACKING_STATE_STOPPED;
  lone->tracking_state = KX_TRACKING_STATE_STOPPED;
  auto out = Updated(&manager);
  EXPECT_FALSE(stops->trackable);
  EXPECT_FALSE(lone->trackable);
  ASSERT_EQ(shared_point->anchors.size(), 1u);
  EXPECT_EQ(shared_point->anchors[0].get(), keeps.get());
  EXPECT_EQ(shared_point->tracking_state, KX_TRACKING_STATE_TRACKING);
  EXPECT_EQ(lone_point->tracking_state, KX_TRACKING_STATE_STOPPED);
  // Searches the output rather than checking its size, so the test does not depend on whether the
  // shared point is reported too.
  bool lone_reported = false;
  for (auto& p : out) lone_reported |= p.get() == lone_point.get();
  EXPECT_TRUE(lone_reported);
  auto all = All(&manager);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].get(), shared_point.get());
}

TEST(PointManager, DetachingAnAnchorThePointDoesNotHoldDoesNothing) {
  PointManager manager;
  auto held = Anchor(At(0, 0, 0));
  auto stranger = Anchor(At(1, 1, 1));
  auto other_point = manager.CreatePoint(At(1, 1, 1));
  manager.AttachAnchor(other_point, stranger);
  auto point = manager.CreatePoint(At(0, 0, 0));
  manager.AttachAnchor(point, held);
  // Without the membership check, this call could clear the stranger's link to the other point.
  manager.DetachAnchor(point, stranger);
  EXPECT_EQ(point->anchors.size(), 1u);
  EXPECT_EQ(stranger->trackable.get(), other_point.get());
}

TEST(PointManager, DestructionBreaksThePointAnchorCycle) {
  auto anchor = Anchor(At(0, 0, 0));
  RefPtr<KxPoint_> point;
  {
    PointManager manager;
    point = manager.CreatePoint(At(0, 0, 0));
    manager.AttachAnchor(point, anchor);
  }
  EXPECT_FALSE(anchor->trackable);
  EXPECT_TRUE(point->anchors.empty());
  EXPECT_EQ(point->reference_count(), 1);
  EXPECT_EQ(anchor->reference_count(), 1);
}

TEST(FilterTrackablesByType, KeepsTheTypeInSourceOrderAfterEmptyingTheOutput) {
  std::vector<TrackableRef> source = {MakeRefCounted<KxPoint_>(), MakeRefCounted<KxPlane_>(),
                                      MakeRefCounted<KxPoint_>()};
  struct Case {
    KxTrackableType type;
    // Indices into `source`, compared by address below, so two points of the same type cannot be
    // confused.
    std::vector<int> expected;
  };
  for (const Case& c : {Case{KX_TRACKABLE_BASE_TRACKABLE, {0, 1, 2}},
                        Case{KX_TRACKABLE_POINT, {0, 2}}, Case{KX_TRACKABLE_PLANE, {1}}}) {
    TrackableRef old = MakeRefCounted<KxPoint_>();
    std::vector<TrackableRef> out = {old};
    FilterTrackablesByType(c.type, source, &out);
    // Back to the test's own reference: the entry that was in `out` has been released.
    EXPECT_EQ(old->reference_count(), 1);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].get(), source[c.expected[i]].get());
  }
}

}  // namespace
}  // namespace core
}  // namespace kx
