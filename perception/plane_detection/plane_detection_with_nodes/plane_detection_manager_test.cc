/*
 * Drives the plane manager with synthetic landmark records and checks what it reports. Typically a
 * case builds a Rig, feeds it patches of points at chosen times, then reads the planes back or
 * counts the live anchors in the fake pose manager. The anchor count also reveals planes that are
 * not reported yet, since a hypothesis holds an anchor node before a further confirmation makes it
 * mature. Later cases wire the manager into a channel graph and check its nodes, queues and
 * publishing, and the aborts on null arguments. The visualization flag is global, so a test that
 * raises it lowers it again.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"
#include "perception/plane_detection/plane_detection_with_nodes/testing/fake_pose_manager.h"
#include "perception/plane_detection/plane_detection_with_nodes/flags.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_graph.h"
#include "perception/plane_detection/plane_detection_with_nodes/testing/plane_detection_test_scene.h"
#include "perception/plane_detection/plane_utility/polygon_intersection.h"

namespace plane_detection_with_nodes {
namespace {

using namespace testing_scene;  // NOLINT
using Transformation = geometry_toolbox::TypedTransformation<double>;


// Runs a whole room through three records per case. Clean input has to give heights exact to 1e-9;
// noise of 0.01 gets wider limits.
TEST(PlaneDetectionSceneTest, FloorTableAndCeiling) {
  const struct {
    const char* name;
    double table_yaw;
    bool noisy;
  } kCases[] = {{"clean, table at yaw 0", 0.0, false},
                {"clean, table at yaw 30 degrees", M_PI / 6, false},
                {"noise and outliers, table at yaw 0", 0.0, true},
                {"noise and outliers, table at yaw 30 degrees", M_PI / 6, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RoomScene room = MakeRoom(c.table_yaw, c.noisy);
    Rig rig(Walk, kDeviceTCamera, kWTOdometryWorld);
    const double sigma = c.noisy ? 0.01 : 0.0;
    engine_data::EstimatedPlanes planes;
    rig.Feed(0.0, room.all, sigma);
    // One record only makes hypotheses, so there is nothing to report after it.
    EXPECT_FALSE(rig.Planes(&planes));
    rig.Feed(0.1, room.all, sigma);
    ASSERT_TRUE(rig.Planes(&planes));  // the first report comes with the second record
    rig.Feed(0.2, room.all, sigma);
    ASSERT_TRUE(rig.Planes(&planes));
    EXPECT_EQ(planes.status, 2);
    EXPECT_DOUBLE_EQ(planes.timestamp, 0.2);

    const auto own = OwnPlanes(planes);
    ASSERT_EQ(own.size(), 3u) << "only the floor, the table and the ceiling";
    std::map<int, const engine_data::EstimatedPlane*> by_kind;  // 0 floor, 1 table, 2 ceiling
    // Sorts the planes by signed height, which is positive below the world origin: 1.4 gets key 0,
    // 0.65 key 1 and -1.2 key 2. Two planes of one kind would share a key, which the size check
    // that follows catches.
    for (const auto* plane : own) by_kind[Height(*plane) > 1 ? 0 : Height(*plane) > 0 ? 1 : 2] = plane;
    ASSERT_EQ(by_kind.size(), 3u);
    const double tolerance = c.noisy ? 0.01 : 1e-9;
    EXPECT_NEAR(Height(*by_kind[0]), 1.4, tolerance);
    EXPECT_NEAR(Height(*by_kind[1]), 0.65, tolerance);
    EXPECT_NEAR(Height(*by_kind[2]), -1.2, tolerance);
    // Quaternions are stored as x, y, z, w. The comparison can be exact because the rotation is
    // one of two constants, picked by the sign of the normal: identity for upward planes, a half
    // turn about x for the ceiling.
    EXPECT_EQ(by_kind[0]->plane_pose.quaternion(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(by_kind[1]->plane_pose.quaternion(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(by_kind[2]->plane_pose.quaternion(), Eigen::Vector4d(1, 0, 0, 0));

    const Scene* members[] = {&room.floor, &room.table, &room.ceiling};
    for (int kind = 0; kind < 3; ++kind) {
      const engine_data::EstimatedPlane& plane = *by_kind[kind];
      EXPECT_TRUE(plane.has_current_pose);
      const plane_utility::Polygon polygon = WorldPolygon(plane);
      ASSERT_GE(polygon.size(), 3u);
      // The boundary is a hull of landmarks, so the points of a surface must lie inside it, up to
      // rounding or, with noise, up to 0.03.
      for (const ScenePoint& p : *members[kind]) {
        EXPECT_LE(Outside(polygon, p.W_p.head<2>()), c.noisy ? 0.03 : 1e-9) << kind;
      }
    }
    // Entries 2 and 3 are the side lengths and entry 4 is the direction. Which side comes first is
    // left open, so the longer one is compared with 1.2 and the shorter with 0.8.
    const double* r = by_kind[1]->P_boundary_rectangle;
    EXPECT_NEAR(std::max(r[2], r[3]), 1.2, 0.05);
    EXPECT_NEAR(std::min(r[2], r[3]), 0.8, 0.05);
    EXPECT_EQ(r[5], 0.0);
    const Eigen::Vector3d table_axis = Yaw(c.table_yaw).R() * Eigen::Vector3d::UnitX();
    // A rectangle's direction is defined only up to a quarter turn, as its sides may swap roles.
    // The remainder by 90 degrees removes that: with the table at 30 degrees, a reported 120
    // leaves 0 and a reported 31 leaves 1, under the limit of 2.
    const double turn = std::remainder(r[4] - std::atan2(table_axis.y(), table_axis.x()), M_PI / 2);
    EXPECT_LT(std::abs(turn), 2.0 * M_PI / 180);
  }
}

// Counter-check to the scene test: with the transforms composed wrongly, no plane may come within
// 0.05 of the true floor height. This shows that the floor check depends on the composition.
// Reporting no planes at all passes too.
TEST(PlaneDetectionSceneTest, WrongTransformCompositionPutsTheFloorElsewhere) {
  const RoomScene room = MakeRoom(0.0, false);
  Rig rig(Walk, kDeviceTCamera, kWTOdometryWorld);
  for (int k = 0; k < 3; ++k) rig.Feed(0.1 * k, room.all, 0.0, /*wrong_composition=*/true);
  engine_data::EstimatedPlanes planes;
  bool floor_at_1_4 = false;
  if (rig.Planes(&planes)) {
    for (const auto* plane : OwnPlanes(planes)) floor_at_1_4 |= std::abs(Height(*plane) - 1.4) < 0.05;
  }
  EXPECT_FALSE(floor_at_1_4);
}

