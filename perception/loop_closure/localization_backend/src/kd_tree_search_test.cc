#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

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
    if (d <= max_radius * max_radius) all.emplace_back(d, i);
  }
  std::sort(all.begin(), all.end());
  return all;
}

template <typename T>
void ExpectExact(int dim, int n, int k, T max_radius, uint32_t seed) {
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
        EXPECT_EQ(distances(r, q), std::numeric_limits<T>::infinity()) << q << "/" << r;
        EXPECT_EQ(indices(r, q), 0) << q << "/" << r;
      }
    }
  }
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
  uint32_t seed = 1;
  for (const auto& c : kCases) {
    ExpectExact<float>(c.dim, c.n, c.k, c.radius, seed);
    ExpectExact<double>(c.dim, c.n, c.k, c.radius, seed++);
  }
}

TEST(KdTreeSearchTest, PointExactlyAtTheRadiusIsKept) {
  Eigen::MatrixXd points(2, 3);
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
    const auto exact = BruteForce<float>(points, queries.col(q), 1e30f);
    for (int r = 0; r < k; ++r) {
      ASSERT_TRUE(std::isfinite(distances(r, q)));
      EXPECT_FLOAT_EQ(distances(r, q), (points.col(indices(r, q)) - queries.col(q)).squaredNorm());
      EXPECT_LE(std::sqrt(distances(r, q)), (1 + epsilon) * std::sqrt(exact[r].first) + 1e-5f);
      if (r > 0) {
        EXPECT_LE(distances(r - 1, q), distances(r, q));
      }
    }
  }
}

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
