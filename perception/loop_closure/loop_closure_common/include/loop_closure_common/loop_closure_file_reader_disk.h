#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_READER_DISK_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_READER_DISK_H_

// Encoder files read from a folder tree:
//   <root>/lens_invariant_ocvfreak/projection_matrices/projection_matrix_16_6.p
//   <root>/lens_invariant_ocvfreak/inverted_multi_indices/inverted_multi_index_quantizer_16_6.p
//   <root>/lens_invariant_ocvfreak/product_quantizers/inverted_multi_index_product_quantizer_16_8_16_1_6.p
// Each file is one binary message; its name ends with the version the message stores.
//
//   loop_closure::LoopClosureFileReaderDisk reader(loop_closure::GetLoopClosureFilesPath());
//
// Load-all calls list a set folder's ".p" files from the highest trailing number down. Problems
// (missing folders, unsupported descriptor type, unreadable or inconsistent files) are logged and
// load nothing; no file content ends the process, as the default root is world-writable.

#include <memory>
#include <string>

#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"

namespace loop_closure {

// The property "ro.quarlo.loop_closure_path", or "/sdcard/config" when it is unset or empty. A
// root that is not a directory is reported at ERROR and returned all the same.
std::string GetLoopClosureFilesPath();

class LoopClosureFileReaderDisk : public LoopClosureFileReaderBase {
 public:
  explicit LoopClosureFileReaderDisk(const std::string& root_path);

  std::unique_ptr<LoopClosureFileReaderBase> Clone() const override;

  // `filename` is used as given, not relative to the root. False, with the record untouched, when
  // the file cannot be read or holds a malformed matrix.
  bool LoadProjectionMatrix(const std::string& filename,
                            ProjectionMatrixData* projection_matrix) override;
  bool LoadInvertedMultiIndex(const std::string& filename,
                              InvertedMultiIndexQuantizerData* inverted_multi_index) override;
  bool LoadProductQuantizer(const std::string& filename,
                            ProductQuantizerData* product_quantizer) override;

  void LoadAllProjectionMatrices(const std::string& feature_descriptor,
                                 ProjectionMatrixMap* projection_matrices,
                                 generic::UniqueId* latest_projection_matrix_id) override;
  void LoadAllInvertedMultiIndices(const std::string& feature_descriptor,
                                   QuantizerMap* inverted_multi_indices,
                                   generic::UniqueId* latest_inverted_multi_index_id) override;
  void LoadAllProductQuantizers(const std::string& feature_descriptor,
                                ProductQuantizerMap* product_quantizers,
                                generic::UniqueId* latest_product_quantizer_id) override;

 private:
  const std::string root_path_;
};

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_READER_DISK_H_