// ---------------------------------------------------------------------------------------------
// Behaviour of the manager on small scenes: a device hovering 1 m above the origin, looking down.

Scene Join(Scene a, const Scene& b) {
  // The first scene is this function's own copy, so appending leaves the caller's scene as it was.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PlaneDetectionManagerTest, DuplicateCandidatesKeepTheFirst) {
  // Two patches of one update 0.15 apart in height. Overlapping by more than 90% they are one
  // candidate: the plane needs a second update. Overlapping less, the second candidate is another
  // confirmation of the first one's plane, which is promoted at once.
  const struct {
    const char* name;
    // Moves the second 2 by 2 patch along x. At 0.4 the patches share 1.6 of their width of 2,
    // which is 80% of the area.
    double shift;
    bool reported_after_one_update;
  } kCases[] = {{"more than 90% overlap", 0.0, false}, {"80% overlap", 0.4, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(Hover, Transformation());
    rig.Feed(0.0, Join(Patch(-1, 1, -1, 1, 1.0), Patch(-1 + c.shift, 1 + c.shift, -1, 1, 1.15, 1000)));
    engine_data::EstimatedPlanes planes;
    EXPECT_EQ(c.reported_after_one_update, rig.Planes(&planes));
    if (c.reported_after_one_update) {
      EXPECT_EQ(OwnPlanes(planes).size(), 1u);
    }
  }
}

// One mature plane over [-1, 1]^2 at height 1, made by two updates.
void MakeMaturePlane(Rig* rig) {
  rig->Feed(0.0, Patch(-1, 1, -1, 1, 1.0));
  rig->Feed(0.1, Patch(-1, 1, -1, 1, 1.0));
  engine_data::EstimatedPlanes planes;
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(rig->Planes(&planes));
  ASSERT_EQ(OwnPlanes(planes).size(), 1u);
  // Callers count from this 1: a feed that joins the plane leaves it unchanged, a feed that starts
  // another plane makes it 2.
  ASSERT_EQ(rig->pose_manager().num_live_anchors(), 1);
}

TEST(PlaneDetectionManagerTest, MatchThresholds) {
  // A candidate that joins the mature plane makes no new plane (no new anchor node).
  const struct {
    const char* name;
    // The mature plane covers x from -1 to 1. With x0 = -1 the overlap is complete; with x0 = 0
    // the two share x from 0 to 1, half of each.
    double x0;  // the candidate covers [x0, x0 + 2] x [-1, 1]
    // The mature plane is at 1.0, so the cases bracket the largest gap that still joins: between
    // 0.2 and 0.3 at full overlap, between 0.05 and 0.15 at half overlap. Less overlap demands a
    // closer height.
    double height;
    bool joins;
  } kCases[] = {
      {"full overlap, 0.2 apart", -1, 1.2, true},
      {"full overlap, 0.3 apart", -1, 1.3, false},
      {"half overlap, 0.05 apart", 0, 1.05, true},
      {"half overlap, 0.15 apart", 0, 1.15, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(Hover, Transformation());
    MakeMaturePlane(&rig);
    rig.Feed(0.2, Patch(c.x0, c.x0 + 2, -1, 1, c.height, 1000));
    EXPECT_EQ(rig.pose_manager().num_live_anchors(), c.joins ? 1 : 2);
  }
}

TEST(PlaneDetectionManagerTest, OppositeNormalOrLostPlaneNeverMatches) {
  {
    SCOPED_TRACE("seen from below");
    // The device hovers above for the feeds at 0.0 and 0.1 that make the plane and is below it, at
    // z = -1.5, for the feed at 0.2; the switch at 0.15 falls between them. The patch lies at z =
    // -1, so the same points are now seen from their underside and get the opposite normal.
    Rig rig([](double t) {
              return t < 0.15 ? Hover(t)
                              : Transformation(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(0, 0, -1.5));
            },
            Transformation());
    MakeMaturePlane(&rig);
    rig.Feed(0.2, Patch(-1, 1, -1, 1, 1.0));
    // Place and height agree fully with the mature plane, so the second anchor is due to the
    // normal alone.
    EXPECT_EQ(rig.pose_manager().num_live_anchors(), 2);
  }
  {
    SCOPED_TRACE("not tracking");
    Rig rig(Hover, Transformation());
    MakeMaturePlane(&rig);
    // Without an anchor pose the mature plane cannot be placed in the world and takes no part in
    // matching, so even an identical patch starts a second plane.
    rig.pose_manager().fail_anchor_queries = true;
    rig.Feed(0.2, Patch(-1, 1, -1, 1, 1.0));
    EXPECT_EQ(rig.pose_manager().num_live_anchors(), 2);
    engine_data::EstimatedPlanes planes;
    ASSERT_TRUE(rig.Planes(&planes));
    // The new hypothesis has a single confirmation and stays unreported. The mature plane is still
    // listed, but without a current pose or a boundary.
    ASSERT_EQ(planes.planes.size(), 1u);
    EXPECT_FALSE(planes.planes[0].has_current_pose);
    EXPECT_TRUE(planes.planes[0].P_boundary_polygon.empty());
  }
}

// Follows a merge through its stages: the anchor node is released at once, the merged id stays
// valid while the merge is unreported, and the query after the one that reports it no longer lists
// the plane.
TEST(PlaneDetectionManagerTest, MergedPlaneIsReportedOnceWithItsSubsumer) {
  Rig rig(Hover, Transformation());
  double t = 0.0;
  // Plane 5 lies next to plane 2.
  MakeMaturePlanes(&rig, {0, 3, 6, 20, 23, 9}, &t);
  engine_data::EstimatedPlanes planes;
  ASSERT_TRUE(rig.Planes(&planes));
  ASSERT_EQ(planes.planes.size(), 6u);
  // Ids follow the order of the centers, so index 5 is the plane at 9. Its pose is saved because
  // the merged entry has to report the same one later.
  const Transformation pose_of_5 = planes.planes[5].plane_pose;
  ASSERT_EQ(rig.pose_manager().num_live_anchors(), 6);

  // One candidate covers both.
  std::vector<engine_data::EstimatedPlane,
              Eigen::aligned_allocator<engine_data::EstimatedPlane>> published;
  rig.manager().SetEstimatedPlanesPublisher(
      [&published](const std::shared_ptr<const engine_data::EstimatedPlanes>& p) {
        // Copies the entries, so they can be compared after the message itself is gone.
        published = p->planes;
      });
  FLAGS_visualize_detected_planes = true;
  Scene bridge;
  // Spans x from 5 to 10 at z = -1, across the planes centred at 6 and 9, which have ids 2 and 5.
  AddPatch(&bridge, 5, 10, -1, 1, -1.0, 0.25);
  for (auto& p : bridge) p.id += 100000;
  rig.Feed(t, bridge);
  // The flag outlives this test; left on, it would break the later one that expects it to be
  // false.
  FLAGS_visualize_detected_planes = false;
  // The merged-away plane's anchor node is given back.
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 5);

  // Both calls succeed because id 5 stays known until the session has been told of the merge.
  EXPECT_TRUE(rig.manager().SetPlaneHasAnchor(5, false));
  EXPECT_TRUE(rig.manager().SetPlaneHasAnchor(5, true));

  // Publishing for visualization leaves the merge for the session's query.
  auto ids_of = [](const auto& list) {
    std::vector<std::pair<int32_t, int32_t>> ids;
    for (const auto& p : list) ids.emplace_back(p.plane_id, p.subsumed_by);
    return ids;
  };
  // A merged plane is listed directly behind the one that took it in. So 5 follows 2 and sits at
  // index 3 in the checks below.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, -1}, {1, -1}, {2, -1}, {5, 2},
                                                              {3, -1}, {4, -1}};
  EXPECT_EQ(ids_of(published), expected);
  ASSERT_TRUE(rig.Planes(&planes));
  EXPECT_EQ(ids_of(planes.planes), expected);
  EXPECT_TRUE(planes.planes[3].plane_pose.T().isApprox(pose_of_5.T(), 1e-9));
  EXPECT_TRUE(planes.planes[3].P_boundary_polygon.empty());

  // The merge is told to one query only. From then on id 5 is as unknown as 99, which never
  // existed, and both are refused.
  ASSERT_TRUE(rig.Planes(&planes));
  EXPECT_EQ(planes.planes.size(), 5u);
  EXPECT_FALSE(rig.manager().SetPlaneHasAnchor(5, true));
  EXPECT_FALSE(rig.manager().SetPlaneHasAnchor(99, true));
}

