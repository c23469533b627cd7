#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"

#include "base/logging/logging.h"

namespace localization {
namespace {

// Bytes of a quantizer record as the interfaces count it.
size_t QuantizerRecordBytes(const loop_closure::QuantizerData& quantizer) {
  return 40 + 4 * static_cast<size_t>(quantizer.words_first_half.size() +
                                      quantizer.words_second_half.size());
}

void CheckPreallocated(const Eigen::MatrixXf& query_features, int num_neighbors,
                       const Eigen::MatrixXi* indices, const Eigen::MatrixXf* distances) {
  CHECK(indices->rows() == num_neighbors)
      << "The indices parameter must be pre-allocated to hold all results.";
  CHECK(distances->rows() == num_neighbors)
      << "The distances parameter must be pre-allocated to hold all results.";
  CHECK(indices->cols() == query_features.cols())
      << "The indices parameter must be pre-allocated to hold all results.";
  CHECK(distances->cols() == query_features.cols())
      << "The distances parameter must be pre-allocated to hold all results.";
}

}  // namespace

template <int N>
InvertedMultiIndexInterface<N>::InvertedMultiIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer)
    : IndexInterface(options, projection_matrix), quantizer_(quantizer) {
  CHECK_EQ(quantizer_.projection_matrix_id, projection_matrix.id)
      << "This quantizer was learned with a different projection matrix "
      << "than the one provided.";
  CHECK(quantizer_.words_first_half.cols() > 0);
  CHECK(quantizer_.words_second_half.cols() > 0);
  CHECK(options.matching_engine_options.projected_descriptor_dimensions() % 2 == 0);
  index_ = std::make_shared<Index>(quantizer_.words_first_half, quantizer_.words_second_half,
                                   options.matching_engine_options);
}

template <int N>
void InvertedMultiIndexInterface<N>::Clear() {
  index_->Clear();
}

template <int N>
int InvertedMultiIndexInterface<N>::AddDescriptors(Eigen::MatrixXf& descriptors,
                                                   Eigen::VectorXf& orientations) {
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(index_.get());
  return index_->AddDescriptors(&descriptors, &orientations);
}

template <int N>
int InvertedMultiIndexInterface<N>::WrapDescriptors(const Eigen::MatrixXf& descriptors,
                                                    const Eigen::VectorXf& orientations) {
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(index_.get());
  return index_->WrapDescriptors(descriptors, orientations);
}

template <int N>
float InvertedMultiIndexInterface<N>::GetDistance(const Eigen::VectorXf& query_feature,
                                                  int db_item_index) {
  CHECK_NOTNULL(index_.get());
  return index_->GetDistance(query_feature, db_item_index);
}

template <int N>
void InvertedMultiIndexInterface<N>::GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                                                          const Eigen::VectorXf& query_orientations,
                                                          int num_neighbors,
                                                          Eigen::MatrixXi* indices,
                                                          Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CheckPreallocated(query_features, num_neighbors, indices, distances);
  CHECK(kDescriptorDim == query_features.rows());
  CHECK_NOTNULL(index_.get());
  index_->GetNNearestNeighbors(query_features, query_orientations, num_neighbors, indices,
                               distances);
}

template <int N>
void InvertedMultiIndexInterface<N>::GetNNearestNeighborsInSubset(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_orientations,
    int num_neighbors, const std::vector<int>& subset, Eigen::MatrixXi* indices,
    Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CHECK_NOTNULL(index_.get());
  // The scan writes k rows per query column.
  CheckPreallocated(query_features, num_neighbors, indices, distances);
  CHECK(kDescriptorDim == query_features.rows());
  index_->GetNNearestNeighborsInSubset(query_features, query_orientations, num_neighbors, subset,
                                       indices, distances);
}

template <int N>
size_t InvertedMultiIndexInterface<N>::SizeInBytes() const {
  size_t size = IndexInterface::SizeInBytes() + QuantizerRecordBytes(quantizer_);
  if (index_ != nullptr) size += index_->SizeInBytes();
  return size;
}

