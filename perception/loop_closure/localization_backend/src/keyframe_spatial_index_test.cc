/*
 * Checks keyframe lookup by position and viewing direction. Poses are inserted under numbered ids,
 * and the ids a query returns are compared, in order, with an expected list; a randomized search
 * is compared with a plain scan over the poses. The lower-level SpatialIndex is exercised directly
 * as well: added items stay pending until RefreshIndex is called, and a query before that aborts.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/keyframe_spatial_index.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"

namespace localization {
namespace {

using loop_closure::KeyframeCameraId;
using loop_closure::KeyframeCameraIdHash;
using Pose = geometry_toolbox::TypedTransformation<double>;
using Index = KeyframeSpatialIndex<KeyframeCameraId, KeyframeCameraIdHash>;

KeyframeCameraId Kf(uint64_t n) { return {testing_util::Id(n), 0}; }

// JPL quaternion of a turn by `degrees` about `axis`.
Eigen::Vector4d Turn(const Eigen::Vector3d& axis, double degrees) {
  const double half = 0.5 * degrees * M_PI / 180.0;
  Eigen::Vector4d q;
  // The vector part comes first and the scalar last, and the minus sign gives the JPL sense of
  // rotation. For 30 degrees about x, half is about 0.262 rad and q is about (-0.259, 0, 0,
  // 0.966).
  q << -std::sin(half) * axis.normalized(), std::cos(half);
  return q;
}

Pose At(const Eigen::Vector3d& p, const Eigen::Vector4d& q = Eigen::Vector4d(0, 0, 0, 1)) {
  return Pose(q, p);
}

TEST(KeyframeSpatialIndexTest, Cases) {
  struct Case {
    std::string name;
    std::vector<Pose> keyframes;  // ids 1, 2, ...
    Pose query;
    int num_neighbors;
    double max_angle;
    std::vector<uint64_t> expected;
  };
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
  const Pose origin = At(Eigen::Vector3d::Zero());
  // Computed with ViewpointAngleDegrees and not written as 30.0, so that the two limit cases below
  // sit exactly at the boundary, whatever rounding the angle carries.
  const double limit = ViewpointAngleDegrees(origin.quaternion(), Turn(x, 30.0));
  // 300 keyframes on a line; the five nearest to the query face away by 70 degrees.
  std::vector<Pose> line;
  // Keyframe i lies at x = 0.1 * (i + 1), so ids 1 to 5 are nearest and fail the 60 degree limit.
  // One neighbour takes five candidates, ids 1 to 5, and finds nothing; two neighbours take ten,
  // of which 6 to 10 pass and the nearest two, 6 and 7, are returned.
  for (int i = 0; i < 300; ++i) {
    line.push_back(At(Eigen::Vector3d(0.1 * (i + 1), 0, 0), i < 5 ? Turn(x, 70.0)
                                                                   : Eigen::Vector4d(0, 0, 0, 1)));
  }
  // In the z-turn case id 2 is nearer, but its 10 degrees about x exceed the limit of 5, while 170
  // degrees about z leave the viewing direction as it was.
  const std::vector<Case> cases = {
      {"empty index", {}, origin, 5, 60.0, {}},
      {"same pose scores 0 and comes first",
       {At(Eigen::Vector3d(0.5, 0, 0)), origin, At(Eigen::Vector3d(0.2, 0, 0))}, origin, 3, 60.0,
       {2, 3, 1}},
      {"turn about z only has angle 0",
       {At(Eigen::Vector3d(0.1, 0, 0), Turn(z, 170.0)), At(Eigen::Vector3d(0.05, 0, 0),
                                                           Turn(x, 10.0))},
       origin, 2, 5.0, {1}},
      {"angle equal to the limit rejected", {At(Eigen::Vector3d(0.1, 0, 0), Turn(x, 30.0))},
       origin, 1, limit, {}},
      {"angle just below the limit kept", {At(Eigen::Vector3d(0.1, 0, 0), Turn(x, 30.0))},
       origin, 1, std::nextafter(limit, 180.0), {1}},
      {"one neighbour looks at five candidates only", line, origin, 1, 60.0, {}},
      {"two neighbours look at ten candidates", line, origin, 2, 60.0, {6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index index;
    for (size_t i = 0; i < c.keyframes.size(); ++i) index.Insert(Kf(i + 1), c.keyframes[i]);
    std::vector<KeyframeCameraId> nearby;
    // The radius of 50 exceeds the largest distance used, 30 at the end of the line, so no
    // keyframe in these cases is dropped for its distance.
    index.GetNearbyKeyframes(c.query, c.num_neighbors, &nearby, 50.0, c.max_angle);
    std::vector<KeyframeCameraId> expected;
    for (const uint64_t n : c.expected) expected.push_back(Kf(n));
    EXPECT_EQ(nearby, expected);
  }
  EXPECT_NEAR(ViewpointAngleDegrees(origin.quaternion(), Turn(z, 123.0)), 0.0, 1e-9);
  EXPECT_NEAR(limit, 30.0, 1e-9);
}

// A second insert under a known id reports the existing index with false and leaves the stored
// pose alone: the query at (1, 0, 0) still finds id 1, and the one at (9, 9, 9) finds nothing.
TEST(KeyframeSpatialIndexTest, KnownIdKeepsIndexAndPose) {
  Index index;
  EXPECT_EQ(index.Insert(Kf(1), At(Eigen::Vector3d(1, 0, 0))), std::make_pair(0, true));
  EXPECT_EQ(index.Insert(Kf(2), At(Eigen::Vector3d(2, 0, 0))), std::make_pair(1, true));
  EXPECT_EQ(index.Insert(Kf(1), At(Eigen::Vector3d(9, 9, 9))), std::make_pair(0, false));
  EXPECT_EQ(index.NumEntries(), 2u);
  std::vector<KeyframeCameraId> nearby;
  index.GetNearbyKeyframes(At(Eigen::Vector3d(1, 0, 0)), 1, &nearby, 0.5, 60.0);
  EXPECT_EQ(nearby, std::vector<KeyframeCameraId>{Kf(1)});
  index.GetNearbyKeyframes(At(Eigen::Vector3d(9, 9, 9)), 1, &nearby, 0.5, 60.0);
  EXPECT_TRUE(nearby.empty());
  index.Clear();
  EXPECT_EQ(index.NumEntries(), 0u);
  index.GetNearbyKeyframes(At(Eigen::Vector3d(1, 0, 0)), 1, &nearby, 0.5, 60.0);
  EXPECT_TRUE(nearby.empty());
}

// The single item lies exactly at the query point and self matches are off, so the one query must
// get one list, and that list must be empty.
TEST(KeyframeSpatialIndexTest, SelfMatchFreeSearchOverOneItemIsEmpty) {
  SpatialIndex<KeyframeCameraId> index;
  index.AddItem(Kf(1), Eigen::Vector3d::Zero());
  index.RefreshIndex();
  std::vector<std::vector<KeyframeCameraId>> nearby;
  index.GetItemsNearby(Eigen::Vector3d::Zero(), 5, /*allow_self_match=*/false, &nearby, 1.0, 0.0);
  ASSERT_EQ(nearby.size(), 1u);
  EXPECT_TRUE(nearby[0].empty());
}