// Exercises the limit on reported planes: 19 anchored ones leave a single place, so of two new
// planes with equal confirmations just one is reported.
TEST(PlaneDetectionManagerTest, BudgetOfOnePromotesTheLowerIndex) {
  Rig rig(Hover, Transformation());
  double t = 0.0;
  std::vector<double> centers;
  for (int i = 0; i < 19; ++i) centers.push_back(3 * i);
  MakeMaturePlanes(&rig, centers, &t);
  // A plane with an anchor holds its place. Marking all 19 leaves the twentieth as the only place
  // that can change hands.
  for (int id = 0; id < 19; ++id) ASSERT_TRUE(rig.manager().SetPlaneHasAnchor(id, true));
  // Two new planes confirmed together twice.
  const Scene pair = Join(Patch(-1, 1, 3, 5, 0.5, 500000), Patch(-1, 1, 7, 9, 0.2, 600000));
  // The patches lie apart in y, 3 to 5 and 7 to 9, so they neither merge nor match each other.
  // Their heights, 0.5 and 0.2, tell below which one was promoted.
  rig.Feed(t, pair);
  rig.Feed(t + 0.01, pair);
  engine_data::EstimatedPlanes planes;
  ASSERT_TRUE(rig.Planes(&planes));
  ASSERT_EQ(planes.planes.size(), 20u);
  EXPECT_NEAR(Height(planes.planes[19]), 0.2, 1e-9);
  const int32_t first_id = planes.planes[19].plane_id;

  // The other one, confirmed earlier, goes up as soon as the budget allows: in the next update,
  // in place of the one unanchored plane.
  rig.Feed(t + 0.02, Patch(-20, -18, -1, 1, 0.8, 700000));
  ASSERT_TRUE(rig.Planes(&planes));
  ASSERT_EQ(planes.planes.size(), 20u);
  EXPECT_NEAR(Height(planes.planes[19]), 0.5, 1e-9);
  // A different id shows that another plane took the place, not that the first one changed its
  // height.
  EXPECT_NE(planes.planes[19].plane_id, first_id);
}

