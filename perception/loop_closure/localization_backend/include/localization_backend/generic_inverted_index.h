#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_GENERIC_INVERTED_INDEX_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_GENERIC_INVERTED_INDEX_H_

// The inverted multi-indexes proper: a multi-index quantizer picks each descriptor's cell, the
// posting-list processor stores it and scans the cells closest to a query.
//
//   InvertedMultiIndex<16>: exact float columns, distances computed on the stored column.
//   InvertedMultiProductQuantizationIndex<16, unsigned char, 16, 16, unsigned char>: residual
//     codes and orientation bytes; distances are product-quantised.
//
// Searches fill the outputs with -1 / +infinity first, then write up to k rows per query.
// Adds start a new block each (ids jump to the next multiple of the block size). No locks:
// searches may run together; adds and Clear must not overlap anything.

#include <vector>

#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/pq_descriptor_residual_plp.h"

namespace localization {
namespace inverted_index {

template <int N, typename Processor>
class InvertedIndexBase {
 public:
  static constexpr int kDescriptorDim = N;

  void GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                            const Eigen::VectorXf& query_orientations, int num_neighbors,
                            Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const;
  // An empty subset logs a warning and leaves -1 / +infinity.
  void GetNNearestNeighborsInSubset(const Eigen::MatrixXf& query_features,
                                    const Eigen::VectorXf& query_orientations, int num_neighbors,
                                    const std::vector<int>& subset, Eigen::MatrixXi* indices,
                                    Eigen::MatrixXf* distances) const;
  float GetDistance(const Eigen::VectorXf& query_feature, int db_item_index) const;
  void Clear() { processor_.Clear(); }
  size_t SizeInBytes() const;

 protected:
  // The processor is built from `processor_arguments`.
  template <typename... ProcessorArguments>
  InvertedIndexBase(const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
                    const loop_closure::LoopDetectorOptionsMatchingEngine& options,
                    const ProcessorArguments&... processor_arguments)
      : quantizer_(words_1, words_2), processor_(processor_arguments...), options_(options) {
    processor_.Configure(static_cast<int>(words_1.cols() * words_2.cols()));
  }
  // One closest multi-word per column (checked to be exactly one).
  std::vector<CloseMultiWord> ClosestWords(const Eigen::MatrixXf& descriptors) const;
  WordIndices WordIndicesOf(const std::vector<CloseMultiWord>& closest_words) const;

  MultiIndexQuantizer<N> quantizer_;
  Processor processor_;
  const loop_closure::LoopDetectorOptionsMatchingEngine options_;
};

template <int N>
class InvertedMultiIndex : public InvertedIndexBase<N, ProjectedDescriptorPLP<N>> {
 public:
  InvertedMultiIndex(const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
                     const loop_closure::LoopDetectorOptionsMatchingEngine& options);
  // Moves both objects in, leaving them empty.
  int AddDescriptors(Eigen::MatrixXf* descriptors, Eigen::VectorXf* orientations);
  // Reads both objects at every later search, until Clear or destruction.
  int WrapDescriptors(const Eigen::MatrixXf& descriptors, const Eigen::VectorXf& orientations);
};

template <int N, typename DescriptorType, int NumComponents, int NumCenters,
          typename OrientationType>
class InvertedMultiProductQuantizationIndex
    : public InvertedIndexBase<N, PQDescriptorResidualPLPMultiIndex<DescriptorType, N,
                                                                    NumComponents, NumCenters,
                                                                    OrientationType>> {
 public:
  using Processor =
      PQDescriptorResidualPLPMultiIndex<DescriptorType, N, NumComponents, NumCenters,
                                        OrientationType>;
  InvertedMultiProductQuantizationIndex(
      const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
      const Eigen::MatrixXf& quantizer_centers_1, const Eigen::MatrixXf& quantizer_centers_2,
      const loop_closure::LoopDetectorOptionsMatchingEngine& options);
  // Stores codes and orientation bytes of its own.
  int AddDescriptors(const Eigen::MatrixXf& descriptors, const Eigen::VectorXf& orientations);
  void QuantizeDescriptors(const Eigen::MatrixXf& descriptors, ByteMatrix* quantized_residuals,
                           std::vector<CloseMultiWord>* closest_words) const;
  // Reads the caller's three containers until Clear or destruction.
  int AddQuantizedDescriptors(const WordIndices& word_indices, const ByteMatrix& codes,
                              const OrientationBytes& orientation_bytes);
};

extern template class InvertedIndexBase<10, ProjectedDescriptorPLP<10>>;
extern template class InvertedIndexBase<16, ProjectedDescriptorPLP<16>>;
extern template class InvertedIndexBase<
    10, PQDescriptorResidualPLPMultiIndex<unsigned char, 10, 10, 16, unsigned char>>;
extern template class InvertedIndexBase<
    16, PQDescriptorResidualPLPMultiIndex<unsigned char, 16, 16, 16, unsigned char>>;
extern template class InvertedMultiIndex<10>;
extern template class InvertedMultiIndex<16>;
extern template class InvertedMultiProductQuantizationIndex<10, unsigned char, 10, 16,
                                                            unsigned char>;
extern template class InvertedMultiProductQuantizationIndex<16, unsigned char, 16, 16,
                                                            unsigned char>;

}  // namespace inverted_index
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_GENERIC_INVERTED_INDEX_H_
