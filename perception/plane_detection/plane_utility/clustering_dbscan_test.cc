/*
 * Checks ClusteringDbscan against a brute-force model and against small hand-made cases. Reference
 * compares every pair of points, RunDbscan drives the class through its public calls, and both
 * return a Result, so labels and the winning id can be compared directly. The random test covers
 * many densities, while the others pin down ties, border points, the strict radius and the null
 * check.
 */
#include "perception/plane_detection/plane_utility/clustering_dbscan.h"

#include <random>

#include <gtest/gtest.h>

namespace plane_utility {
namespace {

struct Result {
  std::vector<int32_t> ids;
  int32_t largest = -1;
};

// Written from the rules alone: neighbours are the points strictly within eps of a point by the
// squared distance stored as a float, the point itself included; a core point has more than
// `minimum_points` of them; a cluster's size count is its seed's neighbour count, plus one, plus
// the points that its expansion labels; the first cluster of the largest count wins.
Result Reference(const Polygon& points, uint64_t minimum_points, double eps) {
  const size_t n = points.size();
  auto near = [&](size_t a, size_t b) {
    const float d = static_cast<float>((points[a] - points[b]).squaredNorm());
    return static_cast<double>(d) < eps * eps;
  };
  auto neighbours = [&](size_t k) {
    std::vector<size_t> all;
    for (size_t i = 0; i < n; ++i) {
      if (near(k, i)) all.push_back(i);
    }
    return all;
  };
  Result r;
  r.ids.assign(n, -1);
  int best = 0;
  int32_t next = 0;
  for (size_t k = 0; k < n; ++k) {
    if (r.ids[k] != -1) continue;
    const std::vector<size_t> seed = neighbours(k);
    if (seed.size() <= minimum_points) continue;
    int size = static_cast<int>(seed.size()) + 1;
    std::vector<size_t> frontier;
    r.ids[k] = next;
    // A neighbour that already belongs to an earlier cluster keeps its label, yet it was counted
    // in seed.size().
    for (size_t i : seed) {
      if (r.ids[i] == -1) {
        r.ids[i] = next;
        frontier.push_back(i);
      }
    }
    // k was labelled before the loop above, so it is not in the frontier yet. Expanding it adds
    // nothing to size, since all its neighbours carry labels by now.
    frontier.insert(frontier.begin(), k);
    for (size_t f = 0; f < frontier.size(); ++f) {
      const std::vector<size_t> around = neighbours(frontier[f]);
      if (around.size() <= minimum_points) continue;
      for (size_t i : around) {
        if (r.ids[i] != -1) continue;
        r.ids[i] = next;
        frontier.push_back(i);
        ++size;
      }
    }
    if (size > best) {
      best = size;
      r.largest = next;
    }
    ++next;
  }
  return r;
}

Result RunDbscan(const Polygon& points, uint64_t minimum_points, double eps) {
  // The constructor gets another radius, so that each run also exercises SetEps, which must come
  // before Cluster.
  ClusteringDbscan dbscan(minimum_points, 99.0);
  dbscan.SetEps(eps);
  dbscan.Cluster(points);
  Result r;
  dbscan.GetClusterIds(&r.ids);
  r.largest = dbscan.GetLargestClusterId();
  return r;
}

TEST(ClusteringDbscanTest, MatchesTheReferenceOnRandomSets) {
  std::mt19937 rng(5);
  int with_clusters = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::uniform_real_distribution<double> centre(-4.0, 4.0);
    std::normal_distribution<double> spread(0.0, 0.1 + 0.05 * (trial % 7));
    std::uniform_real_distribution<double> noise(-5.0, 5.0);
    Polygon points;
    // Every fifth trial has no blobs, only the uniform noise added below.
    const int clusters = trial % 5;
    for (int c = 0; c < clusters; ++c) {
      const Point m(centre(rng), centre(rng));
      const int size = 2 + (trial * (c + 3)) % 25;
      for (int i = 0; i < size; ++i) points.push_back(m + Point(spread(rng), spread(rng)));
    }
    for (int i = 0; i < 10 + trial % 20; ++i) points.emplace_back(noise(rng), noise(rng));
    // Ids follow index order, so shuffling mixes the blobs and makes seeds turn up in varied
    // places.
    std::shuffle(points.begin(), points.end(), rng);
    const uint64_t minimum_points = 1 + trial % 4;
    const double eps = 0.2 + 0.05 * (trial % 9);
    const Result expected = Reference(points, minimum_points, eps);
    const Result actual = RunDbscan(points, minimum_points, eps);
    ASSERT_EQ(expected.ids, actual.ids) << trial;
    ASSERT_EQ(expected.largest, actual.largest) << trial;
    with_clusters += expected.largest >= 0;
  }
  // Guards against a run in which the agreement is mostly about noise.
  EXPECT_GT(with_clusters, 150);
}

TEST(ClusteringDbscanTest, Table) {
  const struct {
    const char* name;
    Polygon points;
    std::vector<int32_t> ids;
    int32_t largest;
  } kCases[] = {
      {"four points within eps form a cluster",
       {{0, 0}, {0.1, 0}, {0, 0.1}, {0.1, 0.1}}, {0, 0, 0, 0}, 0},
      {"three are noise", {{0, 0}, {0.1, 0}, {0, 0.1}}, {-1, -1, -1}, -1},
      {"a border point joins but does not expand",
       {{0, 0}, {0.1, 0}, {0, 0.1}, {0.1, 0.1}, {0.8, 0}, {1.6, 0}}, {0, 0, 0, 0, 0, -1}, 0},
      {"of two equal clusters the first is the largest",
       {{0, 0}, {0.1, 0}, {0, 0.1}, {0.1, 0.1}, {5, 5}, {5.1, 5}, {5, 5.1}, {5.1, 5.1}},
       {0, 0, 0, 0, 1, 1, 1, 1}, 0},
      {"a larger later cluster wins",
       {{0, 0}, {0.1, 0}, {0, 0.1}, {0.1, 0.1}, {5, 5}, {5.1, 5}, {5, 5.1}, {5.1, 5.1}, {5, 5.05}},
       {0, 0, 0, 0, 1, 1, 1, 1, 1}, 1},
      {"no points", {}, {}, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // More than 3 points within 0.75 are needed. The point (0.8, 0) has three: itself, (0.1, 0) at
    // 0.7 and (0.1, 0.1) at about 0.707, so it joins as a border point. Where the later cluster is
    // larger, the scores are 4 + 1 = 5 and 5 + 1 = 6, so id 1 wins.
    const Result r = RunDbscan(c.points, 3, 0.75);
    EXPECT_EQ(c.ids, r.ids);
    EXPECT_EQ(c.largest, r.largest);
  }
}

TEST(ClusteringDbscanTest, DistanceIsStrictlyBelowEps) {
  // Exactly eps apart (as floats): not neighbours.
  const Polygon points = {{0, 0}, {0.5, 0}, {1.0, 0}, {1.5, 0}, {2.0, 0}};
  // At 0.5 adjacent points have a squared distance of 0.25, which is not below 0.25, so each point
  // has only itself. The slightly larger radius gives the end points two neighbours, which is more
  // than 1.
  EXPECT_EQ(RunDbscan(points, 1, 0.5).largest, -1);
  EXPECT_EQ(RunDbscan(points, 1, 0.5000001).largest, 0);
}

TEST(ClusteringDbscanDeathTest, NullOutput) {
  ClusteringDbscan dbscan(3, 0.45);
  EXPECT_DEATH(dbscan.GetClusterIds(nullptr), "'cluster_ids' Must be non NULL");
}

}  // namespace
}  // namespace plane_utility
