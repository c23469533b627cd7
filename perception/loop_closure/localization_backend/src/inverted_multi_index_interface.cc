/*
 * Adapts two multi-index engines, one comparing stored float columns and one comparing
 * product-quantised codes, to the common IndexInterface. The base class checks that the encoders
 * belong together and forwards searches, distances and clearing to index_, which the derived
 * constructors create once the base has accepted the word tables. The derived classes differ in
 * how descriptors enter: the float engine takes over or borrows the caller's matrix, while the
 * quantised one encodes it or borrows ready codes. Calls that break a precondition end in a fatal
 * CHECK rather than an error value.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"

#include "base/logging/logging.h"

namespace localization {

// The words lie in the space of one projection, so a quantizer learned with another would give
// meaningless cells; the ids are compared to rule that out. index_ stays null here, since the two
// engines take different constructor arguments.
template <int N, typename Index>
InvertedMultiIndexInterfaceBase<N, Index>::InvertedMultiIndexInterfaceBase(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer)
    : IndexInterface(options, projection_matrix), quantizer_(quantizer) {
  CHECK_EQ(quantizer_.projection_matrix_id, projection_matrix.id)
      << "This quantizer was learned with a different projection matrix "
      << "than the one provided.";
  CHECK(quantizer_.words_first_half.cols() > 0);
  CHECK(quantizer_.words_second_half.cols() > 0);
  // A descriptor is split into two halves of equal length, one per word table, so its dimension
  // has to be even.
  CHECK(options.matching_engine_options.projected_descriptor_dimensions() % 2 == 0);
}

// Empties the engine but keeps the object with its word tables, so descriptors can be added again
// at once.
template <int N, typename Index>
void InvertedMultiIndexInterfaceBase<N, Index>::Clear() {
  CHECK_NOTNULL(index_.get());
  index_->Clear();
}

template <int N, typename Index>
float InvertedMultiIndexInterfaceBase<N, Index>::GetDistance(const Eigen::VectorXf& query_feature,
                                                             int db_item_index) {
  CHECK_NOTNULL(index_.get());
  return index_->GetDistance(query_feature, db_item_index);
}

// Writes one column per query and one row per rank; rows without a neighbour get index -1 and an
// infinite distance. The pointers are checked before CheckResultsPreallocated is handed them.
template <int N, typename Index>
void InvertedMultiIndexInterfaceBase<N, Index>::GetNNearestNeighbors(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_orientations,
    int num_neighbors, Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  // The scan writes up to k rows per query column.
  CheckResultsPreallocated(query_features, num_neighbors, indices, distances);
  CHECK(kDescriptorDim == query_features.rows());
  CHECK_NOTNULL(index_.get());
  index_->GetNNearestNeighbors(query_features, query_orientations, num_neighbors, indices,
                               distances);
}

// As the full search, but only items whose ids are in subset can be found. An id that is not
// stored is fatal, while an empty subset logs a warning and leaves no neighbours.
template <int N, typename Index>
void InvertedMultiIndexInterfaceBase<N, Index>::GetNNearestNeighborsInSubset(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_orientations,
    int num_neighbors, const std::vector<int>& subset, Eigen::MatrixXi* indices,
    Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CHECK_NOTNULL(index_.get());
  CheckResultsPreallocated(query_features, num_neighbors, indices, distances);
  CHECK(kDescriptorDim == query_features.rows());
  index_->GetNNearestNeighborsInSubset(query_features, query_orientations, num_neighbors, subset,
                                       indices, distances);
}

// Adds 4 bytes per float of the word tables to the fixed parts: for N = 16 with 10 and 12 words
// that is 4 * (80 + 96) = 704. Unlike the other methods it accepts a null index_.
template <int N, typename Index>
size_t InvertedMultiIndexInterfaceBase<N, Index>::SizeInBytes() const {
  size_t size = IndexInterface::SizeInBytes() + 40 +
                4 * static_cast<size_t>(quantizer_.words_first_half.size() +
                                        quantizer_.words_second_half.size());
  if (index_ != nullptr) size += index_->SizeInBytes();
  return size;
}

// The base constructor has run by now, so the tables passed on are already checked. The this-> is
// needed because the base depends on N and its members are not found by plain name.
template <int N>
InvertedMultiIndexInterface<N>::InvertedMultiIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer)
    : InvertedMultiIndexInterfaceBase<N, Index>(options, projection_matrix, quantizer) {
  this->index_ = std::make_shared<Index>(this->quantizer_.words_first_half,
                                         this->quantizer_.words_second_half,
                                         options.matching_engine_options);
}

// The engine takes the matrices over through the pointers, so the caller's objects come back
// empty. Returns the id of the first column; the others follow in order.
template <int N>
int InvertedMultiIndexInterface<N>::AddDescriptors(Eigen::MatrixXf& descriptors,
                                                   Eigen::VectorXf& orientations) {
  constexpr int kDescriptorDim = N;
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(this->index_.get());
  return this->index_->AddDescriptors(&descriptors, &orientations);
}

// Nothing is taken over: the engine reads the caller's descriptors again at search time, so they
// must stay alive and in place while the index uses them. Later changes to them alter the
// distances.
template <int N>
int InvertedMultiIndexInterface<N>::WrapDescriptors(const Eigen::MatrixXf& descriptors,
                                                    const Eigen::VectorXf& orientations) {
  constexpr int kDescriptorDim = N;
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(this->index_.get());
  return this->index_->WrapDescriptors(descriptors, orientations);
}

// The codes describe residuals from the words of one quantizer, so the centres must have been
// learned for that same quantizer. The component, centre and dimension counts are compile-time
// constants of the class, and a record with other counts is refused before the engine is built.
template <int N>
InvertedMultiProductQuantizationIndexInterface<N>::InvertedMultiProductQuantizationIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer,
    const loop_closure::ProductQuantizerData& product_quantizer)
    : InvertedMultiIndexInterfaceBase<N, Index>(options, projection_matrix, quantizer),
      product_quantizer_(product_quantizer) {
  CHECK_EQ(product_quantizer_.inverted_multi_index_quantizer_id, quantizer.id)
      << "This product quantizer belongs to a different inverted multi-index than the one "
         "provided.";
  const int number_of_components = product_quantizer_.number_of_components;
  const int number_of_centers = product_quantizer_.number_of_centers;
  const int number_of_dimensions_per_component =
      product_quantizer_.number_of_dimensions_per_component;
  CHECK(number_of_components == kNumSubSpaceComponents);
  CHECK(number_of_centers == kNumCenters);
  CHECK(number_of_dimensions_per_component == kNumDimPerComp);
  this->index_ = std::make_shared<Index>(
      this->quantizer_.words_first_half, this->quantizer_.words_second_half,
      product_quantizer_.quantizer_centers_first_half,
      product_quantizer_.quantizer_centers_second_half, options.matching_engine_options);
}

// Only codes are kept, so there is nothing to take over; unlike in the float engine the caller's
// matrices stay filled.
template <int N>
int InvertedMultiProductQuantizationIndexInterface<N>::AddDescriptors(
    Eigen::MatrixXf& descriptors, Eigen::VectorXf& orientations) {
  return WrapDescriptors(descriptors, orientations);
}

// Despite the borrowing in its name, this encodes the descriptors into the engine, which needs no
// floats afterwards.
template <int N>
int InvertedMultiProductQuantizationIndexInterface<N>::WrapDescriptors(
    const Eigen::MatrixXf& descriptors, const Eigen::VectorXf& orientations) {
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(this->index_.get());
  return this->index_->AddDescriptors(descriptors, orientations);
}

// The centre tables usually outweigh the words: each word of a half has 16 centres for each of its
// N / 2 components, so for N = 16 that is 128 floats, or 512 bytes, per word.
template <int N>
size_t InvertedMultiProductQuantizationIndexInterface<N>::SizeInBytes() const {
  return InvertedMultiIndexInterfaceBase<N, Index>::SizeInBytes() + 48 +
         4 * static_cast<size_t>(product_quantizer_.quantizer_centers_first_half.size() +
                                 product_quantizer_.quantizer_centers_second_half.size());
}

// Takes cell numbers in first and codes in second, one column per descriptor. The engine reads the
// caller's code matrix in place, so it must stay alive and unmoved until Clear or the end of the
// index. A cell number outside the quantizer's cells is fatal.
template <int N>
int InvertedMultiProductQuantizationIndexInterface<N>::AddQuantizedDescriptors(
    const QuantizedDescriptors& quantized_descriptors,
    const std::vector<uint8_t>& orientation_bytes) {
  CHECK_NOTNULL(this->index_.get());
  CHECK(quantized_descriptors.second.rows() == kDescriptorDim);
  return this->index_->AddQuantizedDescriptors(quantized_descriptors.first,
                                               quantized_descriptors.second, orientation_bytes);
}

// Encodes without storing anything, in the form AddQuantizedDescriptors accepts. Only the cell
// number of each closest word is passed on; its distance is dropped.
template <int N>
void InvertedMultiProductQuantizationIndexInterface<N>::QuantizeDescriptors(
    const Eigen::MatrixXf& descriptors, inverted_index::ByteMatrix* quantized_residuals,
    std::vector<int32_t>* word_indices) const {
  CHECK_NOTNULL(quantized_residuals);
  CHECK_NOTNULL(word_indices);
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(this->index_.get());
  std::vector<CloseMultiWord> closest_words;
  this->index_->QuantizeDescriptors(descriptors, quantized_residuals, &closest_words);
  word_indices->resize(closest_words.size());
  for (size_t i = 0; i < closest_words.size(); ++i) {
    (*word_indices)[i] = closest_words[i].word_index;
  }
}

// The template bodies are in this source file, so other files can link only the dimensions listed
// here. A new one needs a line for the base with each engine and for both derived classes.
template class InvertedMultiIndexInterfaceBase<10, inverted_index::InvertedMultiIndex<10>>;
template class InvertedMultiIndexInterfaceBase<16, inverted_index::InvertedMultiIndex<16>>;
template class InvertedMultiIndexInterfaceBase<10, ProductQuantizationIndex<10>>;
template class InvertedMultiIndexInterfaceBase<16, ProductQuantizationIndex<16>>;
template class InvertedMultiIndexInterface<10>;
template class InvertedMultiIndexInterface<16>;
template class InvertedMultiProductQuantizationIndexInterface<10>;
template class InvertedMultiProductQuantizationIndexInterface<16>;

}  // namespace localization
