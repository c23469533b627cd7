/*
 * Serves encoder records by id or as the default of a descriptor type, filling its maps from the
 * reader on demand. Each record getter takes the mutex, has the matching Ensure method load the
 * type if its map is empty, and then searches that map. The constructor uses the same path, then
 * applies file overrides and finally requested ids, so a requested id beats an override file. The
 * Ensure methods do not lock, so their caller must already hold the mutex.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"

#include <utility>

#include "base/generic/map_util.h"
#include "base/logging/logging.h"

namespace loop_closure {
namespace {

// Loads a kind for a type when its records are absent or empty, so that a type without files is
// asked for again on the next use.
template <typename Map, typename Load>
void EnsureLoaded(const std::string& descriptor_type,
                  std::unordered_map<std::string, Map>* records,
                  std::unordered_map<std::string, generic::UniqueId>* latest_ids, Load load) {
  // Creates the type's entry if absent, so a type without files has an empty map and a lookup in
  // it fails on the id. The reference survives later insertions, since rehashing an unordered_map
  // does not move its elements.
  Map& inner = (*records)[descriptor_type];
  // Also protects references already handed out: the reader clears the map before filling it, so
  // loading again over existing records would destroy them.
  if (!inner.empty()) return;
  inner.max_load_factor(1.0f);
  // The reader leaves the latest id alone when no record qualifies. With only version 7 files, for
  // example, the map fills but the latest id stays default-constructed: lookups by id work, while
  // asking for the latest is fatal.
  load(descriptor_type, &inner, &(*latest_ids)[descriptor_type]);
}

// Dies if either the type or the id is missing. The result refers into the map and is used after
// the mutex is released, which holds only as long as records are never erased or replaced.
template <typename Map>
const typename Map::mapped_type& Lookup(const std::unordered_map<std::string, Map>& records,
                                        const std::string& descriptor_type,
                                        const generic::UniqueId& id) {
  return generic::GetValueOrDie(generic::GetValueOrDie(records, descriptor_type), id);
}

// Adds an override record and makes it the type's default.
template <typename Map>
void SetDefault(const std::string& descriptor_type, typename Map::mapped_type record,
                std::unordered_map<std::string, Map>* records,
                std::unordered_map<std::string, generic::UniqueId>* latest_ids) {
  // Copied first because the record is moved from on the next line. emplace does not overwrite, so
  // if the folder already supplied a record with this id, that one stays and becomes the default.
  const generic::UniqueId id = record.id;
  (*records)[descriptor_type].emplace(id, std::move(record));
  (*latest_ids)[descriptor_type] = id;
}

}  // namespace

LoopClosureFileProvider::LoopClosureFileProvider(
    const LoopDetectorInitOptions& options, std::unique_ptr<LoopClosureFileReaderBase> file_reader)
    : file_reader_(std::move(file_reader)), options_(options) {
  generic::MutexLock lock(&mutex_);
  CHECK(file_reader_ != nullptr);
  const std::string& type = options.feature_descriptor;

  if (!options.projection_matrix_filename.empty()) {
    // Must come before SetDefault. Once the override is in the map it is no longer empty, and the
    // folder's other records would never be loaded.
    EnsureProjectionMatricesLoaded(type);
    ProjectionMatrixData projection_matrix;
    // A named file that cannot be read ends the process, whereas problems in a load-all are only
    // logged.
    CHECK(file_reader_->LoadProjectionMatrix(options.projection_matrix_filename, &projection_matrix));
    SetDefault(type, std::move(projection_matrix), &projection_matrices_,
               &latest_projection_matrix_id_);
    LOG(INFO) << "Set provided projection matrix " << options.projection_matrix_filename
              << " as default.";
  }
  if (!options.projected_quantizer_filename.empty()) {
    const std::string& engine = options.loop_detector_engine;
    // Both engines share the same quantizer file. For kd_tree the filename is ignored; any other
    // engine, "none" included, is fatal once a filename is given.
    if (engine == "inverted_multi_index" || engine == "inverted_multi_index_pq") {
      EnsureQuantizersLoaded(type);
      QuantizerData quantizer;
      CHECK(file_reader_->LoadInvertedMultiIndex( options.projected_quantizer_filename, &quantizer));
      SetDefault(type, std::move(quantizer), &quantizers_, &latest_quantizer_id_);
      LOG(INFO) << "Set provided quantizer " << options.projected_quantizer_filename
                << " as default.";
    } else if (engine != "kd_tree") {
      LOG(FATAL) << "Unknown engine type " << engine;
    }
  }
  if (!options.projected_product_quantizer_filename.empty()) {
    // Unlike the quantizer above, this override applies whatever the engine is.
    EnsureProductQuantizersLoaded(type);
    ProductQuantizerData quantizer;
    CHECK(file_reader_->LoadProductQuantizer( options.projected_product_quantizer_filename, &quantizer));
    SetDefault(type, std::move(quantizer), &product_quantizers_, &latest_product_quantizer_id_);
    LOG(INFO) << "Set provided product quantizer " << options.projected_product_quantizer_filename
              << " as default.";
  }
  // Loading first matters, because a load writes the latest id and would replace the requested
  // one. The id is not looked up here: if no loaded record has it, the first request for the
  // latest record dies instead.
  if (options.requested_projection_matrix_id_.IsValid()) {
    EnsureProjectionMatricesLoaded(type);
    latest_projection_matrix_id_[type] = options.requested_projection_matrix_id_;
  }
  if (options.requested_quantizer_id_.IsValid()) {
    EnsureQuantizersLoaded(type);
    latest_quantizer_id_[type] = options.requested_quantizer_id_;
  }
  if (options.requested_product_quantizer_id_.IsValid()) {
    EnsureProductQuantizersLoaded(type);
    latest_product_quantizer_id_[type] = options.requested_product_quantizer_id_;
  }
}

// The reader can be called from a const method because constness does not pass through the
// unique_ptr; the maps are mutable for the same purpose.
void LoopClosureFileProvider::EnsureProjectionMatricesLoaded(const std::string& type) const {
  EnsureLoaded(type, &projection_matrices_, &latest_projection_matrix_id_,
               [this](const std::string& t, ProjectionMatrixMap* map, generic::UniqueId* latest) {
                 file_reader_->LoadAllProjectionMatrices(t, map, latest);
               });
}

void LoopClosureFileProvider::EnsureQuantizersLoaded(const std::string& type) const {
  EnsureLoaded(type, &quantizers_, &latest_quantizer_id_,
               [this](const std::string& t, QuantizerMap* map, generic::UniqueId* latest) {
                 file_reader_->LoadAllInvertedMultiIndices(t, map, latest);
               });
}

void LoopClosureFileProvider::EnsureProductQuantizersLoaded(const std::string& type) const {
  EnsureLoaded(type, &product_quantizers_, &latest_product_quantizer_id_,
               [this](const std::string& t, ProductQuantizerMap* map, generic::UniqueId* latest) {
                 file_reader_->LoadAllProductQuantizers(t, map, latest);
               });
}

// Returns a copy of the options as passed in; defaults chosen from files are not written back to
// them.
LoopDetectorInitOptions LoopClosureFileProvider::GetOptions() const {
  generic::MutexLock lock(&mutex_);
  return options_;
}

const ProjectionMatrixData& LoopClosureFileProvider::GetProjectionMatrix(
    const std::string& descriptor_type, const generic::UniqueId& id) const {
  generic::MutexLock lock(&mutex_);
  EnsureProjectionMatricesLoaded(descriptor_type);
  return Lookup(projection_matrices_, descriptor_type, id);
}

const ProjectionMatrixData& LoopClosureFileProvider::GetLatestProjectionMatrix(
    const std::string& descriptor_type) const {
  generic::MutexLock lock(&mutex_);
  EnsureProjectionMatricesLoaded(descriptor_type);
  return Lookup(projection_matrices_, descriptor_type,
                latest_projection_matrix_id_[descriptor_type]);
}

const QuantizerData& LoopClosureFileProvider::GetQuantizer(const std::string& descriptor_type,
                                                           const generic::UniqueId& id) const {
  generic::MutexLock lock(&mutex_);
  EnsureQuantizersLoaded(descriptor_type);
  return Lookup(quantizers_, descriptor_type, id);
}

const QuantizerData& LoopClosureFileProvider::GetLatestQuantizer(
    const std::string& descriptor_type) const {
  generic::MutexLock lock(&mutex_);
  EnsureQuantizersLoaded(descriptor_type);
  return Lookup(quantizers_, descriptor_type, latest_quantizer_id_[descriptor_type]);
}

generic::UniqueId LoopClosureFileProvider::GetQuantizerIdForProjectionMatrix(
    const std::string& descriptor_type, const generic::UniqueId& projection_matrix_id) const {
  const generic::UniqueId& id = projection_matrix_id;
  generic::MutexLock lock(&mutex_);
  // An invalid id is refused rather than searched for, as it could match a record whose own link
  // is invalid.
  CHECK(id.IsValid());
  EnsureQuantizersLoaded(descriptor_type);
  // A linear scan in unspecified map order: if several quantizers share the matrix, which one is
  // returned is not defined, and the latest is not preferred.
  for (const auto& entry : quantizers_[descriptor_type]) {
    if (entry.second.projection_matrix_id == id) return entry.first;
  }
  return generic::UniqueId();
}

const ProductQuantizerData& LoopClosureFileProvider::GetProductQuantizer(
    const std::string& descriptor_type, const generic::UniqueId& id) const {
  generic::MutexLock lock(&mutex_);
  EnsureProductQuantizersLoaded(descriptor_type);
  return Lookup(product_quantizers_, descriptor_type, id);
}

const ProductQuantizerData& LoopClosureFileProvider::GetLatestProductQuantizer(
    const std::string& descriptor_type) const {
  generic::MutexLock lock(&mutex_);
  EnsureProductQuantizersLoaded(descriptor_type);
  return Lookup(product_quantizers_, descriptor_type,
                latest_product_quantizer_id_[descriptor_type]);
}

generic::UniqueId LoopClosureFileProvider::GetProductQuantizerIdForQuantizer(
    const std::string& descriptor_type, const generic::UniqueId& quantizer_id) const {
  const generic::UniqueId& id = quantizer_id;
  CHECK(id.IsValid());
  generic::MutexLock lock(&mutex_);
  EnsureProductQuantizersLoaded(descriptor_type);
  // Next link after GetQuantizerIdForProjectionMatrix: matrix to quantizer, then quantizer to
  // product quantizer. That method can return the invalid id, which is fatal here, so callers must
  // test it in between.
  for (const auto& entry : product_quantizers_[descriptor_type]) {
    if (entry.second.inverted_multi_index_quantizer_id == id) return entry.first;
  }
  return generic::UniqueId();
}

}  // namespace loop_closure
