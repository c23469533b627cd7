/*
 * Tests the shared-point lists on synthetic maps whose true geometry is known, so that matched
 * positions can be compared with each other directly. Constraints are taken from the test world or
 * altered by hand, passed through FindDuplicates and ConstructFij, and the resulting entries are
 * checked in both directions. Further tests build single landmarks, a separate map and a
 * hand-filled CommonLandmarks to check usability, covariance propagation and removal of entries on
 * their own.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/common_landmarks.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/generic/map_util.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/multi_map_test_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"
#include "testing/finite_difference.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::PointLandmark;
using multi_map_merging::KeypointConstraint;
using multi_map_testing::MultiMapTestWorld;

// The tests below rely on the value 5: a landmark with 5 observations must be refused and one with
// 6 accepted.
MapLandmarkConfig DefaultLandmarkConfig() {
  MapLandmarkConfig config;
  config.min_landmark_observations = 5;
  return config;
}

DPtr<PointLandmark> SourceOf(const MultiMapTestWorld& world, const KeypointConstraint& c) {
  return GetSourceLandmark(world.tarnels, c);
}

DPtr<PointLandmark> TargetOf(const MultiMapTestWorld& world, const KeypointConstraint& c) {
  return world.tarnels.at(c.target_tarnel_id)->GetPointLandmark(c.target_landmark_id);
}

// Correct constraints from map 1 to map 0 of distinct, well observed source landmarks.
KeypointConstraints DistinctUsable(const MultiMapTestWorld& world, size_t count) {
  // Demanding 8 observations on both sides keeps the chosen landmarks clear of the limit of 5. The
  // map named used serves as a set of source ids; its values are not read.
  KeypointConstraints out;
  IdToIndex used;
  for (const KeypointConstraint& c : multi_map_testing::CorrectConstraints(world, 1, 0)) {
    const auto source = SourceOf(world, c);
    const auto target = TargetOf(world, c);
    if (source->incoming_visual_constraints.size() < 8 ||
        target->incoming_visual_constraints.size() < 8 || used.count(source.GetId()) != 0) {
      continue;
    }
    used[source.GetId()] = 0;
    out.push_back(c);
    if (out.size() == count) break;
  }
  // An ASSERT macro cannot be used in a function that returns a value, so a shortage is reported
  // here while the calling test carries on.
  EXPECT_EQ(out.size(), count);
  return out;
}

// Making map 1 the base swaps the usual numbering: Landmarks(0, 1) holds the view of map 1 and
// Landmarks(1, 0) that of map 0.
TEST(CommonLandmarksTest, EntryKOfBothDirectionsIsOneWorldPoint) {
  const MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  const MapLandmarkConfig config = DefaultLandmarkConfig();
  KeypointConstraints correct = multi_map_testing::CorrectConstraints(world, 1, 0);
  std::vector<generic::UniqueId> index_to_map;
  IdToIndex map_to_index;
  // Map 1 as the base: it gets index 0, whatever the hash order.
  const CommonLandmarks common =
      ConstructFij(world.MapId(1), world.tarnels, correct, {}, config, &index_to_map,
                   &map_to_index);
  ASSERT_EQ(common.GetNumMaps(), 2u);
  EXPECT_EQ(index_to_map[0], world.MapId(1));
  EXPECT_EQ(map_to_index.at(world.MapId(0)), 1u);
  EXPECT_TRUE(common.Landmarks(0, 0).empty());
  const CommonLandmarkVector& in_map1 = common.Landmarks(0, 1);
  const CommonLandmarkVector& in_map0 = common.Landmarks(1, 0);
  ASSERT_EQ(in_map1.size(), in_map0.size());
  // Keeps the loop below from passing merely because there was little or nothing to compare.
  ASSERT_GT(in_map1.size(), 50u);
  for (size_t k = 0; k < in_map1.size(); ++k) {
    // The position from map 0 is used directly as a world position, so the check depends on the
    // frame of map 0 being the world frame.
    EXPECT_LT((world.map_T_world[1] * in_map0[k].position - in_map1[k].position).norm(), 1e-9);
    EXPECT_TRUE(world.maps[1].map->HasPointLandmark(in_map1[k].landmark_id));
    EXPECT_TRUE(world.maps[0].map->HasPointLandmark(in_map0[k].landmark_id));
    EXPECT_TRUE(in_map1[k].weight.isZero());
    // No covariance in the maps yet: the identity.
    EXPECT_TRUE(in_map1[k].covariance.isIdentity());
  }
}

// Runs a table of constraint lists through FindDuplicates and ConstructFij and compares the number
// of pairs. The one case with duplicates goes on to the alignment step.
TEST(CommonLandmarksTest, ConstraintCasesContributeAsExpected) {
  MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  const MapLandmarkConfig config = DefaultLandmarkConfig();
  const KeypointConstraints four = DistinctUsable(world, 4);
  // The fourth constraint stays out of the base set; only its target is used, as the second
  // partner in the ambiguous case.
  const KeypointConstraints base(four.begin(), four.begin() + 3);

  // A keypoint of map 1 without landmark, and one whose landmark has exactly 5 observations.
  KeypointConstraint without_landmark, five_observations;
  bool found_without = false, found_five = false;
  for (const auto& keyframe : world.maps[1].keyframes) {
    for (const auto& o : keyframe->GetVisualConstraints(0)) {
      // The copy keeps the target of base[0] and replaces only the source keypoint. If the
      // five-observation landmark were accepted, that target would have two partners and the count
      // of duplicates would no longer be 0.
      KeypointConstraint c = base[0];
      c.keyframe_id = engine_data::KeyframeId(keyframe.GetId());
      c.camera_index = 0;
      c.keypoint_index = static_cast<int32_t>(o.index());
      // Once a keypoint without landmark has been found, later ones fall through to the second
      // branch, which therefore tests residency again before it dereferences.
      if (!o.GetLandmark().IsResident() && !found_without) {
        without_landmark = c;
        found_without = true;
      } else if (o.GetLandmark().IsResident() &&
                 o.GetLandmark()->incoming_visual_constraints.size() == 5 && !found_five) {
        five_observations = c;
        found_five = true;
      }
    }
  }
  ASSERT_TRUE(found_without);
  ASSERT_TRUE(found_five);
  // The first constraint the other way round: a keypoint of map 0 observing map 1's landmark.
  KeypointConstraint reversed;
  {
    const auto target = TargetOf(world, base[0]);
    // Taking the first observation is possible because DistinctUsable required at least 8 of the
    // target. That keypoint leads back to the landmark, so the constraint yields the same pair
    // with its sides swapped.
    const auto& ref = target->incoming_visual_constraints.front();
    reversed.source_tarnel_id = world.MapId(0);
    reversed.keyframe_id = engine_data::KeyframeId(ref.GetKeyframe().GetId());
    reversed.camera_index = static_cast<int32_t>(ref.GetCameraIndex());
    reversed.keypoint_index = static_cast<int32_t>(ref.GetConstraintIndex());
    reversed.target_tarnel_id = world.MapId(1);
    reversed.target_landmark_id = SourceOf(world, base[0]).GetId();
  }
  // The first constraint's source landmark also matched to a landmark of another point.
  KeypointConstraint duplicate = base[0];
  // The source landmark now has two partners in map 0, which makes its correct match ambiguous as
  // well.
  duplicate.target_landmark_id = four[3].target_landmark_id;

  struct Case {
    std::string name;
    KeypointConstraints constraints;
    size_t num_pairs;
    size_t num_duplicates;
  };
  auto with = [&](std::vector<KeypointConstraint> extra) {
    KeypointConstraints all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // In the last case the shared source landmark gives two duplicate pairs, and its correct match
  // from base is withheld with the wrong one, so 2 of the 3 pairs remain. In the fourth case a
  // single pair is below the minimum of two and is cleared.
  const Case cases[] = {
      {"three usable constraints", base, 3, 0},
      {"keypoint without landmark", with({without_landmark}), 3, 0},
      {"landmark with min_landmark_observations observations", with({five_observations}), 3, 0},
      {"one usable constraint leaves the pair empty", {base[0]}, 0, 0},
      {"same pair twice and reversed", with({base[0], reversed}), 3, 0},
      {"one landmark matched to two", with({duplicate}), 2, 2},
  };
  for (const Case& c : cases) {
    IdToId landmark_to_map;
    const LandmarkIdPairSet duplicates =
        FindDuplicates(c.constraints, world.tarnels, config, &landmark_to_map);
    EXPECT_EQ(duplicates.size(), c.num_duplicates) << c.name;
    std::vector<generic::UniqueId> index_to_map;
    IdToIndex map_to_index;
    CommonLandmarks common = ConstructFij(world.MapId(0), world.tarnels, c.constraints,
                                          duplicates, config, &index_to_map, &map_to_index);
    EXPECT_EQ(common.Landmarks(0, 1).size(), c.num_pairs) << c.name;
    EXPECT_EQ(common.Landmarks(1, 0).size(), c.num_pairs) << c.name;
    if (c.num_duplicates == 0) continue;

    // After alignment only the duplicate that agrees with it is added.
    const Eigen::Matrix3d R = world.ll_T_map[1].R();
    // The first column of a rotation about the vertical axis is (cos, sin, 0), so atan2 recovers
    // the angle in the right quadrant. This represents R fully only if R has no tilt.
    const double yaw = std::atan2(R(1, 0), R(0, 0));
    // One yaw and one position are enough for two maps: the base has none, and map 1 has index 1
    // and reads element 0.
    AddConsistentDuplicatesToFij(duplicates, world.tarnels, map_to_index, landmark_to_map, {yaw},
                                 {world.ll_T_map[1].translation()}, &common);
    // Has to be an ASSERT because back() is called next, and it must refer to the entry just
    // added. Landmarks(0, 1) is the view of map 0, so its id is the target's, while the opposite
    // list holds the source's.
    ASSERT_EQ(common.Landmarks(0, 1).size(), 3u);
    EXPECT_EQ(common.Landmarks(0, 1).back().landmark_id, base[0].target_landmark_id);
    EXPECT_EQ(common.Landmarks(1, 0).back().landmark_id, SourceOf(world, base[0]).GetId());
    // Against a wrong alignment, none.
    CommonLandmarks again = ConstructFij(world.MapId(0), world.tarnels, c.constraints, duplicates,
                                         config, &index_to_map, &map_to_index);
    // An error of 0.2 rad shifts a point by about 0.2 times its horizontal distance from the
    // origin of map 1. Beyond roughly 0.5 m, that exceeds the 0.1 m limit and even the correct
    // match is refused.
    AddConsistentDuplicatesToFij(duplicates, world.tarnels, map_to_index, landmark_to_map,
                                 {yaw + 0.2}, {world.ll_T_map[1].translation()}, &again);
    EXPECT_EQ(again.Landmarks(0, 1).size(), 2u);
  }
}

// The cases sit on both sides of each limit: 5 against 6 observations, and an inverse depth of 0
// against -0.1.
TEST(CommonLandmarksTest, UsableLandmarks) {
  struct Case {
    size_t observations;
    bool valid;
    bool inverse_depth;
    double rho;
    bool usable;
  };
  const Case cases[] = {
      {5, true, false, 0.0, false}, {6, true, false, 0.0, true},  {6, false, false, 0.0, false},
      {6, true, true, 0.0, true},   {6, true, true, -0.1, false}, {6, true, true, 0.2, true},
  };
  const MapLandmarkConfig config = DefaultLandmarkConfig();
  for (const Case& c : cases) {
    DPtr<PointLandmark> landmark(generic::UniqueId(1, 2), std::make_shared<PointLandmark>());
    // Default-made constraints suffice, since only their number is read.
    landmark->incoming_visual_constraints.resize(c.observations);
    landmark->is_valid = c.valid;
    landmark->is_inverse_depth = c.inverse_depth;
    landmark->inverse_depth_point << 0.1, -0.2, c.rho;
    EXPECT_EQ(IsLandmarkUsable(landmark, config), c.usable)
        << c.observations << " " << c.valid << " " << c.rho;
  }
  // This pointer has an id but no landmark behind it, so the call must return before it
  // dereferences.
  EXPECT_FALSE(IsLandmarkUsable(DPtr<PointLandmark>(generic::UniqueId(1, 2)), config));
}

TEST(CommonLandmarksTest, InverseDepthCovarianceIsCarriedToTheMapFrame) {
  viwls_testing::ViwlsTestMap world = viwls_testing::BuildViwlsTestMap({});
  map_structure::Map& map = *world.built.map;
  DPtr<PointLandmark> euclidean;
  // Ends with the last valid landmark of the map; which one it is does not matter to the checks.
  for (const auto& landmark : map.point_landmarks()) {
    if (landmark->is_valid) euclidean = landmark;
  }
  ASSERT_TRUE(euclidean.IsResident());
  // Copied before the conversion below, so that the position from the inverse-depth form can be
  // compared with the original.
  const Eigen::Vector3d G_point = euclidean->G_point;
  Eigen::Matrix3d stored;
  stored << 2.0, 0.3, 0.1, 0.3, 1.0, -0.2, 0.1, -0.2, 0.5;
  euclidean->covariance = stored;
  // Exact equality is justified because a plain point's covariance is returned without any
  // arithmetic.
  EXPECT_EQ(GetLandmarkCovarianceInMap(map, euclidean), stored);

  viwls_testing::ConvertLandmarksToInverseDepth(&map);
  // Both pointers refer to the same landmark, which the conversion changed in place; the next
  // check confirms it.
  DPtr<PointLandmark> landmark = euclidean;
  ASSERT_TRUE(landmark->is_inverse_depth);
  EXPECT_LT((GetLandmarkPositionInMap(map, landmark) - G_point).norm(), 1e-9);

  const Eigen::Vector3d x0 = landmark->inverse_depth_point;
  // A numerical derivative of the position function provides a reference independent of the
  // hand-written Jacobian, and includes the rotation into the map frame.
  const Eigen::MatrixXd J = testing_numerics::CentralDifferenceJacobian(
      [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
        landmark->inverse_depth_point = x;
        return GetLandmarkPositionInMap(map, landmark);
      },
      x0);
  // The differencing wrote shifted values into the landmark itself, so the original point must be
  // restored before the covariance is evaluated at it.
  landmark->inverse_depth_point = x0;
  Eigen::Matrix3d covariance = 1e-4 * stored;
  // The order matters: the second pass sets the stored variance to zero and nothing resets it.
  // There the expected matrix uses 1e-5, the substitute for an exact zero.
  for (const bool zero_alpha : {false, true}) {
    Eigen::Matrix3d used = covariance;
    if (zero_alpha) {
      covariance(0, 0) = 0.0;
      used(0, 0) = 1e-5;
    }
    landmark->covariance = covariance;
    const Eigen::Matrix3d expected = J * used * J.transpose();
    const Eigen::Matrix3d actual = GetLandmarkCovarianceInMap(map, landmark);
    // The tolerance is relative to the size of the result because the reference Jacobian is itself
    // approximate.
    EXPECT_LT((actual - expected).norm(), 1e-6 * expected.norm()) << zero_alpha;
  }
  // Only one element becomes NaN; the others stay finite, and the identity is still expected.
  landmark->covariance(0, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(GetLandmarkCovarianceInMap(map, landmark).isIdentity());
}

// Entries are added with c first, so Landmarks(2, 0) holds (k, 0, 0) and Landmarks(0, 2) holds (0,
// k, 0). The different axes and id ranges would reveal directions that were mixed up.
TEST(CommonLandmarksTest, KeepOnlyKeepsTheListedEntriesInBothDirections) {
  const generic::UniqueId a(0x10, 1), b(0x11, 2), c(0x12, 3);
  CommonLandmarks common({a, b, c});
  for (int k = 0; k < 5; ++k) {
    common.AddCommonLandmark(c, generic::UniqueId(0x20, k), Eigen::Vector3d(k, 0, 0),
                             Eigen::Matrix3d::Identity(), a, generic::UniqueId(0x30, k),
                             Eigen::Vector3d(0, k, 0), Eigen::Matrix3d::Identity());
  }
  // Called with the map order opposite to the insertion. Slots 0, 1 and 2 now hold the former
  // entries 1, 3 and 4, hence the expected 3.0 in slot 1 and 4.0 in slot 2.
  common.KeepOnly(0, 2, {1, 3, 4});
  ASSERT_EQ(common.Landmarks(2, 0).size(), 3u);
  ASSERT_EQ(common.Landmarks(0, 2).size(), 3u);
  EXPECT_EQ(common.Landmarks(2, 0)[1].position.x(), 3.0);
  EXPECT_EQ(common.Landmarks(0, 2)[2].position.y(), 4.0);
  EXPECT_EQ(common.Landmarks(0, 2)[0].landmark_id, generic::UniqueId(0x30, 1));
  EXPECT_TRUE(common.Landmarks(0, 1).empty());
}

}  // namespace
}  // namespace visual_inertial_optimization