TEST(PlaneDetectionManagerTest, ResetKeepsMaturePlanesAsNotTracking) {
  Rig rig(Hover, Transformation());
  MakeMaturePlane(&rig);
  rig.Feed(0.2, Patch(5, 7, -1, 1, 0.5, 1000));  // a hypothesis with an anchor node
  ASSERT_EQ(rig.pose_manager().num_live_anchors(), 2);

  auto status = std::make_shared<engine_data::VioStatus>();
  status->running_state = engine_data::kTrackingLost;
  // Losing tracking drops hypotheses and returns their anchor nodes, while a mature plane loses
  // only its current pose.
  rig.manager().OnVioStatus(status);
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 1);  // the hypothesis is gone
  engine_data::EstimatedPlanes planes;
  ASSERT_TRUE(rig.Planes(&planes));
  ASSERT_EQ(planes.planes.size(), 1u);
  EXPECT_FALSE(planes.planes[0].has_current_pose);

  // Updates wait for a new odometry world node.
  rig.Feed(0.3, Patch(-1, 1, -1, 1, 1.0, 2000));
  rig.Feed(0.4, Patch(-1, 1, -1, 1, 1.0, 2000));
  // A processed feed would have added an anchor, since a plane that is not tracking matches
  // nothing. The count of 1 shows that both feeds were ignored.
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 1);

  // The new node alone brings the pose and boundary back; no landmarks are fed before the query.
  rig.manager().OnWorldPoseNodeChanged(rig.pose_manager().odometry_world());
  ASSERT_TRUE(rig.Planes(&planes));
  ASSERT_EQ(planes.planes.size(), 1u);
  EXPECT_TRUE(planes.planes[0].has_current_pose);
  EXPECT_EQ(planes.planes[0].P_boundary_polygon.size(), 4u);

  // A running status changes nothing.
  status->running_state = engine_data::kRunning;
  rig.manager().OnVioStatus(status);
  ASSERT_TRUE(rig.Planes(&planes));
  EXPECT_TRUE(planes.planes[0].has_current_pose);
}

