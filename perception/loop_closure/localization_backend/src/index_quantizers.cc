#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/logging/logging.h"

namespace localization {
namespace {

// The codebook, after its shape has been checked (the trees need at least one dimension).
const Eigen::MatrixXf& Checked(const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
                               int kDimSubVectors, int which) {
  CHECK(words_1.rows() == kDimSubVectors);
  CHECK(words_1.cols() > 0);
  CHECK(words_2.rows() == kDimSubVectors);
  CHECK(words_2.cols() > 0);
  return which == 1 ? words_1 : words_2;
}

struct Candidate {
  float distance;
  int order;  // enumeration position: an earlier candidate wins a tie
  int word_index;
};

bool Before(const Candidate& a, const Candidate& b) {
  return a.distance != b.distance ? a.distance < b.distance : a.order < b.order;
}

}  // namespace

template <int N>
MultiIndexQuantizer<N>::MultiIndexQuantizer(const Eigen::MatrixXf& words_1,
                                            const Eigen::MatrixXf& words_2)
    : words_1_(Checked(words_1, words_2, kDimSubVectors, 1)),
      words_2_(Checked(words_1, words_2, kDimSubVectors, 2)),
      tree_1_(words_1_),
      tree_2_(words_2_) {}

template <int N>
void MultiIndexQuantizer<N>::GetClosestWords(
    const Eigen::MatrixXf& query_features, int num_closest_words,
    std::vector<std::vector<CloseMultiWord>>* closest_words_vector, double epsilon) const {
  CHECK_NOTNULL(closest_words_vector);
  CHECK(num_closest_words > 0);
  CHECK(query_features.rows() == kDescriptorDim);
  const int k = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(2 * num_closest_words))));
  const int num_words_1 = static_cast<int>(words_1_.cols());
  const int num_words_2 = static_cast<int>(words_2_.cols());
  const float eps = static_cast<float>(epsilon);
  const float kNoRadius = std::numeric_limits<float>::infinity();

  int num_neighbors = std::min(k, num_words_1);
  CHECK(num_neighbors > 0);
  const int k1 = num_neighbors;
  Eigen::MatrixXi indices_1, indices_2;
  Eigen::MatrixXf distances_1, distances_2;
  tree_1_.Knn(query_features.topRows(kDimSubVectors), k1, eps, kNoRadius, &indices_1,
              &distances_1);

  num_neighbors = std::min(k, num_words_2);
  CHECK(num_neighbors > 0);
  const int k2 = num_neighbors;
  tree_2_.Knn(query_features.bottomRows(kDimSubVectors), k2, eps, kNoRadius, &indices_2,
              &distances_2);

  const int c = std::min(k1 * k2, num_closest_words);
  const int num_queries = static_cast<int>(query_features.cols());
  closest_words_vector->resize(num_queries);
  // Rank pair (j, l) is enumerated in row j at column l; row j holds ranks_2[j] pairs.
  const int num_rows = std::min(c, k1);
  std::vector<int> ranks_2(static_cast<size_t>(num_rows));
  int num_candidates = 0;
  for (int j = 0; j < num_rows; ++j) {
    ranks_2[j] = std::min(c / (j + 1), k2);
    num_candidates += ranks_2[j];
  }
  std::vector<int> heads(static_cast<size_t>(num_rows));
  std::vector<uint64_t> fronts(static_cast<size_t>(num_rows));
  std::vector<Candidate> heap;
  heap.reserve(static_cast<size_t>(k1) * k2);
  for (int q = 0; q < num_queries; ++q) {
    std::vector<CloseMultiWord>& list = (*closest_words_vector)[q];
    list.resize(c);
    const float* d_1 = &distances_1(0, q);
    const float* d_2 = &distances_2(0, q);
    bool finite = true;
    for (int j = 0; j < k1; ++j) finite &= !std::isnan(d_1[j]);
    for (int l = 0; l < k2; ++l) finite &= !std::isnan(d_2[l]);
    if (finite && num_candidates >= c) {
      // Both halves' distances come sorted, so every row ascends along l and the rows' first
      // pairs ascend along j: the c nearest are a merge of the rows, taken front by front. At
      // equal distance the earlier row's front was enumerated first, and within a row the
      // earlier column, so this is the order the selection below gives.
      // Each row's front is kept as a key that orders by distance, then row: the distances are
      // sums of squares, never negative nor -0, so their bits order as they do. The nearest is
      // then the least key, found without a branch (which row it is changes unpredictably);
      // a row run out holds the largest key.
      std::fill(heads.begin(), heads.end(), 0);
      const auto key = [](float distance, int row) {
        uint32_t bits;
        std::memcpy(&bits, &distance, sizeof(bits));
        return static_cast<uint64_t>(bits) << 32 | static_cast<uint32_t>(row);
      };
      for (int j = 0; j < num_rows; ++j) fronts[j] = key(d_1[j] + d_2[0], j);
      for (int i = 0; i < c; ++i) {
        uint64_t least = fronts[0];
        for (int j = 1; j < num_rows; ++j) least = std::min(least, fronts[j]);
        const int best_row = static_cast<int>(least & 0xffffffffu);
        const int l = heads[best_row]++;
        uint32_t bits = static_cast<uint32_t>(least >> 32);
        float best;
        std::memcpy(&best, &bits, sizeof(best));
        fronts[best_row] = l + 1 < ranks_2[best_row]
                               ? key(d_1[best_row] + d_2[l + 1], best_row)
                               : std::numeric_limits<uint64_t>::max();
        list[i] = CloseMultiWord(num_words_2, indices_1(best_row, q) * num_words_2 + indices_2(l, q),
                                 best);
      }
      continue;
    }
    heap.clear();
    int order = 0;
    for (int j = 0; j < num_rows; ++j) {
      for (int l = 0; l < ranks_2[j]; ++l, ++order) {
        const Candidate candidate{d_1[j] + d_2[l], order,
                                  indices_1(j, q) * num_words_2 + indices_2(l, q)};
        if (static_cast<int>(heap.size()) < c) {
          heap.push_back(candidate);
          std::push_heap(heap.begin(), heap.end(), Before);
        } else if (candidate.distance < heap.front().distance) {
          std::pop_heap(heap.begin(), heap.end(), Before);
          heap.back() = candidate;
          std::push_heap(heap.begin(), heap.end(), Before);
        }
      }
    }
    std::sort(heap.begin(), heap.end(), Before);
    // Never more words than were enumerated.
    list.resize(heap.size());
    for (size_t i = 0; i < heap.size(); ++i) {
      list[i] = CloseMultiWord(num_words_2, heap[i].word_index, heap[i].distance);
    }
  }
}

template <int N>
void MultiIndexQuantizer<N>::GetClosestWordsForWordIndices(
    const std::vector<int>& word_indices, std::vector<CloseMultiWord>* closest_words) const {
  CHECK_NOTNULL(closest_words);
  closest_words->reserve(closest_words->size() + word_indices.size());
  const int num_words_2 = static_cast<int>(words_2_.cols());
  for (int index : word_indices) closest_words->emplace_back(num_words_2, index, 0.0f);
}

template <int N>
int64_t MultiIndexQuantizer<N>::NumWords() const {
  return static_cast<int64_t>(words_1_.cols()) * words_2_.cols();
}

template <int N>
int64_t MultiIndexQuantizer<N>::SizeInBytes() const {
  return 4 * (static_cast<int64_t>(kDimSubVectors) * words_1_.cols() +
              static_cast<int64_t>(kDimSubVectors) * words_2_.cols());
}

template class MultiIndexQuantizer<10>;
template class MultiIndexQuantizer<16>;

}  // namespace localization
