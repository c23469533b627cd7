/*
 * Test data and the expected answers for it are produced here from seeds. RandomRecords draws the
 * word tables, ClusteredPoints scatters points around those words, and the expected neighbours
 * come either from BruteForce, which looks at every point, or from ReferenceScan, which visits
 * only the given cells and collects through ReferenceResults. Both order results by distance and
 * then by index, so they can be compared entry by entry. The cosine and bin helpers give expected
 * values for orientation tests.
 */
#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_INDEX_TEST_UTIL_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_INDEX_TEST_UTIL_H_

// Shared pieces of the descriptor-index tests: options, small random encoder records, clustered
// data, brute force, and an independent reference of the multi-index scan.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/map_data/map_transport/encoder_data.h"

namespace localization {
namespace testing_util {

// Marks result slots that have no neighbour, paired with index -1 in BruteForce.
constexpr float kInf = std::numeric_limits<float>::infinity();

struct EngineSettings {
  int dimensions = 16;
  int num_closest_words = 30;
  double epsilon = 0.0;
  double max_radius = 100.0;
  double min_cosine = -1.0;
  int block_size = 800;
};

inline loop_closure::LoopDetectorInitOptions MakeOptions(
    const EngineSettings& s, const std::string& engine = "inverted_multi_index",
    const std::string& descriptor = "lens_invariant_ocvfreak") {
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      descriptor, loop_closure::OptionsPreset::kFromFlags);
  options.loop_detector_engine = engine;
  // The values are passed by position, so a swapped pair of numbers may still compile. The -1
  // stands where BackendOptions passes its neighbour count.
  options.matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
      s.dimensions, s.num_closest_words, s.epsilon, s.max_radius, -1, loop_closure::kNoFilter,
      s.min_cosine, false, s.block_size);
  return options;
}

// Distinct n give distinct ids because n is also the whole second argument: Id(1) is built from
// 0x19000 and 1, Id(2) from 0x29000 and 2.
inline generic::UniqueId Id(uint64_t n) { return generic::UniqueId(0x9000 | (n << 16), n); }

// Random encoder records that belong together: ids 1 (matrix), 2 (quantizer), 3 (product
// quantizer); `words` per half; residual centres sorted per component.
struct Records {
  loop_closure::ProjectionMatrixData projection_matrix;
  loop_closure::QuantizerData quantizer;
  loop_closure::ProductQuantizerData product_quantizer;
};

// All tables are drawn from one generator in the order of the fill calls, so adding, resizing or
// moving a fill changes every table after it. The dimension must be even, since each half gets
// dimensions / 2 rows.
inline Records RandomRecords(int dimensions, int words, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const auto fill = [&](Eigen::MatrixXf* m, int rows, int cols, float scale) {
    m->resize(rows, cols);
    for (Eigen::Index i = 0; i < m->size(); ++i) (*m)(i) = scale * uniform(rng);
  };
  Records r;
  r.projection_matrix.id = Id(1);
  fill(&r.projection_matrix.projection_matrix, dimensions, 512, 0.1f);
  r.quantizer.id = Id(2);
  // Each record names the one it was built on, product quantizer to quantizer to matrix, so an id
  // changed in one place must be changed in the record that refers to it.
  r.quantizer.projection_matrix_id = Id(1);
  r.quantizer.num_descriptor_dimensions = dimensions;
  fill(&r.quantizer.words_first_half, dimensions / 2, words, 1.0f);
  fill(&r.quantizer.words_second_half, dimensions / 2, words, 1.0f);
  loop_closure::ProductQuantizerData& pq = r.product_quantizer;
  pq.id = Id(3);
  pq.inverted_multi_index_quantizer_id = Id(2);
  pq.number_of_components = dimensions / 2;
  pq.number_of_centers = 16;
  pq.number_of_dimensions_per_component = 1;
  for (Eigen::MatrixXf* centres : {&pq.quantizer_centers_first_half,
                                   &pq.quantizer_centers_second_half}) {
    // One row, with 16 centres for each component of each word: 16 dimensions and 10 words give 16
    // * 8 * 10 = 1280 columns per half.
    fill(centres, 1, 16 * (dimensions / 2) * words, 0.5f);
    for (Eigen::Index c = 0; c < centres->cols(); c += 16) {
      // Sorts each run of 16 by itself. With a single row, consecutive columns are adjacent
      // floats, so data() + c is the first centre of the run.
      std::sort(centres->data() + c, centres->data() + c + 16);
    }
  }
  return r;
}

