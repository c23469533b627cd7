/*
 * Implements nearest-neighbor search over descriptors grouped by visual word, once with plain
 * descriptors and once with product-quantized codes. The shared base asks the quantizer for close
 * words and hands them to a processor, which stores the items and computes distances. Adding files
 * a descriptor under its single closest word, while a query looks at as many words as the options
 * ask for. The two derived classes differ in what they prepare before items reach the processor.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/generic_inverted_index.h"

#include <limits>

#include "base/logging/logging.h"

namespace localization {
namespace inverted_index {

// Returns one word per column, in column order. A wrong row count or an empty matrix ends the
// process, so the adding methods that come through here need at least one descriptor.
template <int N, typename P>
std::vector<CloseMultiWord> InvertedIndexBase<N, P>::ClosestWords(
    const Eigen::MatrixXf& descriptors) const {
  CHECK(descriptors.rows() == kDescriptorDim);
  const Eigen::Index num_descriptors = descriptors.cols();
  CHECK(num_descriptors > 0);
  std::vector<std::vector<CloseMultiWord>> closest_words_vector;
  // The 1 asks for a single word per descriptor, which the size check in the loop relies on.
  // Queries pass the same epsilon from the options.
  quantizer_.GetClosestWords(descriptors, 1, &closest_words_vector, options_.knn_search_epsilon());
  CHECK(static_cast<int>(closest_words_vector.size()) == descriptors.cols());
  std::vector<CloseMultiWord> closest;
  closest.reserve(closest_words_vector.size());
  for (const std::vector<CloseMultiWord>& cw : closest_words_vector) {
    CHECK(cw.size() == 1u);
    closest.push_back(cw[0]);
  }
  return closest;
}

// Keeps the word index of each entry and its order, so element i still belongs to column i of the
// descriptors.
template <int N, typename P>
WordIndices InvertedIndexBase<N, P>::WordIndicesOf(
    const std::vector<CloseMultiWord>& closest_words) const {
  WordIndices word_indices(closest_words.size());
  for (size_t i = 0; i < closest_words.size(); ++i) word_indices[i] = closest_words[i].word_index;
  return word_indices;
}

template <int N, typename P>
void InvertedIndexBase<N, P>::GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                                                   const Eigen::VectorXf& query_orientations,
                                                   int num_neighbors, Eigen::MatrixXi* indices,
                                                   Eigen::MatrixXf* distances) const {
  CHECK(indices != nullptr);
  CHECK(distances != nullptr);
  // setConstant fills the matrices at their present size, so the caller has to size them
  // beforehand. Cells the processor does not write keep -1 and infinity, which marks them as
  // having no neighbor.
  indices->setConstant(-1);
  distances->setConstant(std::numeric_limits<float>::infinity());
  std::vector<std::vector<CloseMultiWord>> closest_words_vector;
  // Looking at several words lets a query find neighbors that lie just across a word boundary; a
  // larger number means more candidates to compare.
  quantizer_.GetClosestWords(query_features, options_.num_closest_words_for_nn_search(),
                             &closest_words_vector, options_.knn_search_epsilon());
  processor_.ProcessQueries(query_features, query_orientations, num_neighbors,
                            closest_words_vector, indices, distances);
}

// Works like the full search, except that the processor also receives the subset to search in.
template <int N, typename P>
void InvertedIndexBase<N, P>::GetNNearestNeighborsInSubset(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_orientations,
    int num_neighbors, const std::vector<int>& subset, Eigen::MatrixXi* indices,
    Eigen::MatrixXf* distances) const {
  CHECK(indices != nullptr);
  CHECK(distances != nullptr);
  // Filled before the test for an empty subset, so the early return still hands back matrices that
  // say no neighbor was found.
  indices->setConstant(-1);
  distances->setConstant(std::numeric_limits<float>::infinity());
  if (subset.empty()) {
    LOG(WARNING) << "Provided empty input view for subset query.";
    return;
  }
  std::vector<std::vector<CloseMultiWord>> closest_words_vector;
  quantizer_.GetClosestWords(query_features, options_.num_closest_words_for_nn_search(),
                             &closest_words_vector, options_.knn_search_epsilon());
  processor_.ProcessQueriesInSubset(query_features, query_orientations, num_neighbors, subset,
                                    closest_words_vector, indices, distances);
}

template <int N, typename P>
float InvertedIndexBase<N, P>::GetDistance(const Eigen::VectorXf& query_feature,
                                           int db_item_index) const {
  // Only negative indices are caught at this point; the index is otherwise passed on to the
  // processor as it is.
  CHECK(db_item_index >= 0);
  return processor_.ComputeDistance(query_feature, db_item_index);
}

template <int N, typename P>
size_t InvertedIndexBase<N, P>::SizeInBytes() const {
  return processor_.SizeInBytes() + static_cast<size_t>(quantizer_.SizeInBytes());
}

// The options appear twice because the base takes the words and the first options, and the
// remaining argument is for its processor.
template <int N>
InvertedMultiIndex<N>::InvertedMultiIndex(
    const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
    const loop_closure::LoopDetectorOptionsMatchingEngine& options)
    : InvertedIndexBase<N, ProjectedDescriptorPLP<N>>(words_1, words_2, options, options) {}

template <int N>
int InvertedMultiIndex<N>::AddDescriptors(Eigen::MatrixXf* descriptors,
                                          Eigen::VectorXf* orientations) {
  // The words have to be found first, because AddItems receives the descriptors by pointer and may
  // take over their contents.
  WordIndices word_indices = this->WordIndicesOf(this->ClosestWords(*descriptors));
  return this->processor_.AddItems(&word_indices, descriptors, orientations);
}

// Same assignment to words as in AddDescriptors, but the caller's matrices are passed on by const
// reference and no copy is made here. Only the word indices are created in this method.
template <int N>
int InvertedMultiIndex<N>::WrapDescriptors(const Eigen::MatrixXf& descriptors,
                                           const Eigen::VectorXf& orientations) {
  WordIndices word_indices = this->WordIndicesOf(this->ClosestWords(descriptors));
  return this->processor_.AddWrappedItems(&word_indices, descriptors, orientations);
}

// Shorthand for the long template headers of the next class; both macros are undefined again after
// its last method.
#define PQ_INDEX_TEMPLATE template <int N, typename D, int C, int K, typename O>
#define PQ_INDEX InvertedMultiProductQuantizationIndex<N, D, C, K, O>

// The words are passed a second time, together with the quantizer centers, because this processor
// needs them for encoding as well as for finding the closest word.
PQ_INDEX_TEMPLATE
PQ_INDEX::InvertedMultiProductQuantizationIndex(
    const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
    const Eigen::MatrixXf& quantizer_centers_1, const Eigen::MatrixXf& quantizer_centers_2,
    const loop_closure::LoopDetectorOptionsMatchingEngine& options)
    : InvertedIndexBase<N, Processor>(words_1, words_2, options, words_1, words_2,
                                      quantizer_centers_1, quantizer_centers_2, options) {}

PQ_INDEX_TEMPLATE
int PQ_INDEX::AddDescriptors(const Eigen::MatrixXf& descriptors,
                             const Eigen::VectorXf& orientations) {
  // Found once and used twice, for the codes and for the word indices. The two must agree, since a
  // code is made relative to its word and would be misread under another one.
  const std::vector<CloseMultiWord> closest_words = this->ClosestWords(descriptors);
  ByteMatrix codes;
  this->processor_.PreprocessDescriptors(descriptors, closest_words, &codes);
  // QuantizeOrientations works on a std::vector, so the Eigen data is copied over through its
  // pointer range.
  OrientationBytes orientation_bytes = QuantizeOrientations(
      std::vector<float>(orientations.data(), orientations.data() + orientations.size()));
  WordIndices word_indices = this->WordIndicesOf(closest_words);
  return this->processor_.AddItems(&word_indices, &codes, &orientation_bytes);
}

// Does the encoding part of AddDescriptors without storing anything, so it leaves the index
// unchanged. The results can be kept and stored later through AddQuantizedDescriptors, once the
// words are reduced to their indices.
PQ_INDEX_TEMPLATE
void PQ_INDEX::QuantizeDescriptors(const Eigen::MatrixXf& descriptors,
                                   ByteMatrix* quantized_residuals,
                                   std::vector<CloseMultiWord>* closest_words) const {
  CHECK(quantized_residuals != nullptr);
  CHECK(closest_words != nullptr);
  *closest_words = this->ClosestWords(descriptors);
  // Reads the words assigned just above, so the order of the two statements matters.
  this->processor_.PreprocessDescriptors(descriptors, *closest_words, quantized_residuals);
}

// Runs no quantizer, so entry i of the word indices and of the orientations must belong to column
// i of the codes, and the codes must have been made with the same words and centers as this index.
PQ_INDEX_TEMPLATE
int PQ_INDEX::AddQuantizedDescriptors(const WordIndices& word_indices, const ByteMatrix& codes,
                                      const OrientationBytes& orientation_bytes) {
  return this->processor_.AddBorrowedItems(word_indices, codes, orientation_bytes);
}

#undef PQ_INDEX_TEMPLATE
#undef PQ_INDEX

// The definitions are in this source file, so users can link just the combinations listed here,
// with 10 and 16 dimensions. A further size needs a line for the base with its processor and one
// for the derived class, in both variants.
template class InvertedIndexBase<10, ProjectedDescriptorPLP<10>>;
template class InvertedIndexBase<16, ProjectedDescriptorPLP<16>>;
template class InvertedIndexBase<
    10, PQDescriptorResidualPLPMultiIndex<unsigned char, 10, 10, 16, unsigned char>>;
template class InvertedIndexBase<
    16, PQDescriptorResidualPLPMultiIndex<unsigned char, 16, 16, 16, unsigned char>>;
template class InvertedMultiIndex<10>;
template class InvertedMultiIndex<16>;
template class InvertedMultiProductQuantizationIndex<10, unsigned char, 10, 16, unsigned char>;
template class InvertedMultiProductQuantizationIndex<16, unsigned char, 16, 16, unsigned char>;

}  // namespace inverted_index
}  // namespace localization