template <int N>
InvertedMultiProductQuantizationIndexInterface<N>::InvertedMultiProductQuantizationIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer,
    const loop_closure::ProductQuantizerData& product_quantizer)
    : IndexInterface(options, projection_matrix),
      quantizer_(quantizer),
      product_quantizer_(product_quantizer) {
  CHECK_EQ(quantizer_.projection_matrix_id, projection_matrix.id)
      << "This quantizer was learned with a different projection matrix "
      << "than the one provided.";
  CHECK_EQ(product_quantizer_.inverted_multi_index_quantizer_id, quantizer.id)
      << "This product quantizer belongs to a different inverted multi-index than the one "
         "provided.";
  const Eigen::MatrixXf& words_first_half = quantizer_.words_first_half;
  const Eigen::MatrixXf& words_second_half = quantizer_.words_second_half;
  CHECK(words_first_half.cols() > 0);
  CHECK(words_second_half.cols() > 0);
  const int number_of_components = product_quantizer_.number_of_components;
  const int number_of_centers = product_quantizer_.number_of_centers;
  const int number_of_dimensions_per_component =
      product_quantizer_.number_of_dimensions_per_component;
  CHECK(number_of_components == kNumSubSpaceComponents);
  CHECK(number_of_centers == kNumCenters);
  CHECK(number_of_dimensions_per_component == kNumDimPerComp);
  index_ = std::make_shared<Index>(words_first_half, words_second_half,
                                   product_quantizer_.quantizer_centers_first_half,
                                   product_quantizer_.quantizer_centers_second_half,
                                   options.matching_engine_options);
}

template <int N>
void InvertedMultiProductQuantizationIndexInterface<N>::Clear() {
  CHECK_NOTNULL(index_.get());
  index_->Clear();
}

template <int N>
int InvertedMultiProductQuantizationIndexInterface<N>::AddDescriptors(
    Eigen::MatrixXf& descriptors, Eigen::VectorXf& orientations) {
  return WrapDescriptors(descriptors, orientations);
}

template <int N>
int InvertedMultiProductQuantizationIndexInterface<N>::WrapDescriptors(
    const Eigen::MatrixXf& descriptors, const Eigen::VectorXf& orientations) {
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(index_.get());
  return index_->AddDescriptors(descriptors, orientations);
}

template <int N>
float InvertedMultiProductQuantizationIndexInterface<N>::GetDistance(
    const Eigen::VectorXf& query_feature, int db_item_index) {
  CHECK_NOTNULL(index_.get());
  return index_->GetDistance(query_feature, db_item_index);
}

template <int N>
void InvertedMultiProductQuantizationIndexInterface<N>::GetNNearestNeighbors(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_orientations,
    int num_neighbors, Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CHECK(index_.get());
  // The scan writes k rows per query column.
  CheckPreallocated(query_features, num_neighbors, indices, distances);
  CHECK(kDescriptorDim == query_features.rows());
  index_->GetNNearestNeighbors(query_features, query_orientations, num_neighbors, indices,
                               distances);
}

template <int N>
void InvertedMultiProductQuantizationIndexInterface<N>::GetNNearestNeighborsInSubset(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_orientations,
    int num_neighbors, const std::vector<int>& subset, Eigen::MatrixXi* indices,
    Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CHECK_NOTNULL(index_.get());
  CheckPreallocated(query_features, num_neighbors, indices, distances);
  CHECK(kDescriptorDim == query_features.rows());
  index_->GetNNearestNeighborsInSubset(query_features, query_orientations, num_neighbors, subset,
                                       indices, distances);
}

template <int N>
size_t InvertedMultiProductQuantizationIndexInterface<N>::SizeInBytes() const {
  size_t size = IndexInterface::SizeInBytes() + QuantizerRecordBytes(quantizer_) + 48 +
                4 * static_cast<size_t>(product_quantizer_.quantizer_centers_first_half.size() +
                                        product_quantizer_.quantizer_centers_second_half.size());
  if (index_ != nullptr) size += index_->SizeInBytes();
  return size;
}

template <int N>
int InvertedMultiProductQuantizationIndexInterface<N>::AddQuantizedDescriptors(
    const QuantizedDescriptors& quantized_descriptors,
    const std::vector<uint8_t>& orientation_bytes) {
  CHECK_NOTNULL(index_.get());
  CHECK(quantized_descriptors.second.rows() == kDescriptorDim);
  return index_->AddQuantizedDescriptors(quantized_descriptors.first,
                                         quantized_descriptors.second, orientation_bytes);
}

template <int N>
void InvertedMultiProductQuantizationIndexInterface<N>::QuantizeDescriptors(
    const Eigen::MatrixXf& descriptors, inverted_index::ByteMatrix* quantized_residuals,
    std::vector<int32_t>* word_indices) const {
  CHECK_NOTNULL(quantized_residuals);
  CHECK_NOTNULL(word_indices);
  CHECK(descriptors.rows() == kDescriptorDim);
  CHECK_NOTNULL(index_.get());
  std::vector<CloseMultiWord> closest_words;
  index_->QuantizeDescriptors(descriptors, quantized_residuals, &closest_words);
  word_indices->resize(closest_words.size());
  for (size_t i = 0; i < closest_words.size(); ++i) {
    (*word_indices)[i] = closest_words[i].word_index;
  }
}

template class InvertedMultiIndexInterface<10>;
template class InvertedMultiIndexInterface<16>;
template class InvertedMultiProductQuantizationIndexInterface<10>;
template class InvertedMultiProductQuantizationIndexInterface<16>;

}  // namespace localization
