#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INVERTED_MULTI_INDEX_INTERFACE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INVERTED_MULTI_INDEX_INTERFACE_H_

// The two inverted multi-index kinds behind the descriptor index interface:
//   InvertedMultiIndexInterface<N> (engine "inverted_multi_index"): exact float columns;
//     AddDescriptors takes the caller's objects over, WrapDescriptors reads them until Clear.
//   InvertedMultiProductQuantizationIndexInterface<N> (engine "inverted_multi_index_pq"): codes;
//     also accepts already compressed descriptors, which it reads from the caller's memory.
// Both are built from encoder records that must belong together (checked by id) and exist for
// N = 10 and N = 16. Neither locks: callers serialise adds and Clear against everything else.

#include <memory>
#include <utility>
#include <vector>

#include "perception/loop_closure/localization_backend/include/localization_backend/generic_inverted_index.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"

namespace localization {

// What both kinds share: the quantizer record, the index and the searches.
template <int N, typename Index>
class InvertedMultiIndexInterfaceBase : public IndexInterface {
 public:
  static constexpr int kDescriptorDim = N;

  void Clear() override;
  float GetDistance(const Eigen::VectorXf& query_feature, int db_item_index) override;
  // Outputs must be k x Q.
  void GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                            const Eigen::VectorXf& query_orientations, int num_neighbors,
                            Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) override;
  void GetNNearestNeighborsInSubset(const Eigen::MatrixXf& query_features,
                                    const Eigen::VectorXf& query_orientations, int num_neighbors,
                                    const std::vector<int>& subset, Eigen::MatrixXi* indices,
                                    Eigen::MatrixXf* distances) override;
  size_t SizeInBytes() const override;

 protected:
  // Checks that the quantizer belongs to the projection matrix and that N is even.
  InvertedMultiIndexInterfaceBase(const loop_closure::LoopDetectorInitOptions& options,
                                  const loop_closure::ProjectionMatrixData& projection_matrix,
                                  const loop_closure::QuantizerData& quantizer);

  std::shared_ptr<Index> index_;
  const loop_closure::QuantizerData quantizer_;
};

template <int N>
class InvertedMultiIndexInterface
    : public InvertedMultiIndexInterfaceBase<N, inverted_index::InvertedMultiIndex<N>> {
 public:
  using Index = inverted_index::InvertedMultiIndex<N>;

  InvertedMultiIndexInterface(const loop_closure::LoopDetectorInitOptions& options,
                              const loop_closure::ProjectionMatrixData& projection_matrix,
                              const loop_closure::QuantizerData& quantizer);

  int AddDescriptors(Eigen::MatrixXf& descriptors, Eigen::VectorXf& orientations) override;
  int WrapDescriptors(const Eigen::MatrixXf& descriptors,
                      const Eigen::VectorXf& orientations) override;
};

template <int N>
using ProductQuantizationIndex =
    inverted_index::InvertedMultiProductQuantizationIndex<N, unsigned char, N, 16, unsigned char>;

template <int N>
class InvertedMultiProductQuantizationIndexInterface
    : public InvertedMultiIndexInterfaceBase<N, ProductQuantizationIndex<N>> {
 public:
  static constexpr int kDescriptorDim = N;
  static constexpr int kNumSubSpaceComponents = N / 2;
  static constexpr int kNumCenters = 16;
  static constexpr int kNumDimPerComp = 1;
  using Index = ProductQuantizationIndex<N>;
  // (multi-word per column, N x M residual codes), as compressed maps carry them.
  using QuantizedDescriptors = std::pair<std::vector<int32_t>, inverted_index::ByteMatrix>;

  InvertedMultiProductQuantizationIndexInterface(
      const loop_closure::LoopDetectorInitOptions& options,
      const loop_closure::ProjectionMatrixData& projection_matrix,
      const loop_closure::QuantizerData& quantizer,
      const loop_closure::ProductQuantizerData& product_quantizer);

  int AddDescriptors(Eigen::MatrixXf& descriptors, Eigen::VectorXf& orientations) override;
  // Stores codes of its own, exactly as AddDescriptors; keeps no reference.
  int WrapDescriptors(const Eigen::MatrixXf& descriptors,
                      const Eigen::VectorXf& orientations) override;
  size_t SizeInBytes() const override;
  // Nothing is copied: the three containers must outlive the index's use of them (Clear or
  // destruction).
  virtual int AddQuantizedDescriptors(const QuantizedDescriptors& quantized_descriptors,
                                      const std::vector<uint8_t>& orientation_bytes);
  // The compressed form AddQuantizedDescriptors accepts; adds nothing.
  virtual void QuantizeDescriptors(const Eigen::MatrixXf& descriptors,
                                   inverted_index::ByteMatrix* quantized_residuals,
                                   std::vector<int32_t>* word_indices) const;

 private:
  const loop_closure::ProductQuantizerData product_quantizer_;
};

extern template class InvertedMultiIndexInterfaceBase<10, inverted_index::InvertedMultiIndex<10>>;
extern template class InvertedMultiIndexInterfaceBase<16, inverted_index::InvertedMultiIndex<16>>;
extern template class InvertedMultiIndexInterfaceBase<10, ProductQuantizationIndex<10>>;
extern template class InvertedMultiIndexInterfaceBase<16, ProductQuantizationIndex<16>>;
extern template class InvertedMultiIndexInterface<10>;
extern template class InvertedMultiIndexInterface<16>;
extern template class InvertedMultiProductQuantizationIndexInterface<10>;
extern template class InvertedMultiProductQuantizationIndexInterface<16>;

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INVERTED_MULTI_INDEX_INTERFACE_H_
