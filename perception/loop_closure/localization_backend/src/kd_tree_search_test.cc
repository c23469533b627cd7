/*
 * Checks KdTreeSearch against independent answers: a brute-force scan for exact search,
 * nanoflann's own traversal for approximate search, and small hand-worked inputs for the radius
 * and the empty tree. The Expect helpers build a cloud from a seed, run Knn once for a batch of
 * queries and compare the result slot by slot. In both output matrices a row is a rank and a
 * column is a query; distances are squared, and a slot without a point holds infinity. Those
 * helpers compare with exact equality, so they also pin down rounding and the order of ties.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "nanoflann.hpp"

namespace localization {
namespace {

// Squared distances of every point to one query, ascending, cut at the radius (inclusive).
template <typename T>
std::vector<std::pair<T, int>> BruteForce(const typename KdTreeSearch<T>::Matrix& points,
                                          const typename KdTreeSearch<T>::Matrix& query,
                                          T max_radius) {
  std::vector<std::pair<T, int>> all;
  for (int i = 0; i < points.cols(); ++i) {
    T d = 0;
    for (int r = 0; r < points.rows(); ++r) {
      const T diff = query(r, 0) - points(r, i);
      d += diff * diff;
    }
    // An infinite radius squares to infinity, so nothing is cut in that case.
    if (d <= max_radius * max_radius) all.emplace_back(d, i);
  }
  // Pairs compare by distance first and index second, so of two equally distant points the lower
  // index comes first.
  std::sort(all.begin(), all.end());
  return all;
}

// Runs Knn with epsilon 0 on uniform random points and demands the brute-force answer for each
// rank, in distance and in index. The equality is bitwise, so it holds only while the tree's
// rounding of the squared sum agrees with the plain loop in BruteForce.
template <typename T>
void ExpectExact(int dim, int n, int k, T max_radius, uint32_t seed) {
  // Many cases share this helper, so a failure message needs the parameters to tell which one
  // broke.
  SCOPED_TRACE(testing::Message() << "dim " << dim << " n " << n << " k " << k << " radius "
                                  << max_radius);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<T> uniform(-1, 1);
  typename KdTreeSearch<T>::Matrix points(dim, n), queries(dim, 20);
  for (int i = 0; i < points.size(); ++i) points(i) = uniform(engine);
  for (int i = 0; i < queries.size(); ++i) queries(i) = uniform(engine);
  queries.col(0) = points.col(0);  // a query may find itself
  const KdTreeSearch<T> tree(points);
  Eigen::MatrixXi indices;
  typename KdTreeSearch<T>::Matrix distances;
  tree.Knn(queries, k, 0, max_radius, &indices, &distances);
  ASSERT_EQ(indices.rows(), k);
  ASSERT_EQ(distances.cols(), queries.cols());
  for (int q = 0; q < queries.cols(); ++q) {
    const auto expected = BruteForce<T>(points, queries.col(q), max_radius);
    for (int r = 0; r < k; ++r) {
      if (r < static_cast<int>(expected.size())) {
        EXPECT_EQ(distances(r, q), expected[r].first) << q << "/" << r;
        EXPECT_EQ(indices(r, q), expected[r].second) << q << "/" << r;
      } else {
        // Reached when k asks for more than the cloud or the radius offers: with n 7 and k 10,
        // ranks 7 to 9 must hold infinity and index 0.
        EXPECT_EQ(distances(r, q), std::numeric_limits<T>::infinity()) << q << "/" << r;
        EXPECT_EQ(indices(r, q), 0) << q << "/" << r;
      }
    }
  }
  // Query 0 is a copy of point 0, so its nearest distance has to be zero without any rounding
  // residue.
  EXPECT_EQ(distances(0, 0), 0);
}

TEST(KdTreeSearchTest, ExactSearchEqualsBruteForce) {
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    int dim, n, k;
    float radius;
  } kCases[] = {
      {1, 1, 1, kInf},   {1, 50, 4, kInf},  {3, 7, 10, kInf},  {5, 300, 8, kInf},
      {8, 256, 8, kInf}, {16, 500, 30, kInf}, {8, 256, 20, 0.9f}, {3, 200, 50, 0.3f},
  };
  // The float and double runs of a case share a seed; the increment in the second call moves on to
  // the next case.
  uint32_t seed = 1;
  for (const auto& c : kCases) {
    ExpectExact<float>(c.dim, c.n, c.k, c.radius, seed);
    ExpectExact<double>(c.dim, c.n, c.k, c.radius, seed++);
  }
}

TEST(KdTreeSearchTest, PointExactlyAtTheRadiusIsKept) {
  Eigen::MatrixXd points(2, 3);
  // The stream fills row by row, so the points are the columns (0,1), (3,4) and (0,2), at squared
  // distances 1, 25 and 4 from the origin. Radius 2 squares to 4, which keeps the third point
  // exactly on the limit and drops the second, leaving the last slot unfilled.
  points << 0, 3, 0,  //
      1, 4, 2;
  const KdTreeSearch<double> tree(points);
  Eigen::MatrixXi indices;
  Eigen::MatrixXd distances;
  tree.Knn(Eigen::MatrixXd::Zero(2, 1), 3, 0.0, 2.0, &indices, &distances);
  EXPECT_EQ(indices.col(0), Eigen::Vector3i(0, 2, 0));
  EXPECT_EQ(distances(0, 0), 1.0);
  EXPECT_EQ(distances(1, 0), 4.0);
  EXPECT_EQ(distances(2, 0), std::numeric_limits<double>::infinity());
}

// Checks the promise of epsilon rank by rank: the r-th distance returned may be at most (1 +
// epsilon) times the true r-th distance. With epsilon 2, a true distance of 1.5 allows up to 4.5.
TEST(KdTreeSearchTest, ApproximateResultsStayWithinTheBound) {
  std::mt19937 engine(7);
  std::normal_distribution<float> normal;
  Eigen::MatrixXf points(8, 2000), queries(8, 100);
  for (int i = 0; i < points.size(); ++i) points(i) = normal(engine);
  for (int i = 0; i < queries.size(); ++i) queries(i) = normal(engine);
  const KdTreeSearch<float> tree(points);
  Eigen::MatrixXi indices;
  Eigen::MatrixXf distances;
  const float epsilon = 2.0f;
  const int k = 10;
  tree.Knn(queries, k, epsilon, std::numeric_limits<float>::infinity(), &indices, &distances);
  for (int q = 0; q < queries.cols(); ++q) {
    // 1e30f squared overflows float to infinity, so the scan keeps all points and exact[r] exists
    // for each rank below k.
    const auto exact = BruteForce<float>(points, queries.col(q), 1e30f);
    for (int r = 0; r < k; ++r) {
      ASSERT_TRUE(std::isfinite(distances(r, q)));
      // Ties the reported index to the reported distance. Eigen may add the terms in another order
      // than the search does, hence the tolerance of EXPECT_FLOAT_EQ.
      EXPECT_FLOAT_EQ(distances(r, q), (points.col(indices(r, q)) - queries.col(q)).squaredNorm());
      // The bound is on plain distances while Knn returns squared ones, so both sides take the
      // root first; the small constant absorbs rounding.
      EXPECT_LE(std::sqrt(distances(r, q)), (1 + epsilon) * std::sqrt(exact[r].first) + 1e-5f);
      if (r > 0) {
        EXPECT_LE(distances(r - 1, q), distances(r, q));
      }
    }
  }
}

// nanoflann's own search on the tree it builds, keeping what Knn keeps: the k nearest within the
// radius (a point at it included), a later point after an earlier one at the same distance.
template <typename T>
struct ReferenceResult {
  int k;
  T squared_radius;
  std::vector<std::pair<T, int>> kept;
  bool full() const { return static_cast<int>(kept.size()) == k; }
  // Until k points are held the limit is the radius. nanoflann accepts a leaf point only if its
  // distance is strictly below this value, so the limit is moved to the next representable number
  // to let a point exactly at the radius through.
  T worstDist() const {
    return full()
               ? kept.back().first
               : std::nextafter(squared_radius, std::numeric_limits<T>::infinity());
  }
  // Repeats both limits itself, because the widened worstDist and a bound read before earlier
  // insertions can let a point through that should not be kept. Returning true tells nanoflann to
  // carry on searching, even when the point was rejected.
  bool addPoint(T distance, uint32_t index) {
    if (distance > squared_radius) return true;
    if (static_cast<int>(kept.size()) == k && !(distance < kept.back().first)) return true;
    // upper_bound lands behind entries of equal distance, so among ties the point visited first
    // stays in front. The order is therefore that of the traversal, not that of the indices as in
    // BruteForce.
    auto at = std::upper_bound(kept.begin(), kept.end(), distance,
                               [](T d, const std::pair<T, int>& item) { return d < item.first; });
    kept.insert(at, {distance, static_cast<int>(index)});
    if (static_cast<int>(kept.size()) > k) kept.pop_back();
    return true;
  }
};

// The dataset interface nanoflann expects, over a matrix with one point per column. It does not
// own the matrix, which must outlive the index built on it.
template <typename T>
struct Cloud {
  const typename KdTreeSearch<T>::Matrix* points;
  size_t kdtree_get_point_count() const { return static_cast<size_t>(points->cols()); }
  T kdtree_get_pt(size_t index, size_t dim) const { return (*points)(dim, index); }
  template <typename Box>
  bool kdtree_get_bbox(Box&) const {
    // Returning false makes nanoflann compute the bounding box from the points itself.
    return false;
  }
};

// The approximate search visits what nanoflann's traversal visits, so its answers, ties and
// points skipped by the approximation included, are nanoflann's to the bit, at every leaf width.
template <typename T, int kDim>
void ExpectSameAsNanoflann(int dim, int n, int k, T epsilon, T max_radius, uint32_t seed,
                           LeafWidth width) {
  SCOPED_TRACE(testing::Message() << "dim " << dim << " n " << n << " k " << k << " epsilon "
                                  << epsilon << " radius " << max_radius << " width "
                                  << static_cast<int>(width));
  std::mt19937 engine(seed);
  // Coarse values: many equal coordinates, equal distances and repeated points.
  std::uniform_int_distribution<int> level(-4, 4);
  typename KdTreeSearch<T>::Matrix points(dim, n), queries(dim, 60);
  for (int i = 0; i < points.size(); ++i) points(i) = static_cast<T>(level(engine)) / 4;
  for (int i = 0; i < queries.size(); ++i) queries(i) = static_cast<T>(level(engine)) / 3;
  // Guarantees one repeated point and one query lying exactly on a point, whatever the seed gives.
  // Column 1 is read, so n must be at least 2.
  points.col(n - 1) = points.col(0);
  queries.col(0) = points.col(1);
  const KdTreeSearch<T> tree(points, width);
  Eigen::MatrixXi indices;
  typename KdTreeSearch<T>::Matrix distances;
  tree.Knn(queries, k, epsilon, max_radius, &indices, &distances);

  using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<T, Cloud<T>>,
                                                    Cloud<T>, kDim, uint32_t>;
  const Cloud<T> cloud{&points};
  const Index index(dim, cloud);
  // nanoflann multiplies squared distances by 1 + eps, whereas Knn takes epsilon on plain
  // distances. Epsilon 2 means a factor of 3, squared 9, so nanoflann is given 8.
  const float tree_epsilon = static_cast<float>((1.0 + epsilon) * (1.0 + epsilon) - 1.0);
  for (int q = 0; q < queries.cols(); ++q) {
    ReferenceResult<T> reference{k, max_radius * max_radius, {}};
    const Eigen::Matrix<T, Eigen::Dynamic, 1> query = queries.col(q);
    index.findNeighbors(reference, query.data(), nanoflann::SearchParams(32, tree_epsilon));
    for (int r = 0; r < k; ++r) {
      if (r < static_cast<int>(reference.kept.size())) {
        EXPECT_EQ(distances(r, q), reference.kept[r].first) << q << "/" << r;
        EXPECT_EQ(indices(r, q), reference.kept[r].second) << q << "/" << r;
      } else {
        EXPECT_EQ(distances(r, q), std::numeric_limits<T>::infinity()) << q << "/" << r;
      }
    }
  }
}

template <typename T, int kDim>
void ExpectSameAsNanoflann(int dim, int n, int k, T epsilon, T max_radius, uint32_t seed) {
  for (const LeafWidth width : {LeafWidth::kFour, LeafWidth::kEight}) {
    // The scalar type limits how wide a leaf can be, so wider ones are skipped rather than failed.
    if (static_cast<int>(width) > static_cast<int>(KdTreeSearch<T>::WidestLeafWidth())) continue;
    ExpectSameAsNanoflann<T, kDim>(dim, n, k, epsilon, max_radius, seed, width);
  }
}

// The second template argument is nanoflann's compile-time dimension; -1 leaves it to the run-time
// dim. The list mixes radii that cut with ones that cannot: coordinates differ by at most 1 + 4/3,
// so in 16 dimensions no distance exceeds about 9.4 and radius 100 drops nothing. With 11 points
// and k 30, ranks from 11 on must be infinite.
TEST(KdTreeSearchTest, SameAnswersAsNanoflannsSearch) {
  const float kInf = std::numeric_limits<float>::infinity();
  ExpectSameAsNanoflann<float, 8>(8, 256, 8, 2.0f, kInf, 1);
  ExpectSameAsNanoflann<float, 8>(8, 37, 3, 0.0f, 0.8f, 2);
  ExpectSameAsNanoflann<float, 16>(16, 700, 10, 2.0f, 100.0f, 3);
  ExpectSameAsNanoflann<float, 10>(10, 300, 1, 0.1f, 3.0f, 4);
  ExpectSameAsNanoflann<float, 5>(5, 11, 30, 0.5f, kInf, 5);
  ExpectSameAsNanoflann<float, -1>(3, 400, 20, 2.0f, kInf, 6);
  ExpectSameAsNanoflann<double, -1>(3, 500, 10, 0.0, 2.0, 7);
  ExpectSameAsNanoflann<double, -1>(7, 200, 5, 1.0, 1e9, 8);
}

// Three ranks for two queries give six slots, which must be written even though there is no point.
// Index 0 then refers to nothing, so callers have to recognise an unfilled slot by its infinite
// distance.
TEST(KdTreeSearchTest, EmptyTreeFillsEverySlot) {
  const KdTreeSearch<float> tree(Eigen::MatrixXf(4, 0));
  Eigen::MatrixXi indices;
  Eigen::MatrixXf distances;
  tree.Knn(Eigen::MatrixXf::Zero(4, 2), 3, 0.0f, 1.0f, &indices, &distances);
  EXPECT_TRUE((indices.array() == 0).all());
  EXPECT_TRUE((distances.array() == std::numeric_limits<float>::infinity()).all());
}

}  // namespace
}  // namespace localization
