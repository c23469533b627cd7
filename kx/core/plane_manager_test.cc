/*
 * Feeds hand-made detections through a fake motion tracker into PlaneManager and checks what
 * reaches the session: refresh limit, frame conversion, tracking states, merges and anchor
 * heights. A test sets the fake's planes, refreshes, then reads the resulting KxPlane_ objects,
 * which the fixture keys by their x extent. The fixture's clock steps just past the refresh limit
 * on each call, so its users need not think about it. A plane that stays detected is expected in
 * the output again only once its detection timestamp has grown.
 */
#include "kx/core/plane_manager.h"

#include <cmath>
#include <map>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/pose_conversions.h"
#include "kx/perception/testing/fake_motion_tracking.h"

namespace kx {
namespace perception {
namespace {

using testing::FakeMotionTracking;
using PlaneRef = PlaneManagerInterface::PlaneRef;
using AnchorRef = PlaneManagerInterface::AnchorRef;
using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr int64_t kMs = 1000000;

// Keeps the reported values in order. The tests expect one entry for each newly detected plane and
// none when a plane is lost or paused.
class RecordingAnalytics : public analytics::NullAnalyticsCollector {
 public:
  void AddUpdateAvailable(int32_t value) override { updates.push_back(value); }
  std::vector<int32_t> updates;
};

// A detected plane at `p` with JPL quaternion `q`, rectangle {cx, cz, ex, ez, yaw}.
engine_data::EstimatedPlane Entry(int32_t id, double t_s, Eigen::Vector3d p,
                                  Eigen::Vector4d q = Eigen::Vector4d(0, 0, 0, 1),
                                  std::vector<double> rect = {0.5, 0.25, 1.2, 0.8, 0}) {
  engine_data::EstimatedPlane plane;
  plane.plane_id = id;
  plane.timestamp = t_s;
  plane.plane_pose = Transformation(q, p);
  // `rect` is read without a size check, so callers must pass five values.
  for (int i = 0; i < 5; ++i) plane.P_boundary_rectangle[i] = rect[i];
  // Relative to the default centre (0.5, 0.25) this vertex is (0.6, 0.4), a corner of the default
  // 1.2 by 0.8 rectangle.
  plane.P_boundary_polygon.emplace_back(1.1, 0.65);
  plane.has_current_pose = true;
  return plane;
}

// An upright plane at time 1 s whose extent along x tells it apart.
engine_data::EstimatedPlane Sized(int32_t id, double extent_x, Eigen::Vector3d p) {
  return Entry(id, 1.0, p, Eigen::Vector4d(0, 0, 0, 1), {0, 0, extent_x, 1, 0});
}

engine_data::EstimatedPlanes Planes(std::vector<engine_data::EstimatedPlane> list) {
  engine_data::EstimatedPlanes planes;
  planes.status = 2;
  for (auto& p : list) planes.planes.push_back(p);
  return planes;
}

class PlaneManagerTest : public ::testing::Test {
 protected:
  std::vector<PlaneRef> Refresh() {
    // The extra nanosecond matters: a refresh exactly 100 ms after the last one is still skipped.
    now_ += 100 * kMs + 1;
    std::vector<PlaneRef> out;
    manager_.GetUpdatedPlanes(now_, &out);
    return out;
  }
  // Detects `planes`, then the same planes a second later with the merges `into` (id -> id).
  // Returns the planes as first detected, by extent_x * 10.
  std::map<int, PlaneRef> Detect(std::vector<engine_data::EstimatedPlane> planes,
                                 const std::map<int32_t, int32_t>& into) {
    fake_.SetPlanes(Planes(planes));
    Refresh();
    // Must be read before the merges. Afterwards a merged plane has its survivor's extent, and
    // both would fall on the same key.
    auto by_extent = All();
    for (auto& plane : planes) {
      // Later than the first round's 1.0, so the second round counts as newer data for each plane.
      plane.timestamp = 2.0;
      auto it = into.find(plane.plane_id);
      if (it != into.end()) plane.subsumed_by = it->second;
    }
    fake_.SetPlanes(Planes(planes));
    last_ = Refresh();
    return by_extent;
  }
  std::map<int, PlaneRef> All() {
    std::vector<PlaneRef> all;
    manager_.GetAllPlanes(&all);
    std::map<int, PlaneRef> by_x;
    // Rounding rather than truncating keeps float error from changing the key: an extent of 1.2f
    // gives 12. Planes with equal extents overwrite each other, so a test needs distinct ones.
    for (auto& p : all) by_x[static_cast<int>(std::lround(p->extent_x * 10))] = p;
    return by_x;
  }

