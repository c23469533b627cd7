#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INDEX_QUANTIZERS_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INDEX_QUANTIZERS_H_

// The quantizer of the inverted multi-indexes: a projected descriptor of N floats (10 or 16) is
// split into two halves, each quantised against its own codebook; a cell ("multi-word") is a pair
// of words (i1, i2), numbered i1 * K2 + i2.
//
//   localization::MultiIndexQuantizer<16> quantizer(record.words_first_half,
//                                                   record.words_second_half);
//   std::vector<std::vector<localization::CloseMultiWord>> closest;
//   quantizer.GetClosestWords(projected, /*num_closest_words=*/30, &closest, /*epsilon=*/2.0);
//
// For n closest words each half is searched for its k = ceil(sqrt(2 n)) nearest words (clipped to
// the codebook); of the rank pairs (j, l) with (j + 1)(l + 1) <= c, c = min(k1 k2, n), the c
// nearest come back in ascending squared distance (an earlier-enumerated pair wins a tie).

#include <cstdint>
#include <limits>
#include <vector>

#include "Eigen/Core"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

namespace localization {

// One entry of a closest-word list.
struct CloseMultiWord {
  CloseMultiWord() = default;
  CloseMultiWord(int32_t num_words_second_half, int32_t word_index, float distance)
      : num_words_second_half(num_words_second_half), word_index(word_index), distance(distance) {}

  int32_t num_words_second_half = -1;  // K2: word_index / K2 = i1, word_index % K2 = i2
  int32_t word_index = -1;
  float distance = std::numeric_limits<float>::max();  // squared, summed over both halves
};

template <typename WordType>
class IndexQuantizer {
 public:
  virtual ~IndexQuantizer() = default;
  // One list per column of `query_features`, nearest first.
  virtual void GetClosestWords(const Eigen::MatrixXf& query_features, int num_closest_words,
                               std::vector<std::vector<WordType>>* closest_words_vector,
                               double epsilon) const = 0;
  // Appends one entry at distance 0 per index, unchecked.
  virtual void GetClosestWordsForWordIndices(const std::vector<int>& word_indices,
                                             std::vector<WordType>* closest_words) const = 0;
  virtual int64_t NumWords() const = 0;
  virtual int64_t SizeInBytes() const = 0;
};

template <int N>
class MultiIndexQuantizer : public IndexQuantizer<CloseMultiWord> {
 public:
  static constexpr int kDescriptorDim = N;
  static constexpr int kDimSubVectors = N / 2;

  // Codebooks: N/2 rows, one word per column, at least one word each.
  MultiIndexQuantizer(const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2);

  void GetClosestWords(const Eigen::MatrixXf& query_features, int num_closest_words,
                       std::vector<std::vector<CloseMultiWord>>* closest_words_vector,
                       double epsilon) const override;
  void GetClosestWordsForWordIndices(const std::vector<int>& word_indices,
                                     std::vector<CloseMultiWord>* closest_words) const override;
  int64_t NumWords() const override;
  // The bytes of the two codebooks.
  int64_t SizeInBytes() const override;

 private:
  Eigen::MatrixXf words_1_;
  Eigen::MatrixXf words_2_;
  KdTreeSearch<float> tree_1_;
  KdTreeSearch<float> tree_2_;
};

extern template class MultiIndexQuantizer<10>;
extern template class MultiIndexQuantizer<16>;

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INDEX_QUANTIZERS_H_