// Points around the quantizer's cells, so that cells hold several points each.
inline Eigen::MatrixXf ClusteredPoints(const loop_closure::QuantizerData& quantizer, int count,
                                       uint32_t seed, float spread = 0.15f) {
  // A seed repeats the same points with the same standard library only, because the standard fixes
  // the engine's output but not that of the distributions. Expected values are better computed
  // than written down.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  const int half = static_cast<int>(quantizer.words_first_half.rows());
  Eigen::MatrixXf points(2 * half, count);
  for (int i = 0; i < count; ++i) {
    // The two halves pick their words independently, so a point can fall near any pairing of first
    // and second words. Both word tables need at least one column for the modulo.
    const int w1 = static_cast<int>(rng() % quantizer.words_first_half.cols());
    const int w2 = static_cast<int>(rng() % quantizer.words_second_half.cols());
    for (int j = 0; j < half; ++j) {
      points(j, i) = quantizer.words_first_half(j, w1) + normal(rng);
      points(half + j, i) = quantizer.words_second_half(j, w2) + normal(rng);
    }
  }
  return points;
}

inline Eigen::VectorXf RandomOrientations(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(static_cast<float>(-M_PI),
                                                static_cast<float>(M_PI));
  Eigen::VectorXf orientations(count);
  for (int i = 0; i < count; ++i) orientations(i) = uniform(rng);
  return orientations;
}

// Stays squared, with no root taken, and adds in plain index order, so distances compared with it
// must be squared as well.
inline float SquaredDistance(const float* a, const float* b, int n) {
  float sum = 0.0f;
  for (int r = 0; r < n; ++r) sum += (a[r] - b[r]) * (a[r] - b[r]);
  return sum;
}

// Exact k nearest of each query column, by (distance, index).
inline void BruteForce(const Eigen::MatrixXf& data, const Eigen::MatrixXf& queries, int k,
                       Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) {
  // Presets every slot, which matters when k exceeds the number of points: with k = 10 and 4
  // points, rows 4 to 9 keep -1 and infinity.
  indices->setConstant(k, queries.cols(), -1);
  distances->setConstant(k, queries.cols(), kInf);
  std::vector<std::pair<float, int>> all(data.cols());
  for (Eigen::Index q = 0; q < queries.cols(); ++q) {
    for (Eigen::Index i = 0; i < data.cols(); ++i) {
      all[i] = {SquaredDistance(queries.col(q).data(), data.col(i).data(),
                                static_cast<int>(data.rows())),
                static_cast<int>(i)};
    }
    const int n = std::min<int>(k, static_cast<int>(all.size()));
    // Pairs compare by distance first and index second, so of two equally distant points the lower
    // index comes first. The reordering is harmless because the next query overwrites every entry.
    std::partial_sort(all.begin(), all.begin() + n, all.end());
    for (int r = 0; r < n; ++r) {
      (*indices)(r, q) = all[r].second;
      (*distances)(r, q) = all[r].first;
    }
  }
}