  // The manager holds pointers to the two members declared before it. Members are destroyed in
  // reverse order, so both still exist while its destructor detaches anchors.
  FakeMotionTracking fake_;
  RecordingAnalytics analytics_;
  PlaneManager manager_{&fake_, &analytics_};
  int64_t now_ = 0;
  std::vector<PlaneRef> last_;  // the last refresh of Detect
};

TEST_F(PlaneManagerTest, RefreshAtMostEveryHundredMilliseconds) {
  fake_.SetPlanes(Planes({Entry(1, 1.0, {0, 0, 0})}));
  std::vector<PlaneRef> out;
  // Exactly 100 ms after the initial refresh time of 0, which is still too early.
  manager_.GetUpdatedPlanes(100 * kMs, &out);
  EXPECT_TRUE(out.empty());
  manager_.GetUpdatedPlanes(100 * kMs + 1, &out);
  EXPECT_EQ(out.size(), 1u);
  // The detection is newer now, so the empty result that follows can only come from the time
  // limit.
  fake_.SetPlanes(Planes({Entry(1, 2.0, {0, 0, 0})}));
  out.clear();
  // The last refresh ran at 100 ms + 1 ns, so this is exactly 100 ms later and is skipped; one
  // more nanosecond lets the next call through.
  manager_.GetUpdatedPlanes(200 * kMs + 1, &out);
  EXPECT_TRUE(out.empty());
  manager_.GetUpdatedPlanes(200 * kMs + 2, &out);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(PlaneManagerTest, ConvertsIntoTheSessionFrame) {
  // The second plane's quaternion is half a turn about x, which points its normal down and should
  // make it downward facing.
  fake_.SetPlanes(Planes({Entry(1, 1.0, {1, 2, -1.4}),
                          Entry(2, 1.0, {0, 0, 0}, Eigen::Vector4d(1, 0, 0, 0),
                                {0, 0, 2.0, 1, 0})}));
  const auto out = Refresh();
  ASSERT_EQ(out.size(), 2u);
  auto planes = All();
  const KxPlane_& plane = *planes[12];
  // The pose sits at the rectangle's centre, not at the detected origin: (1 + 0.5, 2 + 0.25, -1.4)
  // is (1.5, 2.25, -1.4), and (x, y, z) becomes (x, z, -y) in the session frame.
  const float expected[7] = {1.5f, -1.4f, -2.25f, 0, 0, 0, 1};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(plane.center_pose.translation[i], expected[i], 1e-6);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(plane.center_pose.quaternion[i], expected[3 + i], 1e-6);
  EXPECT_EQ(plane.extent_x, 1.2f);
  EXPECT_EQ(plane.extent_z, 0.8f);
  EXPECT_EQ(plane.plane_type, KX_PLANE_HORIZONTAL_UPWARD_FACING);
  EXPECT_EQ(plane.tracking_state, KX_TRACKING_STATE_TRACKING);
  ASSERT_EQ(plane.polygon.size(), 2u);
  // Vertices are relative to the centre: (1.1 - 0.5, 0.65 - 0.25) is (0.6, 0.4), and the second
  // value changes sign because session z runs against detection's y.
  EXPECT_NEAR(plane.polygon[0], 0.6f, 1e-6);
  EXPECT_NEAR(plane.polygon[1], -0.4f, 1e-6);
  EXPECT_EQ(planes[20]->plane_type, KX_PLANE_HORIZONTAL_DOWNWARD_FACING);
  EXPECT_EQ(analytics_.updates, (std::vector<int32_t>{1, 1}));
}

TEST_F(PlaneManagerTest, YawedRectangleAndPolygonMatchTheDetectedGeometry) {
  const double yaw = M_PI / 6;
  const Eigen::Vector4d q(0.1, -0.2, 0.3, 0.9);
  auto entry = Entry(1, 1.0, {0.3, -0.7, 1.1}, q.normalized(), {0.4, -0.3, 1.2, 0.8, yaw});
  entry.P_boundary_polygon.emplace_back(-0.5, 0.2);
  entry.P_boundary_polygon.emplace_back(0.9, -0.6);
  fake_.SetPlanes(Planes({entry}));
  Refresh();
  // The map returned by All() is gone after this statement; the reference stays valid because the
  // manager still holds the plane.
  const KxPlane_& plane = *All()[12];
  // In the JPL convention this quaternion takes (x, y, z) to (x, z, -y), turning z up into y up.
  const Transformation entry_rotation(Eigen::Vector4d(std::sqrt(0.5), 0, 0, std::sqrt(0.5)),
                                      Eigen::Vector3d::Zero());
  const Transformation session_T_P = entry_rotation * entry.plane_pose;
  // Compares points in the session frame instead of raw pose values, so pose and local coordinates
  // are tested together.
  auto expect_same = [&](const float local[3], const Eigen::Vector3d& in_P) {
    float actual[3];
    core::TransformPoint(plane.center_pose, local, actual);
    const Eigen::Vector3d expected = session_T_P * in_P;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << i;
  };
  for (size_t i = 0; i < entry.P_boundary_polygon.size(); ++i) {
    const float local[3] = {plane.polygon[2 * i], 0, plane.polygon[2 * i + 1]};
    const auto& v = entry.P_boundary_polygon[i];
    expect_same(local, Eigen::Vector3d(v.x(), v.y(), 0));
  }
  for (int sx : {-1, 1}) {
    for (int sz : {-1, 1}) {
      const double a = sx * 0.6, b = sz * 0.4;
      const float local[3] = {static_cast<float>(a), 0, static_cast<float>(-b)};
      // Rotates the corner by the yaw and then adds the rectangle's centre. For a = 0.6 and b =
      // 0.4 at 30 degrees this gives about (0.72, 0.346).
      const Eigen::Vector3d in_P(0.4 + a * std::cos(yaw) - b * std::sin(yaw),
                                 -0.3 + a * std::sin(yaw) + b * std::cos(yaw), 0);
      expect_same(local, in_P);
    }
  }
}

TEST_F(PlaneManagerTest, NewLostAndUnavailablePlanes) {
  fake_.SetPlanes(Planes({Sized(1, 1.0, {0, 0, 0}),
                          Sized(2, 2.0, {0, 0, 0})}));
  EXPECT_EQ(Refresh().size(), 2u);
  EXPECT_TRUE(Refresh().empty());  // nothing newer
  EXPECT_EQ(analytics_.updates, (std::vector<int32_t>{1, 1}));

  // Plane 1 is missing from an otherwise valid list, so it is stopped. Plane 2 keeps its old
  // timestamp and is not reported.
  fake_.SetPlanes(Planes({Sized(2, 2.0, {0, 0, 0})}));
  auto lost = Refresh();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]->extent_x, 1.0f);
  EXPECT_EQ(lost[0]->tracking_state, KX_TRACKING_STATE_STOPPED);
  EXPECT_TRUE(Refresh().empty());  // reported once