TEST(KeyframeSpatialIndexDeathTest, PendingItems) {
  SpatialIndex<KeyframeCameraId> index;
  index.AddItem(Kf(1), Eigen::Vector3d::Zero());
  index.AddItem(Kf(2), Eigen::Vector3d::Ones());
  std::vector<std::vector<KeyframeCameraId>> nearby;
  // EXPECT_DEATH treats a string pattern as a regular expression, in which the parentheses of
  // empty() would have a special meaning.
  EXPECT_DEATH(index.GetItemsNearby(Eigen::Vector3d::Zero(), 5, true, &nearby, 1.0, 0.25),
               testing_util::Literal(
                   "Check failed: items_to_add_.empty() There are 2 newly added items that are "
                   "not yet in the spatial index, please request an index rebuild, before "
                   "querying."));
}

// Against brute force: every keyframe within 0.8 x the radius and under the angle is returned
// (the search is approximate only beyond that).
TEST(KeyframeSpatialIndexTest, NoneMissedWithinFourFifthsOfTheRadius) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> position(0.0, 10.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Normalizing four independent normal samples spreads the rotations evenly over all
  // orientations.
  const auto random_q = [&]() {
    Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    return Eigen::Vector4d(q.normalized());
  };
  Index index;
  std::vector<Pose> poses;
  for (int i = 0; i < 500; ++i) {
    poses.push_back(At(Eigen::Vector3d(position(rng), position(rng), position(rng)), random_q()));
    index.Insert(Kf(i + 1), poses.back());
  }
  const double radius = 1.5, max_angle = 90.0;
  int checked = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const Pose query = At(Eigen::Vector3d(position(rng), position(rng), position(rng)), random_q());
    std::vector<KeyframeCameraId> nearby;
    // About 7 of the 500 keyframes lie within 1.5 of an inner query point (a volume of 14.1 out of
    // 1000), so a cap of 20 leaves room for those the scan expects.
    index.GetNearbyKeyframes(query, 20, &nearby, radius, max_angle);
    for (size_t i = 0; i < poses.size(); ++i) {
      const double d = (poses[i].translation() - query.translation()).norm();
      if (d > 0.8 * radius) continue;
      if (!(ViewpointAngleDegrees(query.quaternion(), poses[i].quaternion()) < max_angle)) continue;
      ++checked;
      EXPECT_NE(std::find(nearby.begin(), nearby.end(), Kf(i + 1)), nearby.end());
    }
  }
  // Without a minimum count the test would pass even if the scan found no keyframe to compare.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace localization