TEST(PlaneDetectionManagerTest, DisableAndEnable) {
  Rig rig(Hover, Transformation());
  MakeMaturePlane(&rig);
  EXPECT_TRUE(rig.manager().DisablePlaneDetection());
  engine_data::EstimatedPlanes planes;
  EXPECT_FALSE(rig.Planes(&planes));
  rig.Feed(0.2, Patch(5, 7, -1, 1, 0.5, 1000));
  rig.Feed(0.3, Patch(5, 7, -1, 1, 0.5, 1000));
  // Two feeds are enough to make a mature plane, so the unchanged count shows that a disabled
  // manager ignores records. Disabling hides the old plane without discarding it, and it is back
  // alone after enabling.
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 1);
  EXPECT_TRUE(rig.manager().EnablePlaneDetection());
  ASSERT_TRUE(rig.Planes(&planes));
  EXPECT_EQ(planes.planes.size(), 1u);
}

TEST(PlaneDetectionManagerTest, MovedAnchorsMoveThePlane) {
  Rig rig(Hover, Transformation());
  MakeMaturePlane(&rig);
  engine_data::EstimatedPlanes before, after;
  ASSERT_TRUE(rig.Planes(&before));
  const Transformation correction = Yaw(0.4, Eigen::Vector3d(0.5, -0.3, 0.05));
  // From here on the fake pose manager returns corrected poses. No landmarks are fed in between,
  // so the difference between the two queries comes from the anchors alone.
  rig.pose_manager().correction = correction;
  ASSERT_TRUE(rig.Planes(&after));
  const auto& a = before.planes[0];
  const auto& b = after.planes[0];
  // The rotation stays gravity-aligned; the origin follows the correction.
  EXPECT_NEAR((b.plane_pose.translation() - correction * a.plane_pose.translation()).norm(), 0.0,
              1e-9);
  // The correction's yaw of 0.4 does not show in the plane's quaternion; the boundary vertices
  // carry it instead.
  EXPECT_EQ(b.plane_pose.quaternion(), a.plane_pose.quaternion());
  const plane_utility::Polygon wa = WorldPolygon(a), wb = WorldPolygon(b);
  ASSERT_EQ(wa.size(), wb.size());
  for (size_t i = 0; i < wa.size(); ++i) {
    // The plane has height 1, so its vertices lie at z = -1 before the correction. Comparing index
    // by index also requires the vertex order to be kept.
    const Eigen::Vector3d moved = correction * Eigen::Vector3d(wa[i].x(), wa[i].y(), -1.0);
    EXPECT_NEAR((wb[i] - moved.head<2>()).norm(), 0.0, 1e-9) << i;
  }
}

