/*
 * Serves loop-closure encoder files from a constant table in memory. Each load-all method calls
 * LoadAll with its folder and message type; LoadAll picks the entries under that folder and hands
 * their names, with a parse callback, to StoreEncoderFiles, along with the caller's map and latest
 * id. ParseEntry turns one chosen entry into a record. The single-file methods insist on a
 * non-null output but then just log and return false.
 */
#include "kx/perception/loop_closure_file_reader_embedded.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/encoder_file_set.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/include/sparse_mapping_protobuf_msgs/conversion_functions.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"

namespace kx {
namespace perception {
namespace {

// The folders must be spelled as in the table's entry names, since LoadAll compares them character
// by character from the start. An entry under none of the three is passed over by every load-all
// call.
constexpr char kProjectionMatrixPath[] = "share/lens_invariant_ocvfreak/projection_matrices";
constexpr char kInvertedMultiIndexPath[] = "share/lens_invariant_ocvfreak/inverted_multi_indices";
constexpr char kProductQuantizerPath[] = "share/lens_invariant_ocvfreak/product_quantizers";

// Parses one entry into `value` and converts it; false on either failure.
template <typename Message, typename Record>
bool ParseEntry(const EmbeddedFile& file, Record* value) {
  CHECK_NOTNULL(value);
  // A partial parse does not fail on missing required fields, so an incomplete message still
  // reaches ConvertFromProto, and its verdict is what the caller gets. The size test has to come
  // before the cast to int, which could not hold a larger value.
  Message message;
  // An encoder never comes near 2 GB; a larger size cannot be a valid entry.
  if (file.size > static_cast<size_t>(INT32_MAX) ||
      !message.ParsePartialFromArray(file.data, static_cast<int>(file.size))) {
    LOG(ERROR) << "Could not read protobuf file from " << file.name;
    return false;
  }
  return sparse_mapping_protobuf_msgs::ConvertFromProto(message, value);
}

// The caller names only Message; Record is deduced from the map. The two must be a pair that
// ConvertFromProto accepts.
template <typename Message, typename Record>
void LoadAll(const EmbeddedFile* files, size_t count, const std::string& base_path,
             std::unordered_map<generic::UniqueId, Record, generic::UniqueIdHash>* file_storage,
             generic::UniqueId* latest_id) {
  CHECK_NOTNULL(file_storage);
  CHECK_NOTNULL(latest_id);
  std::vector<std::string> names;
  std::vector<const EmbeddedFile*> entries;
  // The loop runs by `count` and does not look for the zero entry. That entry must not be counted,
  // because its null name cannot be made into a string.
  for (size_t i = 0; i < count; ++i) {
    const std::string name = files[i].name;
    LOG(INFO) << "file=" << name << " base_path=" << base_path;
    // Compares just the first base_path.size() characters; a name shorter than that is unequal and
    // is skipped.
    if (name.compare(0, base_path.size(), base_path) != 0) {
      LOG(INFO) << "no match to base path, skipping.";
      continue;
    }
    // `names` and `entries` grow together, so index i means the same file in both. The callback
    // below relies on this when it is given only an index.
    names.push_back(name);
    entries.push_back(&files[i]);
  }
  // The callback holds `entries` by reference and is therefore good only until LoadAll returns.
  loop_closure::StoreEncoderFiles<Record>(
      names, base_path,
      [&entries](size_t i, Record* record) { return ParseEntry<Message>(*entries[i], record); },
      file_storage, latest_id);
}

}  // namespace

LoopClosureFileReaderEmbedded::LoopClosureFileReaderEmbedded(const EmbeddedFile* files,
                                                             size_t count)
    : files_(files), count_(count) {}

LoopClosureFileReaderEmbedded::~LoopClosureFileReaderEmbedded() = default;

std::unique_ptr<loop_closure::LoopClosureFileReaderBase> LoopClosureFileReaderEmbedded::Clone()
    const {
  // The clone gets the same pointer and count, not a copy of the table, so the table must outlive
  // every clone as well.
  return std::make_unique<LoopClosureFileReaderEmbedded>(files_, count_);
}

bool LoopClosureFileReaderEmbedded::LoadProjectionMatrix(
    const std::string& filename, loop_closure::ProjectionMatrixData* projection_matrix) {
  CHECK_NOTNULL(projection_matrix);
  LOG(ERROR) << "Unimplemented, seems to be unused: LoadProjectionMatrix";
  return false;
}

bool LoopClosureFileReaderEmbedded::LoadInvertedMultiIndex(
    const std::string& filename,
    loop_closure::InvertedMultiIndexQuantizerData* inverted_multi_index) {
  CHECK_NOTNULL(inverted_multi_index);
  LOG(ERROR) << "Unimplemented, seems to be unused: LoadInvertedMultiIndex";
  return false;
}

bool LoopClosureFileReaderEmbedded::LoadProductQuantizer(
    const std::string& filename, loop_closure::ProductQuantizerData* product_quantizer) {
  CHECK_NOTNULL(product_quantizer);
  LOG(ERROR) << "Unimplemented, seems to be unused: LoadProductQuantizer";
  return false;
}

void LoopClosureFileReaderEmbedded::LoadAllProjectionMatrices(
    const std::string& feature_descriptor, loop_closure::ProjectionMatrixMap* projection_matrices,
    generic::UniqueId* latest_projection_matrix_id) {
  CHECK_NOTNULL(projection_matrices);
  CHECK_NOTNULL(latest_projection_matrix_id);
  // `feature_descriptor` takes no part in the choice; the folder alone decides which entries are
  // loaded. The same holds for the two methods below.
  LoadAll<sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix>(
      files_, count_, kProjectionMatrixPath, projection_matrices, latest_projection_matrix_id);
}

void LoopClosureFileReaderEmbedded::LoadAllInvertedMultiIndices(
    const std::string& feature_descriptor, loop_closure::QuantizerMap* inverted_multi_indices,
    generic::UniqueId* latest_inverted_multi_index_id) {
  CHECK_NOTNULL(inverted_multi_indices);
  CHECK_NOTNULL(latest_inverted_multi_index_id);
  LoadAll<sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer>(
      files_, count_, kInvertedMultiIndexPath, inverted_multi_indices,
      latest_inverted_multi_index_id);
}

void LoopClosureFileReaderEmbedded::LoadAllProductQuantizers(
    const std::string& feature_descriptor, loop_closure::ProductQuantizerMap* product_quantizers,
    generic::UniqueId* latest_product_quantizer_id) {
  CHECK_NOTNULL(product_quantizers);
  CHECK_NOTNULL(latest_product_quantizer_id);
  LoadAll<sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer>(
      files_, count_, kProductQuantizerPath, product_quantizers, latest_product_quantizer_id);
}

}  // namespace perception
}  // namespace kx
