#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_TESTING_DESCRIPTOR_EVALUATION_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_TESTING_DESCRIPTOR_EVALUATION_H_

// Matching quality of binary descriptors between two images with a known point mapping, for the
// tests and the benchmark.
//
//   auto matches = descriptor_evaluation::MutualNearestNeighbours(desc_a, na, desc_b, nb, 64);
//   double recall = descriptor_evaluation::Recall(points_a, points_b, matches, map_a_to_b, 2.0);

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace descriptor_evaluation {

using Point = std::array<double, 2>;

// Pairs (i, j) where j is i's nearest neighbour by Hamming distance and i is j's.
std::vector<std::pair<int, int>> MutualNearestNeighbours(const uint8_t* a, int count_a,
                                                         const uint8_t* b, int count_b,
                                                         int descriptor_bytes);

// Correct matches (mapped point of a within `tolerance` of its partner in b) over the points of a
// that have some point of b within `tolerance` of their mapped position. `map` returns false for
// points that have no image in b. 0 when no point has a partner.
double Recall(const std::vector<Point>& a, const std::vector<Point>& b,
              const std::vector<std::pair<int, int>>& matches,
              const std::function<bool(const Point&, Point*)>& map, double tolerance);

// Mutual nearest neighbours of descriptors `da` (points `a`) and `db` (points `b`), then Recall.
double MatchRecall(const std::vector<Point>& a, const uint8_t* da, const std::vector<Point>& b,
                   const uint8_t* db, int descriptor_bytes,
                   const std::function<bool(const Point&, Point*)>& map, double tolerance);

// The mapping of a row-major 3x3 homography.
std::function<bool(const Point&, Point*)> HomographyMap(const std::array<double, 9>& H);

// Median Hamming distance between descriptor k of a and descriptor k of b.
double MedianTwinDistance(const uint8_t* a, const uint8_t* b, int count, int descriptor_bytes);

}  // namespace descriptor_evaluation

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_TESTING_DESCRIPTOR_EVALUATION_H_