TEST(PlaneDetectionManagerTest, HypothesesWithoutConfirmationAreDroppedWithTheirAnchors) {
  Rig rig(Hover, Transformation());
  rig.Feed(0.0, Patch(-1, 1, -1, 1, 1.0));
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 1);
  // A single point cannot form a plane, yet each such record counts as an update that failed to
  // confirm the hypothesis.
  const Scene elsewhere = {{Eigen::Vector3d(30, 30, 0), 5000}};
  for (int k = 1; k <= 5; ++k) rig.Feed(0.1 * k, elsewhere);
  // Five updates without confirmation are tolerated; the sixth, at 0.6, drops the hypothesis and
  // returns its anchor node.
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 1);
  rig.Feed(0.6, elsewhere);
  EXPECT_EQ(rig.pose_manager().num_live_anchors(), 0);
  engine_data::EstimatedPlanes planes;
  EXPECT_FALSE(rig.Planes(&planes));
}

TEST(PlaneDetectionManagerTest, NothingWithoutTheOdometryWorldNode) {
  FakePoseManager pose_manager(Hover);
  PlaneDetectionManager manager(Transformation(), &pose_manager);
  manager.EnablePlaneDetection();
  // This rig only builds the record. The manager under test is a separate one, driven directly so
  // that the test decides which world node it gets and when.
  Rig rig(Hover, Transformation());
  const auto record = rig.Record(0.0, Patch(-1, 1, -1, 1, 1.0));
  // A world node that is not the odometry's.
  manager.OnWorldPoseNodeChanged(pose_manager.world());
  manager.ProcessEstimatedLandmarks(record);
  manager.ProcessEstimatedLandmarks(record);
  EXPECT_EQ(pose_manager.num_live_anchors(), 0);
  // The pose graph cannot relate it to the latest world node.
  manager.OnWorldPoseNodeChanged(pose_manager.odometry_world());
  pose_manager.fail_node_queries = true;
  manager.ProcessEstimatedLandmarks(record);
  EXPECT_EQ(pose_manager.num_live_anchors(), 0);
  pose_manager.fail_node_queries = false;
  // The same record now makes a hypothesis, so the zeros before it came from the world node and
  // not from the landmarks.
  manager.ProcessEstimatedLandmarks(record);
  EXPECT_EQ(pose_manager.num_live_anchors(), 1);
}

