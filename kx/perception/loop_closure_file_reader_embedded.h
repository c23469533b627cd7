#ifndef KX_PERCEPTION_LOOP_CLOSURE_FILE_READER_EMBEDDED_H_
#define KX_PERCEPTION_LOOP_CLOSURE_FILE_READER_EMBEDDED_H_

// Serves the encoder files compiled into the library (GetEmbeddedLoopClosureFiles) through the
// loop-closure file-reader interface, parsing them straight from constant memory.
//
//   auto reader = std::make_unique<LoopClosureFileReaderEmbedded>(
//       GetEmbeddedLoopClosureFiles(), GetEmbeddedLoopClosureFileCount());
//   loop_closure::ProjectionMatrixMap matrices;
//   generic::UniqueId latest;
//   reader->LoadAllProjectionMatrices("lens_invariant_ocvfreak", &matrices, &latest);
//
// The built-in files belong to "lens_invariant_ocvfreak" and are served whatever descriptor type
// is asked for. A file is taken by a load-all call when its name starts with that kind's folder
// and ends with a version ("_6.p") equal to the version its message stores; the latest id is that
// of the first usable record with the highest version not above 6. Single-file loads are not
// offered: they log and return false.

#include <cstddef>
#include <memory>
#include <string>

#include "kx/perception/embedded_file.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"

namespace kx {
namespace perception {

class LoopClosureFileReaderEmbedded : public loop_closure::LoopClosureFileReaderBase {
 public:
  // Owns neither the table nor its entries; they must outlive the reader.
  LoopClosureFileReaderEmbedded(const EmbeddedFile* files, size_t count);
  ~LoopClosureFileReaderEmbedded() override;

  std::unique_ptr<loop_closure::LoopClosureFileReaderBase> Clone() const override;

  bool LoadProjectionMatrix(const std::string& filename,
                            loop_closure::ProjectionMatrixData* projection_matrix) override;
  bool LoadInvertedMultiIndex(
      const std::string& filename,
      loop_closure::InvertedMultiIndexQuantizerData* inverted_multi_index) override;
  bool LoadProductQuantizer(const std::string& filename,
                            loop_closure::ProductQuantizerData* product_quantizer) override;

  void LoadAllProjectionMatrices(const std::string& feature_descriptor,
                                 loop_closure::ProjectionMatrixMap* projection_matrices,
                                 generic::UniqueId* latest_projection_matrix_id) override;
  void LoadAllInvertedMultiIndices(const std::string& feature_descriptor,
                                   loop_closure::QuantizerMap* inverted_multi_indices,
                                   generic::UniqueId* latest_inverted_multi_index_id) override;
  void LoadAllProductQuantizers(const std::string& feature_descriptor,
                                loop_closure::ProductQuantizerMap* product_quantizers,
                                generic::UniqueId* latest_product_quantizer_id) override;

 private:
  const EmbeddedFile* files_;
  size_t count_;
};

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_LOOP_CLOSURE_FILE_READER_EMBEDDED_H_
