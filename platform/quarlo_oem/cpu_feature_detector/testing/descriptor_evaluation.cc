/*
 * Scores binary descriptors by matching them between two images whose true point mapping is known.
 * MatchRecall runs the whole path: a brute-force search in both directions, a filter for mutual
 * pairs, then a geometric check of those pairs through the mapping. The mapping is a callable that
 * may refuse a point, and HomographyMap builds one from a matrix. Descriptors lie back to back in
 * a byte array, in the same order as their points.
 */
#include "platform/quarlo_oem/cpu_feature_detector/testing/descriptor_evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/engine_data/hamming_distance.h"

namespace descriptor_evaluation {
namespace {

// Compares every pair, so the cost is count_from * count_to. The strict comparison lets the lowest
// index win a tie, and an entry stays -1 when count_to is 0.
std::vector<int> NearestNeighbours(const uint8_t* from, int count_from, const uint8_t* to,
                                   int count_to, int bytes) {
  std::vector<int> best(count_from, -1);
  for (int i = 0; i < count_from; ++i) {
    int best_d = std::numeric_limits<int>::max();
    for (int j = 0; j < count_to; ++j) {
      // The length is passed as bytes / 16, so 64 bytes give 4; descriptor sizes have to be
      // multiples of 16.
      const int d = engine_data::HammingDistance(from + static_cast<size_t>(i) * bytes,
                                                 to + static_cast<size_t>(j) * bytes, bytes / 16);
      if (d < best_d) {
        best_d = d;
        best[i] = j;
      }
    }
  }
  return best;
}

}  // namespace

std::vector<std::pair<int, int>> MutualNearestNeighbours(const uint8_t* a, int count_a,
                                                         const uint8_t* b, int count_b,
                                                         int descriptor_bytes) {
  const std::vector<int> ab = NearestNeighbours(a, count_a, b, count_b, descriptor_bytes);
  const std::vector<int> ba = NearestNeighbours(b, count_b, a, count_a, descriptor_bytes);
  std::vector<std::pair<int, int>> matches;
  for (int i = 0; i < count_a; ++i) {
    // The test for -1 must come first, since the value indexes ba. If a0 prefers b2 but b2 prefers
    // a1, the pair is dropped, so an index appears in at most one pair on either side.
    if (ab[i] >= 0 && ba[ab[i]] == i) matches.emplace_back(i, ab[i]);
  }
  return matches;
}

double Recall(const std::vector<Point>& a, const std::vector<Point>& b,
              const std::vector<std::pair<int, int>>& matches,
              const std::function<bool(const Point&, Point*)>& map, double tolerance) {
  auto close = [&](const Point& p, const Point& q) {
    return std::hypot(p[0] - q[0], p[1] - q[1]) <= tolerance;
  };
  std::vector<char> has_partner(a.size(), 0);
  int with_partner = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    Point m;
    if (!map(a[i], &m)) continue;
    for (const Point& q : b) {
      if (close(m, q)) {
        has_partner[i] = 1;
        ++with_partner;
        // Stopping at the first hit counts a point once, however many points of b lie near it.
        break;
      }
    }
  }
  int correct = 0;
  for (const auto& [i, j] : matches) {
    Point m;
    // The match may be any point of b within tolerance, not just the one found above. With four
    // points in a, three of them having partners and two matched correctly, the recall is 2/3.
    if (has_partner[i] && map(a[i], &m) && close(m, b[j])) ++correct;
  }
  return with_partner == 0 ? 0.0 : static_cast<double>(correct) / with_partner;
}

double MatchRecall(const std::vector<Point>& a, const uint8_t* da, const std::vector<Point>& b,
                   const uint8_t* db, int descriptor_bytes,
                   const std::function<bool(const Point&, Point*)>& map, double tolerance) {
  const auto matches = MutualNearestNeighbours(da, static_cast<int>(a.size()), db,
                                               static_cast<int>(b.size()), descriptor_bytes);
  return Recall(a, b, matches, map, tolerance);
}

std::function<bool(const Point&, Point*)> HomographyMap(const std::array<double, 9>& H) {
  // H is captured by value, so the returned function stays usable after the caller's array is
  // gone.
  return [H](const Point& p, Point* q) {
    const double w = H[6] * p[0] + H[7] * p[1] + H[8];
    // A zero denominator means the point maps to infinity; q is then left untouched.
    if (w == 0.0) return false;
    *q = {(H[0] * p[0] + H[1] * p[1] + H[2]) / w, (H[3] * p[0] + H[4] * p[1] + H[5]) / w};
    return true;
  };
}

double MedianTwinDistance(const uint8_t* a, const uint8_t* b, int count, int bytes) {
  std::vector<int> d(count);
  for (int k = 0; k < count; ++k) {
    d[k] = engine_data::HammingDistance(a + static_cast<size_t>(k) * bytes,
                                        b + static_cast<size_t>(k) * bytes, bytes / 16);
  }
  // Must precede the selection below, which reads element 0 even when count is 0.
  if (d.empty()) return 0.0;
  // Only the element at count / 2 needs its sorted place. For an even count this is the upper of
  // the two middle values: 1, 3, 5, 9 gives 5.
  std::nth_element(d.begin(), d.begin() + count / 2, d.end());
  return d[count / 2];
}

}  // namespace descriptor_evaluation
