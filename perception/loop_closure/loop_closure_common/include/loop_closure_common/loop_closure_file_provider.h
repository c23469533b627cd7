#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_PROVIDER_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_PROVIDER_H_

// The encoder data of relocalisation (projection matrices, multi-index quantizers, product
// quantizers), loaded lazily per descriptor type from one reader and kept by id.
//
//   loop_closure::LoopClosureFileProvider provider(options, std::move(reader));
//   const loop_closure::QuantizerData& quantizer =
//       provider.GetLatestQuantizer("lens_invariant_ocvfreak");
//
// Each kind is loaded for a type on its first use; a type whose load found nothing asks the
// reader again on every later use. Records are never moved or removed, so returned references
// stay valid for the provider's lifetime. The options' file overrides and requested ids pick
// the default ("latest") records at construction. A lookup of an id that is not loaded is fatal.
// Every operation holds one mutex, so any thread may call.

#include <memory>
#include <string>
#include <unordered_map>

#include "base/generic/mutex.h"
#include "base/generic/unique_id.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

namespace loop_closure {

class LoopClosureFileProvider {
 public:
  // `file_reader` must not be null.
  LoopClosureFileProvider(const LoopDetectorInitOptions& options,
                          std::unique_ptr<LoopClosureFileReaderBase> file_reader);
  LoopClosureFileProvider(const LoopClosureFileProvider&) = delete;
  LoopClosureFileProvider& operator=(const LoopClosureFileProvider&) = delete;

  LoopDetectorInitOptions GetOptions() const;

  const ProjectionMatrixData& GetProjectionMatrix(const std::string& descriptor_type,
                                                  const generic::UniqueId& id) const;
  const ProjectionMatrixData& GetLatestProjectionMatrix(const std::string& descriptor_type) const;

  const QuantizerData& GetQuantizer(const std::string& descriptor_type,
                                    const generic::UniqueId& id) const;
  const QuantizerData& GetLatestQuantizer(const std::string& descriptor_type) const;
  // A loaded quantizer learned with `projection_matrix_id` (which must be valid), or the invalid
  // id.
  generic::UniqueId GetQuantizerIdForProjectionMatrix(
      const std::string& descriptor_type, const generic::UniqueId& projection_matrix_id) const;

  const ProductQuantizerData& GetProductQuantizer(const std::string& descriptor_type,
                                                  const generic::UniqueId& id) const;
  const ProductQuantizerData& GetLatestProductQuantizer(const std::string& descriptor_type) const;
  // A loaded product quantizer of `quantizer_id` (which must be valid), or the invalid id.
  generic::UniqueId GetProductQuantizerIdForQuantizer(const std::string& descriptor_type,
                                                      const generic::UniqueId& quantizer_id) const;

 private:
  template <typename Map>
  using ByType = std::unordered_map<std::string, Map>;
  using LatestIds = std::unordered_map<std::string, generic::UniqueId>;

  void EnsureProjectionMatricesLoaded(const std::string& descriptor_type) const;
  void EnsureQuantizersLoaded(const std::string& descriptor_type) const;
  void EnsureProductQuantizersLoaded(const std::string& descriptor_type) const;

  std::unique_ptr<LoopClosureFileReaderBase> file_reader_;
  mutable ByType<ProjectionMatrixMap> projection_matrices_;
  mutable ByType<QuantizerMap> quantizers_;
  mutable ByType<ProductQuantizerMap> product_quantizers_;
  mutable LatestIds latest_projection_matrix_id_;
  mutable LatestIds latest_quantizer_id_;
  mutable LatestIds latest_product_quantizer_id_;
  LoopDetectorInitOptions options_;
  mutable generic::Mutex mutex_;  // guards everything above
};

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_CLOSURE_FILE_PROVIDER_H_