  // With no plane data at all, the plane still being tracked is paused rather than stopped, and
  // the one already stopped is not reported again.
  fake_.SetPlanes(std::nullopt);
  auto paused = Refresh();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]->extent_x, 2.0f);
  EXPECT_EQ(paused[0]->tracking_state, KX_TRACKING_STATE_PAUSED);
  EXPECT_TRUE(Refresh().empty());
  EXPECT_EQ(analytics_.updates.size(), 2u);
}

TEST_F(PlaneManagerTest, MergedPlanesMirrorTheSurvivorAndChainsCollapse) {
  auto planes = Detect({Sized(3, 3.0, {0, 1, 0}), Sized(2, 2.0, {0, 0, 0}),
                        Sized(1, 1.0, {0, 0, 0})},
                       {{2, 3}, {1, 2}});  // 1 merged into 2, 2 merged into 3
  EXPECT_EQ(last_.size(), 3u);
  for (int x : {10, 20}) {
    const KxPlane_& merged = *planes[x];
    EXPECT_EQ(merged.subsumed_by.get(), planes[30].get()) << x;
    EXPECT_EQ(merged.extent_x, 3.0f);
    // The survivor was detected at y = 1, which is session z = -1, while the other two began at 0.
    // Equality here shows that the pose was mirrored too.
    EXPECT_EQ(merged.center_pose.translation[2], planes[30]->center_pose.translation[2]);
    EXPECT_EQ(merged.polygon, planes[30]->polygon);
  }
  EXPECT_FALSE(planes[30]->subsumed_by);
}

