#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_BACKEND_HELPERS_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_BACKEND_HELPERS_H_

// Helpers of the relocalisation back ends: the descriptor index chosen by the options, and the
// number of neighbours a query asks for.
//
//   std::unique_ptr<localization::IndexInterface> index =
//       localization::CreateIndexInterface(options, provider);
//   const int k = localization::GetNumNeighbors(options.matching_engine_options.num_neighbors(),
//                                               database_size);

#include <memory>

#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"

namespace localization {

// By the exact engine name: "inverted_multi_index", "inverted_multi_index_pq" or "kd_tree"; any
// other name is fatal. Requested ids pick the records, each naming the one it was learned with;
// otherwise the provider's latest records are taken (and the index checks that they belong
// together).
std::unique_ptr<IndexInterface> CreateIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& file_provider);

// For N = 10 or 16, which must equal the quantizer's dimensions.
std::unique_ptr<IndexInterface> CreateInvertedMultiIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer);
// For N = 10 or 16, which must equal 2 x components x dimensions per component.
std::unique_ptr<IndexInterface> CreateInvertedMultiProductQuantizationIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer,
    const loop_closure::ProductQuantizerData& product_quantizer);

// `num_neighbors` unless it is -1; then 1 below 10,000 stored descriptors, 3 below 100,000 and 5
// from there.
int GetNumNeighbors(int num_neighbors, int database_size);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_BACKEND_HELPERS_H_
