#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"

#include <algorithm>
#include <cmath>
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
  const Eigen::MatrixXf half_1 = query_features.topRows(kDimSubVectors);
  tree_1_.Knn(half_1, k1, eps, kNoRadius, &indices_1, &distances_1);

  num_neighbors = std::min(k, num_words_2);
  CHECK(num_neighbors > 0);
  const int k2 = num_neighbors;
  const Eigen::MatrixXf half_2 = query_features.bottomRows(kDimSubVectors);
  tree_2_.Knn(half_2, k2, eps, kNoRadius, &indices_2, &distances_2);

  const int c = std::min(k1 * k2, num_closest_words);
  const int num_queries = static_cast<int>(query_features.cols());
  closest_words_vector->resize(num_queries);
  std::vector<Candidate> heap;
  heap.reserve(static_cast<size_t>(k1) * k2);
  for (int q = 0; q < num_queries; ++q) {
    heap.clear();
    int order = 0;
    for (int j = 0; j < std::min(c, k1); ++j) {
      const int ranks_2 = std::min(c / (j + 1), k2);
      for (int l = 0; l < ranks_2; ++l, ++order) {
        const Candidate candidate{distances_1(j, q) + distances_2(l, q), order,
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
    std::vector<CloseMultiWord>& list = (*closest_words_vector)[q];
    list.resize(c);
    for (int i = 0; i < c; ++i) {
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