TEST_F(PlaneManagerTest, MergeCycleStopsWithAnError) {
  // Has to exist before Detect, since the error is logged during the refresh.
  android_stand_in::ScopedLogCapture capture;
  // Each plane points to the next and the last back to the first, so following the merges finds no
  // survivor and has to end some other way.
  Detect({Sized(1, 1.0, {0, 0, 0}), Sized(2, 2.0, {0, 0, 0}), Sized(3, 3.0, {0, 0, 0})},
         {{1, 2}, {2, 3}, {3, 1}});
  EXPECT_TRUE(capture.Contains(6, "is merged in a cycle of planes."));
}

TEST_F(PlaneManagerTest, AnchorsOnPlanes) {
  auto planes = Detect({Sized(3, 3.0, {0, 0, -1}), Sized(2, 2.0, {0, 0, 0})}, {{2, 3}});

  AnchorRef anchor = core::MakeRefCounted<KxAnchor_>();
  anchor->pose.translation[1] = 0.5f;
  ASSERT_TRUE(manager_.AttachAnchor(planes[20], anchor).ok());
  // The anchor goes on plane 2, yet the mark lands on id 3, the survivor it was merged into.
  EXPECT_EQ(fake_.plane_anchor_marks(), (std::map<int64_t, bool>{{3, true}}));
  EXPECT_EQ(anchor->trackable.get(), planes[20].get());
  manager_.DetachAnchor(planes[20], anchor);
  EXPECT_EQ(fake_.plane_anchor_marks(), (std::map<int64_t, bool>{{3, false}}));
  EXPECT_FALSE(anchor->trackable);

  PlaneRef stranger = core::MakeRefCounted<KxPlane_>();
  const util::Status unknown = manager_.AttachAnchor(stranger, anchor);
  EXPECT_EQ(unknown.CanonicalCode(), util::error::INTERNAL);
  EXPECT_EQ(unknown.error_message(), "Plane not found.");

  // The anchor keeps its height above the plane's centre (y = 1 in the session frame).
  ASSERT_TRUE(manager_.AttachAnchor(planes[30], anchor).ok());
  const float height = anchor->pose.translation[1];
  // 1e-7 is below the 2^-18 tolerance, about 3.8e-6, so the anchor counts as in place. The 1e-3
  // further down exceeds it and is corrected.
  anchor->pose.translation[1] = height + 1e-7f;
  EXPECT_FALSE(manager_.UpdateAnchorOnPlane(anchor));
  anchor->pose.translation[1] = height + 1e-3f;
  EXPECT_TRUE(manager_.UpdateAnchorOnPlane(anchor));
  EXPECT_EQ(anchor->pose.translation[1], height);
}

TEST(PlaneManager, DestructionFreesPlanesAndTheirAnchors) {
  FakeMotionTracking fake;
  RecordingAnalytics analytics;
  fake.SetPlanes(Planes({Entry(1, 1.0, {0, 0, 0})}));
  AnchorRef anchor = core::MakeRefCounted<KxAnchor_>();
  PlaneRef plane;
  {
    PlaneManager manager(&fake, &analytics);
    std::vector<PlaneRef> out;
    manager.GetUpdatedPlanes(200 * kMs, &out);
    plane = out.at(0);
    ASSERT_TRUE(manager.AttachAnchor(plane, anchor).ok());
  }
  EXPECT_FALSE(anchor->trackable);
  EXPECT_TRUE(plane->anchors.empty());
  // `out` and the manager are gone, so the local reference must be the only one left. A higher
  // count would mean that the plane and its anchor still hold each other.
  EXPECT_EQ(plane->reference_count(), 1);
  EXPECT_EQ(anchor->reference_count(), 1);
}

}  // namespace
}  // namespace perception
}  // namespace kx