// The orientation-bin cosine written out from its definition: bins of 2 pi / 256 from -pi.
inline float BinCentreCosine(int a, int b) {
  // The half step puts the angle in the middle of the bin: bin 128 has its centre at about 0.0123
  // rad. The sum of products equals the cosine of the angle difference, and the clamp removes
  // rounding beyond 1 or -1.
  const float step = static_cast<float>(2.0 * M_PI / 256);
  const float ta = static_cast<float>((a + 0.5) * static_cast<double>(step) - M_PI);
  const float tb = static_cast<float>((b + 0.5) * static_cast<double>(step) - M_PI);
  return std::max(-1.0f, std::min(1.0f, std::cos(ta) * std::cos(tb) + std::sin(ta) * std::sin(tb)));
}
inline float ByteCentreCosine(int a, int b) {
  // These are the same centres as in BinCentreCosine, since -3.1293209 is -pi plus half a step,
  // but computed wholly in single precision. The two functions can therefore differ in the last
  // bits.
  const float ta = static_cast<float>(a) * 0.024543693f - 3.1293209f;
  const float tb = static_cast<float>(b) * 0.024543693f - 3.1293209f;
  return std::max(-1.0f, std::min(1.0f, std::cos(ta) * std::cos(tb) + std::sin(ta) * std::sin(tb)));
}
inline int Bin(float angle) {
  // Truncation goes towards zero, so an angle a rounding error below -pi still lands in bin 0. The
  // float factor is slightly under 256 / (2 pi), which puts angle 0 at about 127.999995 and hence
  // in bin 127, not 128.
  const double t = std::trunc((static_cast<double>(angle) + 3.141592653589793) *
                              static_cast<double>(40.743664f));
  // The mask wraps angles outside one turn back into 0 to 255; a truncated value of -1 becomes
  // 255.
  return static_cast<int>(static_cast<int64_t>(t) & 0xff);
}

// The bounded result list with its rule written plainly: while not full, take; when full, the
// largest (distance, id) entry is replaced unless it is strictly nearer than the offer.
class ReferenceResults {
 public:
  // k must be at least 1, because a full list is searched for its largest entry.
  explicit ReferenceResults(int k) : k_(k) {}
  void Offer(float d, int id) {
    if (static_cast<int>(entries_.size()) < k_) {
      entries_.emplace_back(d, id);
      return;
    }
    auto largest = std::max_element(entries_.begin(), entries_.end());
    // An equal distance still replaces. With k = 2 and entries (1, 5) and (3, 7), an offer of (3,
    // 9) evicts (3, 7) although its id is larger, so ties depend on the order of the offers.
    if (largest->first < d) return;
    *largest = {d, id};
  }
  std::vector<std::pair<float, int>> Sorted() const {
    std::vector<std::pair<float, int>> sorted = entries_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  int k_;
  std::vector<std::pair<float, int>> entries_;
};

// One stored item as the reference sees it.
struct ReferenceItem {
  // The scan itself reads only id and word; the remaining fields serve the caller's distance and
  // passes functions, so a test fills just those that its engine needs.
  int id;
  int word;
  Eigen::VectorXf column;  // float engine
  std::vector<uint8_t> codes;  // product-quantised engine
  float orientation;
  uint8_t orientation_byte;
};

// Scans the cells of `closest` in order over `items` (in id order within a cell); `distance`
// scores an item, `passes` is the orientation test.
template <typename Distance, typename Passes>
std::vector<std::pair<float, int>> ReferenceScan(const std::vector<CloseMultiWord>& closest,
                                                 const std::vector<ReferenceItem>& items, int k,
                                                 Distance distance, Passes passes) {
  // The limit is fixed before any item is scored, from the distances of all listed cells. An empty
  // list gives an empty result.
  float sum = 0.0f;
  for (const CloseMultiWord& w : closest) sum += w.distance;
  const float count = static_cast<float>(closest.size());
  ReferenceResults results(k);
  for (const CloseMultiWord& w : closest) {
    for (const ReferenceItem& item : items) {
      if (item.word != w.word_index || !passes(item)) continue;
      const float d = distance(item);
      // Compares with the mean cell distance without dividing. Cell distances 1, 2 and 3 give sum
      // 6 and count 3, so d = 2 is offered (6 <= 6) and d = 2.5 is not (7.5 > 6).
      if (count * d <= sum) results.Offer(d, item.id);
    }
  }
  return results.Sorted();
}

}  // namespace testing_util
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_INDEX_TEST_UTIL_H_