// ---------------------------------------------------------------------------------------------
// The graph.

// Exposes the queues the graph made.
class InspectableScheduler : public quarlo_channel_graph::SchedulerPriority {
 public:
  InspectableScheduler() : SchedulerPriority(1, 1) {}
  // Quits while the derived object is still whole, before the base destructor runs.
  ~InspectableScheduler() override { Quit(); }
  // Copies the queue table into an ordered map, so a comparison does not depend on the order in
  // which the queues were made.
  std::map<std::string, int32_t> QueuesAndPriority() {
    std::map<std::string, int32_t> out;
    for (const auto& entry : schedule_queues_) out[entry.first] = entry.second->options().low_priority;
    return out;
  }
};

TEST(PlaneDetectionGraphTest, FourNodes) {
  auto scheduler = std::make_shared<InspectableScheduler>();
  named_channel_graph::NamedChannelGraph graph(scheduler);
  FakePoseManager pose_manager(Hover);
  PlaneDetectionManager manager(Transformation(), &pose_manager);
  SetupPlaneDetectionGraph(&graph, &manager);

  // Lookups below use at(), which throws on an unknown name, so a renamed node fails the test
  // instead of comparing against an empty entry.
  const auto& nodes = scheduler->channel_registry()->node_channels();
  using Names = std::set<std::string>;
  EXPECT_EQ(nodes.at("PlaneDetection/ProcessEstimatedLandmarks").subscribed_channels,
            Names{"ESTIMATED_LANDMARKS"});
  EXPECT_EQ(nodes.at("PlaneDetection/EstimatedPlanesPublishNode").published_channels,
            Names{"ESTIMATED_PLANES"});
  EXPECT_EQ(nodes.at("PlaneDetection/OnVioStatus").subscribed_channels, Names{"VIO_STATUS"});
  EXPECT_EQ(nodes.at("PlaneDetection/OnWorldPoseNodeChanged").subscribed_channels,
            Names{"WORLD_POSE_NODE_CHANGED"});
  // Unbounded queues on the low-priority workers.
  const std::map<std::string, int32_t> queues = {{"PlaneDetection/OnVioStatus", 1},
                                                 {"PlaneDetection/OnWorldPoseNodeChanged", 1},
                                                 {"PlaneDetection/ProcessEstimatedLandmarks", 1}};
  // Four nodes give three queues, as the publishing node has none. Comparing the whole map also
  // fails on an unexpected extra queue.
  EXPECT_EQ(scheduler->QueuesAndPriority(), queues);
  // Locals are destroyed in reverse order, the manager before the graph and the scheduler, so the
  // scheduler has to quit while the manager still exists.
  scheduler->Quit();
}

