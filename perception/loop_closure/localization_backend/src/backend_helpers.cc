/*
 * Builds the search index that the loop-detector options ask for, and picks how many neighbours to
 * fetch when the caller leaves that open. The engine name selects the kind of index, the file
 * provider supplies its trained data by descriptor type, and the two factories below map the
 * configured dimension count to a 10- or 16-dimensional template instance. An unknown engine or
 * dimension count is fatal.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_helpers.h"

#include "base/logging/logging.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"

namespace localization {

std::unique_ptr<IndexInterface> CreateIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::LoopClosureFileProvider& file_provider) {
  const std::string& type = options.feature_descriptor;
  const std::string& engine = options.loop_detector_engine;
  if (engine == "inverted_multi_index") {
    if (options.requested_quantizer_id_.IsValid()) {
      // With a requested id, the projection matrix is the one the quantizer itself names, so the
      // words are used with the projection they refer to.
      const loop_closure::QuantizerData& quantizer =
          file_provider.GetQuantizer(type, options.requested_quantizer_id_);
      return CreateInvertedMultiIndexInterface(
          options, file_provider.GetProjectionMatrix(type, quantizer.projection_matrix_id),
          quantizer);
    }
    // Without a requested id, the latest matrix and quantizer are looked up separately by
    // descriptor type, not through the id that links them.
    return CreateInvertedMultiIndexInterface(options, file_provider.GetLatestProjectionMatrix(type),
                                             file_provider.GetLatestQuantizer(type));
  }
  if (engine == "inverted_multi_index_pq") {
    if (options.requested_product_quantizer_id_.IsValid()) {
      // One requested id fixes the whole chain: the product quantizer names its multi-index
      // quantizer, and that names the projection matrix. Residual codes depend on the words they
      // were taken against, so replacing one link alone would change what the codes mean.
      const loop_closure::ProductQuantizerData& product_quantizer =
          file_provider.GetProductQuantizer(type, options.requested_product_quantizer_id_);
      const loop_closure::QuantizerData& quantizer =
          file_provider.GetQuantizer(type, product_quantizer.inverted_multi_index_quantizer_id);
      return CreateInvertedMultiProductQuantizationIndexInterface(
          options, file_provider.GetProjectionMatrix(type, quantizer.projection_matrix_id),
          quantizer, product_quantizer);
    }
    return CreateInvertedMultiProductQuantizationIndexInterface(
        options, file_provider.GetLatestProjectionMatrix(type),
        file_provider.GetLatestQuantizer(type), file_provider.GetLatestProductQuantizer(type));
  }
  // Both inverted engines have returned by now, so any name left other than kd_tree ends the
  // process here.
  if (engine != "kd_tree") LOG(FATAL) << "Invalid selection for loop-detector " << engine;
  // The k-d tree takes no quantizer, so its projection matrix has a requested id of its own in the
  // options.
  const loop_closure::ProjectionMatrixData& projection_matrix =
      options.requested_projection_matrix_id_.IsValid()
          ? file_provider.GetProjectionMatrix(type, options.requested_projection_matrix_id_)
          : file_provider.GetLatestProjectionMatrix(type);
  return std::make_unique<KDTreeIndexInterface>(options, projection_matrix);
}

std::unique_ptr<IndexInterface> CreateInvertedMultiIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer) {
  const int dimensions = options.matching_engine_options.projected_descriptor_dimensions();
  const int reported = quantizer.num_descriptor_dimensions;
  // The comparison is made only under this engine name; a caller with another engine set goes
  // straight to the switch, where the options' dimension count alone picks the instance.
  if (reported != dimensions && options.loop_detector_engine == "inverted_multi_index") {
    LOG(FATAL) << "Descriptor dimensionality reported by inverted multi-index = " << reported
               << ", and options = " << dimensions << ", is not consistent.";
  }
  switch (dimensions) {
    case 16:
      return std::make_unique<InvertedMultiIndexInterface<16>>(options, projection_matrix,
                                                               quantizer);
    case 10:
      return std::make_unique<InvertedMultiIndexInterface<10>>(options, projection_matrix,
                                                               quantizer);
    default:
      LOG(FATAL) << "No InvertedMultiIndexInterface instantiation for " << dimensions
                 << " descriptor dimensions.";
  }
  return nullptr;
}

std::unique_ptr<IndexInterface> CreateInvertedMultiProductQuantizationIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix,
    const loop_closure::QuantizerData& quantizer,
    const loop_closure::ProductQuantizerData& product_quantizer) {
  const int dimensions = options.matching_engine_options.projected_descriptor_dimensions();
  // The product quantizer describes one half of the descriptor, hence the factor 2: 5 components
  // of 1 dimension give 2 * 5 * 1 = 10, and 8 give 16.
  const int reported = 2 * product_quantizer.number_of_components *
                       product_quantizer.number_of_dimensions_per_component;
  if (reported != dimensions && options.loop_detector_engine == "inverted_multi_index_pq") {
    LOG(FATAL) << "Descriptor dimensionality reported by inverted multi-index pq = " << reported
               << ", and options = " << dimensions << ", is not consistent.";
  }
  switch (dimensions) {
    case 16:
      return std::make_unique<InvertedMultiProductQuantizationIndexInterface<16>>(
          options, projection_matrix, quantizer, product_quantizer);
    case 10:
      return std::make_unique<InvertedMultiProductQuantizationIndexInterface<10>>(
          options, projection_matrix, quantizer, product_quantizer);
    default:
      LOG(FATAL) << "No InvertedMultiProductQuantizationIndexInterface "
                 << "instantiation for " << dimensions << " descriptor dimensions";
  }
  // Not reached in practice, since LOG(FATAL) ends the process; it gives the function a return
  // value on every path.
  return nullptr;
}

int GetNumNeighbors(int num_neighbors, int database_size) {
  // Only -1 asks for a choice by database size; any other value, zero and other negatives
  // included, is passed back unchanged.
  if (num_neighbors != -1) return num_neighbors;
  // The steps meet without a gap: 9999 items give 1 neighbour, 10000 to 99999 give 3, and 100000
  // or more give 5. An empty database also gives 1.
  if (database_size <= 9999) return 1;
  if (database_size < 100000) return 3;
  return 5;
}

}  // namespace localization
