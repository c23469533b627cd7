/*
 * Tests the bookkeeping of planes with a fake pose manager that hands out anchor nodes and counts
 * those still alive. Most inputs are built so that a mix-up shows: landmark ids double as x
 * coordinates, and in the deletion tests each plane's single landmark carries the plane's id. The
 * cases follow a plane's life through ring filling, merging, deletion, creation, refinement and
 * observation, and end with the null checks.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_bookkeeping.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/plane_detection/plane_detection_with_nodes/testing/fake_pose_manager.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_pose_helpers.h"

namespace plane_detection_with_nodes {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;
using testing_util::FakePoseManager;

// The id is also the x coordinate, so landmarks with different ids never coincide.
PlaneLandmark Landmark(int32_t id, double z = 0.0) {
  PlaneLandmark l;
  l.id = id;
  l.position = Eigen::Vector3d(id, 0.0, z);
  l.variance = 1e-4;
  return l;
}

TEST(AddLandmarkTest, RingOfDistinctIds) {
  PlaneLandmarks list;
  uint64_t ring = 0;
  // Ids 0 to 999 fill the ring exactly, which puts id k in slot k and wraps the position back to
  // 0.
  for (int32_t id = 0; id < 1000; ++id) AddLandmark(Landmark(id), &list, &ring);
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_EQ(ring, 0u);

  // A known id is updated in place.
  PlaneLandmark moved = Landmark(500);
  moved.position.z() = 3.0;
  moved.variance = 2e-4;
  // The position is 0 here, so a wrong append path would overwrite slot 0 instead of updating slot
  // 500.
  AddLandmark(moved, &list, &ring);
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_EQ(ring, 0u);
  EXPECT_EQ(list[500].position.z(), 3.0);
  EXPECT_EQ(list[500].variance, 2e-4);

  // The 1001st replaces the first, the 1002nd the second.
  AddLandmark(Landmark(1000), &list, &ring);
  AddLandmark(Landmark(1001), &list, &ring);
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_EQ(list[0].id, 1000);
  EXPECT_EQ(list[1].id, 1001);
  EXPECT_EQ(list[2].id, 2);
  EXPECT_EQ(ring, 2u);
}

TEST(MergeLandmarksTest, SharedIdsUpdateNewOnesAppend) {
  PlaneLandmarks target = {Landmark(1), Landmark(2)};
  // Must equal the list's size, as it would after two real insertions; otherwise the new id would
  // overwrite an entry instead of being appended.
  uint64_t ring = 2;
  PlaneLandmarks source = {Landmark(2, 5.0), Landmark(3)};
  // Id 2 is found and takes z = 5 without moving the position. Id 3 is new, goes to slot 2 and
  // moves the position to 3.
  MergeLandmarks(source, &target, &ring);
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target[1].position.z(), 5.0);
  EXPECT_EQ(target[2].id, 3);
  EXPECT_EQ(ring, 3u);
}

// The three vectors that DeleteExcessPlanes shortens together; entry i of each belongs to the same
// plane.
struct Population {
  PlaneRecords planes;
  std::vector<PlaneLandmarks> landmarks;
  std::vector<uint64_t> rings;
};

// Planes observed at times 10, 9, 8, ... (plane i at 10 - i), anchors on the listed indices.
Population MakePopulation(int n, const std::vector<int>& anchored, FakePoseManager* pose_manager) {
  Population p;
  for (int i = 0; i < n; ++i) {
    PlaneRecord plane;
    plane.id = i;
    // A higher index means an older plane, so without anchors deletion starts at the end of the
    // vector.
    plane.last_observed_timestamp = 10.0 - i;
    plane.anchor_node = pose_manager->CreateAnchorNode(0.0);
    for (int a : anchored) plane.has_anchor |= a == i;
    p.planes.push_back(plane);
    // The landmark repeats the plane's id, which lets the tests see whether records and lists are
    // still aligned after a deletion.
    p.landmarks.push_back({Landmark(i)});
    p.rings.push_back(1);
  }
  return p;
}

// In the first row plane 20 is the oldest, but 18 to 20 are anchored, so 17 goes. In the fourth
// row the surplus is 4, yet just 21 and 22 are free, so 22 planes remain, more than the limit of
// 20.
TEST(DeleteExcessPlanesTest, Table) {
  std::vector<int> all(21);
  for (int i = 0; i < 21; ++i) all[i] = i;
  const struct {
    const char* name;
    int n;
    std::vector<int> anchored;
    uint64_t m;
    std::vector<int32_t> deleted_ids;
  } kCases[] = {
      {"one of 21 with 3 anchored", 21, {18, 19, 20}, 20, {17}},
      {"the oldest unanchored goes even when a later one is anchored", 21, {20}, 20, {19}},
      {"all anchored", 21, all, 20, {}},
      {"only the unanchored ones go", 24, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 23}, 20, {21, 22}},
      {"at the limit", 20, {}, 20, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePoseManager pose_manager([](double) { return Transformation(); });
    Population p = MakePopulation(c.n, c.anchored, &pose_manager);
    DeleteExcessPlanes(c.m, &p.planes, &p.landmarks, &p.rings, &pose_manager);
    ASSERT_EQ(p.planes.size(), c.n - c.deleted_ids.size());
    ASSERT_EQ(p.landmarks.size(), p.planes.size());
    ASSERT_EQ(p.rings.size(), p.planes.size());
    for (size_t i = 0; i < p.planes.size(); ++i) {
      // Fails if a record and a landmark list were erased at different indices.
      EXPECT_EQ(p.landmarks[i][0].id, p.planes[i].id);
      for (int32_t gone : c.deleted_ids) EXPECT_NE(p.planes[i].id, gone);
    }
    // Deleted planes give their anchor nodes back.
    EXPECT_EQ(pose_manager.num_live_anchors(), static_cast<int>(p.planes.size()));
  }
}

// With equal times the lowest index goes first: ids 0 and 1 are removed and id 2 moves to the
// front. Infinity covers a search that starts from a largest time and looks for something smaller,
// which would find no plane.
TEST(DeleteExcessPlanesTest, EquallyOldPlanesGoInIndexOrder) {
  // Also when the times are beyond every finite value.
  for (double time : {1.0, std::numeric_limits<double>::infinity()}) {
    FakePoseManager pose_manager([](double) { return Transformation(); });
    Population p = MakePopulation(22, {}, &pose_manager);
    for (auto& plane : p.planes) plane.last_observed_timestamp = time;
    DeleteExcessPlanes(20, &p.planes, &p.landmarks, &p.rings, &pose_manager);
    ASSERT_EQ(p.planes.size(), 20u);
    EXPECT_EQ(p.planes[0].id, 2);
  }
}

TEST(AddSecondaryPlaneTest, NewPlane) {
  const Transformation W_T_device(Eigen::Vector4d(0, 0, 0.3, 1), Eigen::Vector3d(1, 2, 3));
  FakePoseManager pose_manager([&](double) { return W_T_device; });
  // The fake has no device pose before this time, so of the two creation times below 5.0 gets an
  // anchor node and 4.0 does not.
  pose_manager.begin_s = 5.0;
  std::vector<PlaneLandmarks> landmarks;
  std::vector<uint64_t> rings, counts;
  std::vector<int32_t> counters;
  PlaneRecords planes;
  uint64_t next_id = 7;
  for (double t : {5.0, 4.0}) {
    AddSecondaryPlane(W_T_device, Eigen::Vector3d(0, 0, -1), &pose_manager, &landmarks, &rings,
                      &counts, &counters, &planes, t, 1.2, &next_id);
  }
  ASSERT_EQ(planes.size(), 2u);
  EXPECT_EQ(planes[0].id, 7);
  EXPECT_EQ(planes[1].id, 8);
  EXPECT_EQ(next_id, 9u);
  EXPECT_EQ(counts, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(counters, (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(rings, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(landmarks[0].capacity(), 1000u);
  EXPECT_EQ(GetPlaneHeight(planes[0].W_T_P), 1.2);
  // All four components are zero, which is no valid rotation: it marks a plane whose height has
  // not been refined yet.
  EXPECT_EQ(planes[0].W_T_P.quaternion(), Eigen::Vector4d::Zero());
  EXPECT_EQ(planes[0].normal, Eigen::Vector3d(0, 0, -1));
  EXPECT_TRUE(planes[0].is_tracking);
  EXPECT_TRUE(planes[0].needs_refinement);
  EXPECT_FALSE(planes[0].has_anchor);
  EXPECT_NE(planes[0].anchor_node, nullptr);
  // No device pose for that time: no anchor node.
  EXPECT_EQ(planes[1].anchor_node, nullptr);
  // The device pose is recorded even though there is no node.
  EXPECT_TRUE(planes[1].W_T_anchor.T().isApprox(W_T_device.T()));
}

// The plane owns ids 3 and 8. The unrelated update holds 1, 5 and 9, so both searches land on a
// neighbouring id (5 and 9) and must not take it for a match.
TEST(RefineWithUpdatedLandmarksTest, OnlyReobservedLandmarksCount) {
  floor_detection::FloorDetection detector(5);
  PlaneRecord plane;
  plane.W_T_P.mutable_translation()->z() = -1.0;
  plane.secondary_W_T_P.push_back(Transformation());
  PlaneLandmarks plane_landmarks = {Landmark(3, -1.0), Landmark(8, -1.0)};

  const PlaneLandmarks unrelated = {Landmark(1, -1.05), Landmark(5, -1.05), Landmark(9, -1.05)};
  EXPECT_FALSE(RefineWithUpdatedLandmarks(detector, unrelated, &plane_landmarks, &plane));
  EXPECT_EQ(GetPlaneHeight(plane.W_T_P), 1.0);

  const PlaneLandmarks update = {Landmark(1, -1.05), Landmark(3, -1.02), Landmark(9, -1.05)};
  EXPECT_TRUE(RefineWithUpdatedLandmarks(detector, update, &plane_landmarks, &plane));
  EXPECT_EQ(plane_landmarks[0].position.z(), -1.02);
  EXPECT_EQ(plane_landmarks[1].position.z(), -1.0);
  // Landmark 3 is now 0.02 from the old height of 1.0, so r = 0.02 / 0.1 = 0.2 and w = 1 / 1.04 =
  // 0.9615. Landmark 8 is still at 1.0 with weight 1, which gives a height of about 1.0098.
  const double w = 1.0 - 0.04 / 1.04;  // r = 0.2
  const double expected = (w * 1.02 + 1.0) / (w + 1.0);
  EXPECT_NEAR(GetPlaneHeight(plane.W_T_P), expected, 1e-12);
  // Merged planes that are not yet reported follow the height of the plane that took them in.
  EXPECT_NEAR(GetPlaneHeight(plane.secondary_W_T_P[0]), expected, 1e-12);
}

// The NaN position replaces the plane's one landmark, which leaves RefineHeight nothing usable.
// The call still returns true because the id was re-observed, while the height keeps its old
// value.
TEST(RefineWithUpdatedLandmarksTest, FailureIsLoggedAndChangesNoHeight) {
  floor_detection::FloorDetection detector(5);
  PlaneRecord plane;
  plane.W_T_P.mutable_translation()->z() = -1.0;
  PlaneLandmarks plane_landmarks = {Landmark(3, -1.0)};
  PlaneLandmark broken = Landmark(3);
  broken.position.z() = std::nan("");
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(RefineWithUpdatedLandmarks(detector, {broken}, &plane_landmarks, &plane));
  EXPECT_EQ(GetPlaneHeight(plane.W_T_P), 1.0);
  EXPECT_TRUE(capture.Contains(
      6, "Updating existing planes with their refined landmarks failed. This should not happen."));
}

TEST(UpdatePlaneObservationTest, GrowsTheBoundary) {
  PlaneRecord plane;
  // Starts as false, so the check below proves that the observation sets it.
  plane.needs_refinement = false;
  plane.W_boundary_xy = {{0, 0}, {1, 0}, {0, 1}};
  PlaneLandmarks update = {Landmark(0), Landmark(1), Landmark(2)};
  // The point (1, 1) lies outside the triangle, so the hull becomes the unit square with four
  // vertices. Landmarks 0 and 1 are not in the inlier list.
  update[2].position = Eigen::Vector3d(1, 1, 0);
  UpdatePlaneObservation({2}, update, &plane, 4.5);
  EXPECT_EQ(plane.timestamp, 4.5);
  EXPECT_EQ(plane.last_observed_timestamp, 4.5);
  EXPECT_TRUE(plane.needs_refinement);
  EXPECT_EQ(plane.W_boundary_xy.size(), 4u);
}

// Each statement runs in a child process, so the containers here stay as they are between the
// checks. The expected texts contain the failed condition, which shows that the intended argument
// was caught and not a later one.
TEST(PlaneBookkeepingDeathTest, NullArguments) {
  FakePoseManager pose_manager([](double) { return Transformation(); });
  std::vector<PlaneLandmarks> landmarks;
  std::vector<uint64_t> rings, counts;
  std::vector<int32_t> counters;
  PlaneRecords planes;
  uint64_t next_id = 0;
  EXPECT_DEATH(AddSecondaryPlane(Transformation(), Eigen::Vector3d::UnitZ(), nullptr, &landmarks,
                                 &rings, &counts, &counters, &planes, 0, 0, &next_id),
               "Check failed: pose_manager != nullptr ");
  EXPECT_DEATH(AddSecondaryPlane(Transformation(), Eigen::Vector3d::UnitZ(), &pose_manager,
                                 &landmarks, &rings, &counts, &counters, &planes, 0, 0, nullptr),
               "Check failed: next_available_plane_id != nullptr ");
  uint64_t ring = 0;
  EXPECT_DEATH(AddLandmark(Landmark(1), nullptr, &ring), "Check failed: landmarks != nullptr ");
  EXPECT_DEATH(DeleteExcessPlanes(0, nullptr, &landmarks, &rings, &pose_manager),
               "Check failed: planes != nullptr ");
}

}  // namespace
}  // namespace plane_detection_with_nodes
