#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_READER_BASE_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_READER_BASE_H_

// A source of encoder files (projection matrices, inverted multi-index quantizers, product
// quantizers), owned through a unique pointer by the loop-closure file provider.
//
// Contract of the load-all operations, which every reader keeps: clear the output map; put every
// available record of the kind under its `id` (the first record met with a given id wins; a record
// whose id is not valid is never stored); set the latest id to the id of the record with the
// highest `version` not above 6, or leave it unchanged when there is none; report problems in the
// log and return normally.

#include <memory>
#include <string>
#include <unordered_map>

#include "base/generic/unique_id.h"
#include "perception/map_data/map_transport/encoder_data.h"

namespace loop_closure {

using ProjectionMatrixMap =
    std::unordered_map<generic::UniqueId, ProjectionMatrixData, generic::UniqueIdHash>;
using QuantizerMap = std::unordered_map<generic::UniqueId, QuantizerData, generic::UniqueIdHash>;
using ProductQuantizerMap =
    std::unordered_map<generic::UniqueId, ProductQuantizerData, generic::UniqueIdHash>;

class LoopClosureFileReaderBase {
 public:
  virtual ~LoopClosureFileReaderBase() = default;

  // A new, independent reader of the same kind and configuration.
  virtual std::unique_ptr<LoopClosureFileReaderBase> Clone() const = 0;

  // Fill one record from the single file named by `filename`.
  virtual bool LoadProjectionMatrix(const std::string& filename,
                                    ProjectionMatrixData* projection_matrix) = 0;
  virtual bool LoadInvertedMultiIndex(const std::string& filename,
                                      InvertedMultiIndexQuantizerData* inverted_multi_index) = 0;
  virtual bool LoadProductQuantizer(const std::string& filename,
                                    ProductQuantizerData* product_quantizer) = 0;

  // Every record of one kind for a descriptor type; see the contract above.
  virtual void LoadAllProjectionMatrices(const std::string& feature_descriptor,
                                         ProjectionMatrixMap* projection_matrices,
                                         generic::UniqueId* latest_projection_matrix_id) = 0;
  virtual void LoadAllInvertedMultiIndices(const std::string& feature_descriptor,
                                           QuantizerMap* inverted_multi_indices,
                                           generic::UniqueId* latest_inverted_multi_index_id) = 0;
  virtual void LoadAllProductQuantizers(const std::string& feature_descriptor,
                                        ProductQuantizerMap* product_quantizers,
                                        generic::UniqueId* latest_product_quantizer_id) = 0;
};

// The format version that an encoder file's name ends with, or -1. The name is cut at its last
// "." and split at "_" (empty pieces dropped); the last piece is read as strtol reads base 10
// (leading white space and a sign allowed, the rest ignored).
//
//   ExtractVersionNumberFromFilename("share/x/projection_matrix_16_6.p") == 6
int ExtractVersionNumberFromFilename(const std::string& filename);

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_READER_BASE_H_
