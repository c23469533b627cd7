/*
 * Pins down what the four interchangeable keypoint neighbourhood searches return, so that one can
 * be swapped for another knowingly. Build creates a search by type and fills its database, which
 * must happen before Find asks for the keypoints around a set of query points. Hand-made tables
 * fix the behaviour at band, cell and radius borders, where the variants differ. A random test
 * then compares the four types with a brute-force scan. Results are column indices into the
 * keypoint matrix, so the order of the keypoints matters in the expectations.
 */
#include "perception/loop_closure/localization/include/localization/keypoint_neighborhood_search.h"

#include <algorithm>
#include <random>
#include <set>

#include "gtest/gtest.h"

namespace localization {
namespace {

using Lists = std::vector<std::vector<int32_t>>;
// Passed for both axes, so these tests do not depend on which axis BuildDatabase takes first. The
// localizer does depend on it and passes y before x.
const std::pair<double, double> kRange{0.0, 200.0};  // one unit per band or cell

std::unique_ptr<KeypointNeighborhoodSearchInterface> Build(int type, const Eigen::Matrix2Xd& keypoints) {
  auto search = CreateKeypointNeighborhoodSearch(type);
  search->BuildDatabase(keypoints, kRange, kRange);
  return search;
}

// Returns one list per column of points, in column order, and an empty list where nothing was
// found.
Lists Find(const KeypointNeighborhoodSearchInterface& search, const Eigen::Matrix2Xd& points,
           double radius) {
  Lists lists;
  search.FindNearbyKeypoints(points, radius, &lists);
  return lists;
}

Eigen::Matrix2Xd Points(std::initializer_list<Eigen::Vector2d> points) {
  Eigen::Matrix2Xd out(2, points.size());
  int i = 0;
  for (const Eigen::Vector2d& p : points) out.col(i++) = p;
  return out;
}

// One search with a single query point. The values in expected are positions in keypoints, and
// they are compared in order, so a change in traversal order fails too.
struct Case {
  const char* name;
  int type;
  std::vector<Eigen::Vector2d> keypoints;
  Eigen::Vector2d query;
  double radius;
  std::vector<int32_t> expected;  // in order
};

TEST(KeypointNeighborhoodSearchTest, TableOverVariants) {
  // Large enough to survive addition to 12.0 in double precision. With x = 10 and r = 2, 12.0 and
  // 8.0 are found while 12.0 + 1e-9 is not, which shows that the LUT tests x exactly and y by
  // whole bands.
  const double eps = 1e-9;
  // The grid variants turn the radius into a whole number of cells by rounding: 2.5 gives 3 and
  // 2.49 gives 2. From 10.5 in cell 10, a reach of 3 takes in 13.5 in cell 13 but not 14.5. The
  // extra keypoint at (0.5, 0.5) in the GridLUT cases fixes the grid origin, which is the
  // keypoints' minimum. In the KdTree case the distances are 2, 0.5, 3.1 and 1, so with r = 3 the
  // answer is 1, 3, 0.
  const std::vector<Case> cases = {
      {"LUT x + r in, x + r + eps out", kNNSearchLUT,
       {{12.0, 50.0}, {12.0 + eps, 50.2}, {8.0, 50.1}}, {10.0, 50.0}, 2.0, {0, 2}},
      // Bands 48..52 are searched; y = 53 starts band 53, y just below it is in band 52.
      {"LUT band start belongs to its band", kNNSearchLUT,
       {{10.0, 53.0}, {10.0, 53.0 - 1e-6}}, {10.0, 50.5}, 2.0, {1}},
      {"LUT band start reached when its band is searched", kNNSearchLUT,
       {{10.0, 53.0}}, {10.0, 51.5}, 2.0, {0}},
      {"LUT y - r below the origin searches from band 0", kNNSearchLUT,
       {{1.0, 0.2}, {1.0, -0.5}}, {1.0, 0.5}, 2.0, {0}},
      {"LUT beyond the last band is in the last band", kNNSearchLUT,
       {{5.0, 250.0}, {5.0, 199.5}}, {5.0, 199.5}, 1.0, {1, 0}},
      {"Hashmap 2.5 cells reach 3 cells", kNNSearchHashmap,
       {{13.5, 10.5}, {14.5, 10.5}}, {10.5, 10.5}, 2.5, {0}},
      {"Hashmap 2.49 cells reach 2 cells", kNNSearchHashmap,
       {{13.5, 10.5}, {12.5, 10.5}}, {10.5, 10.5}, 2.49, {1}},
      {"GridLUT 2.5 cells reach 3 cells", kNNSearchGridLUT,
       {{0.5, 0.5}, {13.5, 10.5}, {14.5, 10.5}}, {10.5, 10.5}, 2.5, {1}},
      {"GridLUT 2.49 cells reach 2 cells", kNNSearchGridLUT,
       {{0.5, 0.5}, {13.5, 10.5}, {12.5, 10.5}}, {10.5, 10.5}, 2.49, {2}},
      // dx outer, dy inner; ascending keypoint index within a cell.
      {"Hashmap list order", kNNSearchHashmap,
       {{10.5, 10.5}, {9.5, 10.5}, {10.5, 9.5}, {10.2, 10.7}}, {10.5, 10.5}, 1.0, {1, 2, 0, 3}},
      {"KdTree nothing beyond r, nearest first", kNNSearchKdTree,
       {{12.0, 10.0}, {10.5, 10.0}, {13.1, 10.0}, {10.0, 11.0}}, {10.0, 10.0}, 3.0, {1, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Matrix2Xd keypoints(2, c.keypoints.size());
    for (size_t k = 0; k < c.keypoints.size(); ++k) keypoints.col(k) = c.keypoints[k];
    auto search = Build(c.type, keypoints);
    // Keypoints outside the ranges count as well, such as those at y = 250 and y = -0.5, even
    // though the latter is not found by its query.
    EXPECT_EQ(search->GetNumDatabaseEntries(), static_cast<int64_t>(c.keypoints.size()));
    const Lists lists = Find(*search, Points({c.query}), c.radius);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], c.expected);
  }
}

// Below the origin a cell index equals truncation towards zero minus one: -0.5 gives -1, as floor
// would, but exactly -1.0 gives -2 where floor gives -1. The random test can use plain floor
// because its hashmap coordinates are never negative.
TEST(KeypointNeighborhoodSearchTest, GetCellOneCellBelowOriginIsMinusTwo) {
  KeypointNeighborhoodSearchHashmap search(200);
  search.BuildDatabase(Points({{1.0, 1.0}}), kRange, kRange);
  const auto cell = search.GetCell(Eigen::Vector2d(-1.0, -1.0));
  EXPECT_EQ(cell.x, -2);
  EXPECT_EQ(cell.y, -2);
  const auto half = search.GetCell(Eigen::Vector2d(-0.5, 0.5));
  EXPECT_EQ(half.x, -1);
  EXPECT_EQ(half.y, 0);
}

// Identical keypoints span a width and height of zero, yet the grid must still have one cell to
// hold them. The second query lies far outside that cell and must give an empty list, not an index
// beyond the grid.
TEST(KeypointNeighborhoodSearchTest, GridLutOfOnePositionIsOneCell) {
  KeypointNeighborhoodSearchGridLUT search(200);
  search.BuildDatabase(Points({{3.0, 4.0}, {3.0, 4.0}, {3.0, 4.0}}), kRange, kRange);
  EXPECT_EQ(search.grid_width(), 1);
  EXPECT_EQ(search.grid_height(), 1);
  Lists lists;
  search.FindNearbyKeypoints(Points({{3.0, 4.0}, {100.0, 100.0}}), 1.0, &lists);
  EXPECT_EQ(lists[0], (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(lists[1].empty());
}

// The expected messages are regular expressions, hence the escaped full stops. For the null output
// the database is built first, so that the missing output is what ends the call.
TEST(KeypointNeighborhoodSearchDeathTest, InvalidNamesAndTypes) {
  EXPECT_DEATH(KeypointNeighborhoodSearchTypeFromName("foo"),
               "Map tracking matching function foo is not valid\\.");
  EXPECT_DEATH(CreateKeypointNeighborhoodSearch(4),
               "Map tracking matching function type 4 is not valid\\.");
  auto search = CreateKeypointNeighborhoodSearch(kNNSearchLUT);
  search->BuildDatabase(Points({{1.0, 1.0}}), kRange, kRange);
  EXPECT_DEATH(search->FindNearbyKeypoints(Points({{1.0, 1.0}}), 1.0, nullptr),
               "'nearby_keypoint_indices_vector' Must be non NULL");
}

// The localizer turns its flag into a type through these names, and an unknown name is fatal, so
// renaming one breaks configurations that use it.
TEST(KeypointNeighborhoodSearchTest, NamesMapToTypes) {
  EXPECT_EQ(KeypointNeighborhoodSearchTypeFromName("NNSearchLUT"), kNNSearchLUT);
  EXPECT_EQ(KeypointNeighborhoodSearchTypeFromName("NNSearchKdTree"), kNNSearchKdTree);
  EXPECT_EQ(KeypointNeighborhoodSearchTypeFromName("NNSearchHashmap"), kNNSearchHashmap);
  EXPECT_EQ(KeypointNeighborhoodSearchTypeFromName("NNSearchGridLUT"), kNNSearchGridLUT);
}

// Random keypoints against brute force: the LUT over-approximates the radius, the grids return
// exactly their cell blocks, the KD-tree nothing beyond the radius, nearest first.
TEST(KeypointNeighborhoodSearchTest, RandomKeypointsAgainstBruteForce) {
  // A fixed seed repeats the same points on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coordinate(0.0, 200.0);
  const int n = 800;
  Eigen::Matrix2Xd keypoints(2, n);
  for (int k = 0; k < n; ++k) keypoints.col(k) = Eigen::Vector2d(coordinate(rng), coordinate(rng));
  Eigen::Matrix2Xd queries(2, 60);
  for (int m = 0; m < queries.cols(); ++m) {
    queries.col(m) = Eigen::Vector2d(coordinate(rng), coordinate(rng));
  }
  // With cells one unit wide this is a reach of 3 cells, hence the 3 in the block test below. A
  // block of 7 by 7 cells holds about one of the 800 keypoints on average.
  const double radius = 3.0;
  auto floor_cell = [](double v) { return static_cast<int>(std::floor(v)); };
  for (int type : {kNNSearchLUT, kNNSearchKdTree, kNNSearchHashmap, kNNSearchGridLUT}) {
    SCOPED_TRACE(type);
    auto search = Build(type, keypoints);
    const Lists lists = Find(*search, queries, radius);
    ASSERT_EQ(lists.size(), static_cast<size_t>(queries.cols()));
    for (int m = 0; m < queries.cols(); ++m) {
      // The set gives the sorted order that std::includes needs, and comparing its size with the
      // list's catches an index returned twice.
      const std::set<int32_t> found(lists[m].begin(), lists[m].end());
      ASSERT_EQ(found.size(), lists[m].size());
      // The first set is the true circle around the query, the second the square block of cells.
      std::set<int32_t> within, block;
      for (int k = 0; k < n; ++k) {
        if ((keypoints.col(k) - queries.col(m)).norm() <= radius) within.insert(k);
        // Grid origin differs for GridLUT (the keypoints' minimum), hashmap uses the ranges.
        const Eigen::Vector2d origin =
            type == kNNSearchGridLUT ? Eigen::Vector2d(keypoints.rowwise().minCoeff())
                                     : Eigen::Vector2d::Zero();
        // Both points are shifted before flooring, because the origin decides where cell borders
        // fall. For x = 0.9 and 4.1 the cells are 4 apart with origin 0, but 3 apart with origin
        // 0.2.
        const Eigen::Vector2d kd = keypoints.col(k) - origin, qd = queries.col(m) - origin;
        if (std::abs(floor_cell(kd.x()) - floor_cell(qd.x())) <= 3 &&
            std::abs(floor_cell(kd.y()) - floor_cell(qd.y())) <= 3) {
          block.insert(k);
        }
      }
      if (type == kNNSearchLUT) {
        EXPECT_TRUE(std::includes(found.begin(), found.end(), within.begin(), within.end()));
      } else if (type == kNNSearchKdTree) {
        // This direction tolerates keypoints missing from the result and rejects one beyond the
        // radius.
        EXPECT_TRUE(std::includes(within.begin(), within.end(), found.begin(), found.end()));
        for (size_t i = 1; i < lists[m].size(); ++i) {
          EXPECT_LE((keypoints.col(lists[m][i - 1]) - queries.col(m)).norm(),
                    (keypoints.col(lists[m][i]) - queries.col(m)).norm());
        }
      } else {
        EXPECT_EQ(found, block);
      }
    }
  }
}

}  // namespace
}  // namespace localization