TEST(PlaneDetectionGraphTest, PlanesArePublishedOnlyForVisualization) {
  // The checks read the counter and the planes right after publishing, without waiting, which
  // relies on the synchronous mode.
  named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
  FakePoseManager pose_manager(Hover);
  PlaneDetectionManager manager(Transformation(), &pose_manager);
  SetupPlaneDetectionGraph(&graph, &manager);
  int published = 0;
  graph.Subscribe("test", named_channel_graph::channels::ESTIMATED_PLANES(),
                  std::function<void(const std::shared_ptr<const engine_data::EstimatedPlanes>&)>(
                      [&published](const std::shared_ptr<const engine_data::EstimatedPlanes>& p) {
                        // Adds 1 for a message with planes and 0 for an empty one.
                        published += !p->planes.empty();
                      }),
                  {0, 1});
  auto publish_landmarks =
      graph.GetPublisher("test", named_channel_graph::channels::ESTIMATED_LANDMARKS());
  auto publish_node = graph.GetPublisher("test", named_channel_graph::channels::WORLD_POSE_NODE_CHANGED());
  auto publish_status = graph.GetPublisher("test", named_channel_graph::channels::VIO_STATUS());

  manager.EnablePlaneDetection();
  // Records have no effect until detection is enabled and the odometry world node is known, so
  // both steps precede the first record.
  publish_node(pose_manager.odometry_world());
  Rig rig(Hover, Transformation());
  const auto record = rig.Record(0.0, Patch(-1, 1, -1, 1, 1.0));
  for (int k = 0; k < 3; ++k) publish_landmarks(record);
  engine_data::EstimatedPlanes planes;
  ASSERT_TRUE(manager.GetPlanes(&planes));
  // The plane is mature by now, so the zero is due to the flag and not to a lack of planes.
  EXPECT_EQ(published, 0);

  FLAGS_visualize_detected_planes = true;
  publish_landmarks(record);
  // A record without landmarks updates nothing but still publishes.
  publish_landmarks(std::make_shared<engine_data::EstimatedLandmarks>());
  FLAGS_visualize_detected_planes = false;
  EXPECT_EQ(published, 2);

  auto lost = std::make_shared<engine_data::VioStatus>();
  lost->running_state = engine_data::kTrackingLost;
  publish_status(lost);
  // Clears the result of the earlier query, so the check below cannot pass on old entries.
  planes = engine_data::EstimatedPlanes();
  ASSERT_TRUE(manager.GetPlanes(&planes));
  EXPECT_FALSE(planes.planes[0].has_current_pose);
  graph.GetScheduler()->Quit();
}

TEST(PlaneDetectionFlagsDeathTest, VisualizationFlagIsRegistered) {
  EXPECT_FALSE(FLAGS_visualize_detected_planes);
  bool current = false, default_value = false;
  // A second registration under the same name ends the process with code 1. The statement runs in
  // a child process, so this one keeps its single registration.
  EXPECT_EXIT(base::FlagRegisterer("visualize_detected_planes", "bool", "", "other.cc", &current,
                                   &default_value),
              testing::ExitedWithCode(1),
              "flag 'visualize_detected_planes' was defined more than once .in files "
              "'.*plane_detection_with_nodes/flags.cc' and 'other.cc'.");
}

// A null argument aborts with a message instead of returning a failure. The aborts happen in child
// processes, so one manager and one graph serve all the calls.
TEST(PlaneDetectionManagerDeathTest, Contracts) {
  FakePoseManager pose_manager(Hover);
  PlaneDetectionManager manager(Transformation(), &pose_manager);
  EXPECT_DEATH(manager.ProcessEstimatedLandmarks(nullptr), "'estimated_landmarks' Must be non NULL");
  EXPECT_DEATH(manager.GetPlanes(nullptr), "Check failed: planes != nullptr ");
  named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
  EXPECT_DEATH(SetupPlaneDetectionGraph(nullptr, &manager), "Check failed: named_channel_graph ");
  EXPECT_DEATH(SetupPlaneDetectionGraph(&graph, nullptr), "Check failed: plane_detection ");
  graph.GetScheduler()->Quit();
}

}  // namespace
}  // namespace plane_detection_with_nodes
